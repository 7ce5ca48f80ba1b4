// One entry for every test program: a real Qt application on the offscreen
// platform, so that event loops, hand-offs to the UI thread and widgets work.
#include "VX_UISync.h"
#include "VX_Utils.h"

#include <QApplication>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
    qputenv("QT_QPA_PLATFORM", "offscreen");
  int result = 0;
  {
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    result = RUN_ALL_TESTS();
    // Requests a test left running end and are freed before the leak check.
    DetachedThreadsSettle(10000);
  }
  return ProcessFinish(result);
}
