#include "VX_UISync.h"

#include "VX_Error.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <exception>
#include <limits>
#include <mutex>
#include <set>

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

namespace {

// The threads DetachedThreadStart started and nobody has freed yet. Those
// still there when the program ends are freed then (before a leak checker
// looks), as a program may end without running its event loop again.
class TDetachedThreads {
public:
  ~TDetachedThreads() {
    for (QThread* thread : fThreads)
      if (thread->wait(1000))
        delete thread;
  }
  void Add(QThread* aThread) {
    const std::lock_guard lock(fLock);
    fThreads.insert(aThread);
  }
  // On the UI thread, once aThread has ended.
  void Free(QThread* aThread) {
    {
      const std::lock_guard lock(fLock);
      if (fThreads.erase(aThread) == 0)
        return;
    }
    aThread->wait();
    delete aThread;
  }
  size_t Count() {
    const std::lock_guard lock(fLock);
    return fThreads.size();
  }

private:
  std::mutex fLock;
  std::set<QThread*> fThreads;
};

TDetachedThreads& DetachedThreads() {
  static TDetachedThreads threads;
  return threads;
}

} // namespace

void DetachedThreadStart(const QString& aName, std::function<void()> aWork) {
  QThread* thread = QThread::create(std::move(aWork));
  thread->setObjectName(aName);
  TDetachedThreads& threads = DetachedThreads();
  threads.Add(thread);
  // Delivered on the UI thread, whose object the application is.
  QObject::connect(thread, &QThread::finished, QCoreApplication::instance(),
                   [thread] { DetachedThreads().Free(thread); });
  thread->start();
}

bool DetachedThreadsSettle(int aTimeoutMs) {
  QElapsedTimer waited;
  waited.start();
  while (DetachedThreads().Count() > 0 && !waited.hasExpired(aTimeoutMs)) {
    QEventLoop loop;
    QTimer::singleShot(10, &loop, &QEventLoop::quit);
    loop.exec(QEventLoop::ExcludeUserInputEvents);
  }
  return DetachedThreads().Count() == 0;
}

void ThreadWaitServing(QThread& aThread) {
  QCoreApplication* app = QCoreApplication::instance();
  if (app == nullptr || QThread::currentThread() != app->thread()) {
    aThread.wait();
    return;
  }
  // Woken by the thread's end, serving every hand-off as it comes. The thread
  // may end between the check and the wait without its signal reaching this
  // loop: the timer bounds that wait.
  QEventLoop loop;
  QTimer bound;
  bound.setSingleShot(true);
  QObject::connect(&aThread, &QThread::finished, &loop, &QEventLoop::quit);
  QObject::connect(&bound, &QTimer::timeout, &loop, &QEventLoop::quit);
  while (!aThread.isFinished()) {
    bound.start(100);
    loop.exec(QEventLoop::ExcludeUserInputEvents);
  }
  aThread.wait();
}

TVXUIQueue::TVXUIQueue(int aIntervalMs)
    : fIntervalMs(aIntervalMs), fSinceRun(std::make_unique<QElapsedTimer>()) {
  QCoreApplication* app = QCoreApplication::instance();
  if (app == nullptr)
    return;
  fTimer = std::make_unique<QTimer>();
  fTimer->moveToThread(app->thread());
  fTimer->setSingleShot(true);
  QObject::connect(fTimer.get(), &QTimer::timeout, fTimer.get(), [this] {
    size_t count = 0;
    {
      const std::lock_guard lock(fCS);
      count = fActions.size();
      fScheduled = false;
    }
    Run(count);
    fSinceRun->start();
  });
}

// Deleting the timer drops the calls still posted to it.
TVXUIQueue::~TVXUIQueue() = default;

void TVXUIQueue::Post(std::function<void()> aAction) {
  bool schedule = false;
  {
    const std::lock_guard lock(fCS);
    fActions.push_back(std::move(aAction));
    schedule = fTimer && !fScheduled;
    fScheduled = fScheduled || schedule;
  }
  // Without an application there is no other thread to hand over to.
  if (!fTimer)
    Drain();
  else if (schedule)
    QMetaObject::invokeMethod(
        fTimer.get(), [this] { Schedule(); }, Qt::QueuedConnection);
}

bool TVXUIQueue::Send(const std::function<void()>& aAction) {
  return SyncToUI([&] {
    Drain();
    aAction();
  });
}

void TVXUIQueue::Drain() {
  Run(std::numeric_limits<size_t>::max());
}

std::exception_ptr TVXUIQueue::Error() const {
  const std::lock_guard lock(fCS);
  return fError;
}

void TVXUIQueue::Schedule() {
  const qint64 since = fSinceRun->isValid() ? fSinceRun->elapsed() : fIntervalMs;
  fTimer->start(static_cast<int>(std::max<qint64>(0, fIntervalMs - since)));
}

void TVXUIQueue::Run(size_t aCount) {
  for (size_t i = 0; i < aCount; ++i) {
    std::function<void()> action;
    {
      const std::lock_guard lock(fCS);
      if (fActions.empty())
        return;
      action = std::move(fActions.front());
      fActions.pop_front();
    }
    try {
      action();
    } catch (...) {
      const std::lock_guard lock(fCS);
      if (!fError)
        fError = std::current_exception();
    }
  }
}
