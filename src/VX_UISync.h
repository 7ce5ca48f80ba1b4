#pragma once
// Hand-offs from a worker thread to the UI thread.
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>

class QElapsedTimer;
class QString;
class QThread;
class QTimer;

// Runs aAction on the UI thread and waits for it. An error raised by aAction
// is raised again in the calling thread. On the UI thread itself aAction runs
// at once. Returns false without running aAction when the UI thread no longer
// runs its event loop (the program is closing).
bool SyncToUI(const std::function<void()>& aAction);

// Waits for aThread to end. On the UI thread it goes on running the hand-offs
// the thread may be waiting for (a plain wait would deadlock), but no user
// input: the window asking may be on its way out.
void ThreadWaitServing(QThread& aThread);

// Starts aWork on a thread of its own, named aName, that is freed on the UI
// thread once it has ended, or at the program's end: for work whose end
// nobody waits for.
void DetachedThreadStart(const QString& aName, std::function<void()> aWork);
// On the UI thread: waits up to aTimeoutMs for the threads
// DetachedThreadStart started, serving their hand-offs, and frees them; says
// whether none is left.
bool DetachedThreadsSettle(int aTimeoutMs);

// Hand-offs from a worker thread that never wait for the UI thread: actions run
// there in the order handed over, in batches at most every aIntervalMs, so that
// a window repaints at a pace a person can follow rather than once per action.
// Make it on the UI thread, and free it there once the worker has ended.
class TVXUIQueue {
public:
  explicit TVXUIQueue(int aIntervalMs = 50);
  ~TVXUIQueue();
  TVXUIQueue(const TVXUIQueue&) = delete;
  TVXUIQueue& operator=(const TVXUIQueue&) = delete;

  // Returns at once. The first error a posted action raises is kept for Error().
  void Post(std::function<void()> aAction);
  // As SyncToUI, after every action posted before it has run.
  bool Send(const std::function<void()>& aAction);
  // On the UI thread: runs every action posted so far.
  void Drain();
  std::exception_ptr Error() const;

private:
  void Schedule();
  // Runs up to aCount of the oldest actions, one at a time, so that an action
  // that spins the event loop does not let later ones overtake it.
  void Run(size_t aCount);

  int fIntervalMs;
  mutable std::mutex fCS;
  std::deque<std::function<void()>> fActions;
  bool fScheduled = false;
  std::exception_ptr fError;
  std::unique_ptr<QTimer> fTimer;
  std::unique_ptr<QElapsedTimer> fSinceRun;
};
