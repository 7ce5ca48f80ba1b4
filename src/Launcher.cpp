// Process entry: the instance lock first, then the window and its event loop.
#include "Form_Main.h"
#include "VX_Launcher.h"

#include <QApplication>
#include <QMessageBox>

#include <cstdio>

int main(int argc, char* argv[]) {
  if (!TVXLauncher::TryLauncherInstanceLock()) {
    // Leaves no trace: no window, no log file, no request.
    QApplication app(argc, argv);
    std::fputs("Launcher is already running\n", stderr);
    QMessageBox::critical(nullptr, QStringLiteral("Error"),
                          QStringLiteral("Launcher is already running"));
    return 0;
  }
  {
    QApplication app(argc, argv);
    TForm1 form(QCoreApplication::arguments());
    form.show();
    QApplication::exec();
    TVXLauncher::LauncherInstanceUnlock();
  }
  return 0;
}
