#include "VX_UISync.h"

#include "VX_Error.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>

#include <exception>

bool SyncToUI(const std::function<void()>& aAction) {
  QCoreApplication* app = QCoreApplication::instance();
  if (app == nullptr || QThread::currentThread() == app->thread()) {
    aAction();
    return true;
  }
  if (QCoreApplication::closingDown())
    return false;
  std::exception_ptr error;
  bool ran = false;
  QMetaObject::invokeMethod(
      app,
      [&] {
        ran = true;
        try {
          aAction();
        } catch (...) {
          error = std::current_exception();
        }
      },
      Qt::BlockingQueuedConnection);
  if (error)
    std::rethrow_exception(error);
  return ran;
}

void ThreadWaitServing(QThread& aThread) {
  QCoreApplication* app = QCoreApplication::instance();
  const bool serve = app != nullptr && QThread::currentThread() == app->thread();
  while (!aThread.wait(QDeadlineTimer(10)))
    if (serve)
      QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents, 10);
}
