// One update through the real window, in a process of its own: the launcher
// screen starts in the current folder (the game folder), "Update" is pressed
// as soon as the version check allows it, and the program ends when the
// update has. The screen's log goes to standard output.
//
//   update_runner API_ADDRESS [RELEASE_KEYS]
//
// Exit code 0: the game is at the newest version; 1: the update failed;
// 2: there was nothing to update, or no way to; 3: the window never got there.
#include "Form_Main.h"
#include "VX_Display.h"
#include "VX_Utils.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>

#include <cstdio>
#include <functional>
#include <optional>

namespace {

constexpr int kTimeoutMs = 300000;

// Serves the event loop until aCondition holds; false after the time-out.
bool ServeUntil(const std::function<bool()>& aCondition) {
  QElapsedTimer timer;
  timer.start();
  // Wakes the loop now and then: a condition may change without an event.
  QTimer tick;
  tick.start(20);
  while (!aCondition()) {
    if (timer.elapsed() > kTimeoutMs)
      return false;
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
  return true;
}

int Finish(const TForm1& aForm, int aCode) {
  std::fputs(aForm.meLog->toPlainText().toLocal8Bit().constData(), stdout);
  std::fputs("\n", stdout);
  std::fflush(stdout);
  return aCode;
}

bool IsLatest(const TForm1& aForm) {
  return aForm.meLog->toPlainText()
      .split(QLatin1Char('\n'))
      .contains(QStringLiteral("You have the latest game version"));
}

int Run(int argc, char* argv[]) {
  // On an X display, reached as the launcher reaches it.
  QStringList arguments;
  for (int i = 0; i < argc; ++i)
    arguments.append(QString::fromLocal8Bit(argv[i]));
  std::optional<TVXDisplayHold> display(std::in_place, arguments);
  if (!display->Reached()) {
    std::fprintf(stderr, "%s\n", qPrintable(display->Failure()));
    return 3;
  }
  QApplication app(argc, argv);
  display.reset();
  if (argc != 2 && argc != 3) {
    std::fputs("usage: update_runner API_ADDRESS [RELEASE_KEYS]\n", stderr);
    return 64;
  }
  // With keys, only releases they signed are applied.
  const TVXReleaseKeys keys =
      argc == 3 ? ReleaseKeysFromText(QString::fromLocal8Bit(argv[2])) : TVXReleaseKeys();
  TForm1 form(QStringList{QStringLiteral("Launcher")}, QString::fromLocal8Bit(argv[1]), nullptr,
              keys);
  form.show();
  if (!ServeUntil([&] { return form.btnVersionCheck->isEnabled(); }))
    return Finish(form, 3);
  if (!form.btnUpdate->isEnabled())
    return Finish(form, IsLatest(form) ? 0 : 2);
  form.btnUpdate->click();
  // A finished update re-enables the check button: at once after a failure,
  // after the follow-up check after a success.
  if (!ServeUntil([&] { return form.btnVersionCheck->isEnabled(); }))
    return Finish(form, 3);
  return Finish(form, IsLatest(form) ? 0 : 1);
}

} // namespace

// Ends as the launcher does: under Wine a process left to unload its
// libraries at exit now and then never ended.
int main(int argc, char* argv[]) {
  return ProcessFinish(Run(argc, argv));
}
