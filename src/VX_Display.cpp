#include "VX_Display.h"

#ifdef Q_OS_LINUX
#include <QLibrary>

#include <chrono>
#include <thread>
#endif

namespace {

#ifdef Q_OS_LINUX

// A reset takes milliseconds; a display still refusing after this is gone.
constexpr int kTries = 50;
constexpr std::chrono::milliseconds kPause(100);

// The value of the toolkit's option "-<name> <value>" (or "--<name>").
QString OptionValue(const QStringList& aArguments, const QString& aName) {
  for (qsizetype i = 1; i + 1 < aArguments.size(); ++i)
    if (aArguments[i] == QLatin1Char('-') + aName || aArguments[i] == QLatin1String("--") + aName)
      return aArguments[i + 1];
  return QString();
}

// Whether the toolkit will put the window on an X display.
bool WindowOnX(const QStringList& aArguments) {
  QString platform = OptionValue(aArguments, QStringLiteral("platform"));
  if (platform.isEmpty())
    platform = qEnvironmentVariable("QT_QPA_PLATFORM");
  // "xcb:option" and lists "a;b", the first tried first.
  platform = platform.section(QLatin1Char(';'), 0, 0).section(QLatin1Char(':'), 0, 0).trimmed();
  if (!platform.isEmpty())
    return platform == QLatin1String("xcb");
  // Unnamed, it is X, unless the session is a Wayland one, where it may not be.
  return qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") &&
         qgetenv("XDG_SESSION_TYPE") != QByteArrayLiteral("wayland");
}

#endif

} // namespace

TVXDisplayHold::TVXDisplayHold([[maybe_unused]] const QStringList& aArguments) {
#ifdef Q_OS_LINUX
  if (!WindowOnX(aArguments))
    return;
  // Loaded, not linked: without the X library the toolkit has no X either.
  QLibrary xcb(QStringLiteral("xcb"), 1);
  using TConnect = void* (*)(const char*, int*);
  using THasError = int (*)(void*);
  using TDisconnect = void (*)(void*);
  const auto connect = reinterpret_cast<TConnect>(xcb.resolve("xcb_connect"));
  const auto hasError = reinterpret_cast<THasError>(xcb.resolve("xcb_connection_has_error"));
  const auto disconnect = reinterpret_cast<TDisconnect>(xcb.resolve("xcb_disconnect"));
  if (connect == nullptr || hasError == nullptr || disconnect == nullptr)
    return;
  const QString chosen = OptionValue(aArguments, QStringLiteral("display"));
  fDisplay = chosen.isEmpty() ? qEnvironmentVariable("DISPLAY") : chosen;
  const QByteArray name = chosen.toLocal8Bit();
  for (int attempt = 1;; ++attempt) {
    void* connection = connect(name.isEmpty() ? nullptr : name.constData(), nullptr);
    if (hasError(connection) == 0) {
      fConnection = connection;
      fDisconnect = disconnect;
      return;
    }
    disconnect(connection);
    if (fDisplay.isEmpty() || attempt == kTries) {
      fReached = false;
      return;
    }
    std::this_thread::sleep_for(kPause);
  }
#endif
}

TVXDisplayHold::~TVXDisplayHold() {
  if (fConnection != nullptr)
    fDisconnect(fConnection);
}

QString TVXDisplayHold::Failure() const {
  if (fDisplay.isEmpty())
    return QStringLiteral("no X display is named (DISPLAY is empty)");
  return QStringLiteral("the X display \"%1\" accepts no connection").arg(fDisplay);
}
