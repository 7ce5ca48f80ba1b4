// Process entry: the instance lock first, then the window and its event loop.
#include "Form_Main.h"
#include "VX_Display.h"
#include "VX_Error.h"
#include "VX_Instance.h"
#include "VX_Launcher.h"
#include "VX_Log.h"
#include "VX_Utils.h"

#include <QApplication>
#include <QMessageBox>
#include <QStringList>

#include <cstdio>
#include <cstdlib>
#include <optional>

namespace {

bool LockTake() {
  try {
    return TVXLauncher::TryLauncherInstanceLock();
  } catch (const EVXError& e) {
    // The system refused the lock object itself: nothing else is started.
    std::fprintf(stderr, "%s\n", e.what());
    std::exit(1);
  }
}

// Taken before QApplication, which removes the options it knows (-style,
// -platform, -reverse, ...) from argv: the mode and the logged command line
// go by the arguments as the process got them.
QStringList ArgumentsOf(int argc, char* argv[]) {
  QStringList arguments;
  for (int i = 0; i < argc; ++i)
    arguments.append(QString::fromLocal8Bit(argv[i]));
  return arguments;
}

// Without a display the window cannot open: the reason goes to the error
// output and to the log, where a player looks.
int EndWithoutWindow(int argc, char* argv[], const QStringList& aArguments,
                     const TVXDisplayHold& aDisplay) {
  const QCoreApplication app(argc, argv);
  const QString text = QStringLiteral("Cannot open the window: ") + aDisplay.Failure();
  std::fprintf(stderr, "%s\n", qPrintable(text));
  const TVXLogFile log;
  log.Append(QStringLiteral("Commandline: ") + CommandLineText(aArguments));
  log.Append(text);
  return 1;
}

int Run(int argc, char* argv[]) {
  const QStringList arguments = ArgumentsOf(argc, argv);
  {
    std::optional<TVXDisplayHold> display(std::in_place, arguments);
    if (!display->Reached())
      return EndWithoutWindow(argc, argv, arguments, *display);
    QApplication app(argc, argv);
    display.reset(); // the application has its own connection now
    TForm1 form(arguments);
    form.show();
    // A later start shows this window instead of its own refusal.
    const TVXInstanceServer instance(
        InstanceSocketName(TVXLauncher::LauncherInstanceName()), [&form] {
          form.Log(QStringLiteral("Brought to the front by another start of the launcher"));
          form.BringToFront();
        });
    QApplication::exec();
    // The window goes first: an update still running finishes there, and no
    // second launcher may start on the same folder meanwhile.
  }
  TVXLauncher::LauncherInstanceUnlock();
  return 0;
}

} // namespace

int main(int argc, char* argv[]) {
  if (!LockTake()) {
    // Leaves no trace: no window, no log file, no request.
    std::fputs("Launcher is already running\n", stderr);
    // Seen before the message box, which waits: Windows' C library may hold
    // a window program's error output in a buffer.
    std::fflush(stderr);
    std::optional<TVXDisplayHold> display(std::in_place, ArgumentsOf(argc, argv));
    if (!display->Reached())
      return 0;
    QApplication app(argc, argv);
    display.reset();
    // The player finds the running launcher in front; only when it cannot
    // be reached is the refusal shown.
    if (InstanceShowAsk(InstanceSocketName(TVXLauncher::LauncherInstanceName())))
      return 0;
    QMessageBox::critical(nullptr, QStringLiteral("Error"),
                          QStringLiteral("Launcher is already running"));
    return 0;
  }
  return ProcessFinish(Run(argc, argv));
}
