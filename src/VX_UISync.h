#pragma once
// Synchronous hand-off from a worker thread to the UI thread.
#include <functional>

class QThread;

// Runs aAction on the UI thread and waits for it. An error raised by aAction
// is raised again in the calling thread. On the UI thread itself aAction runs
// at once. Returns false without running aAction when the UI thread no longer
// runs its event loop (the program is closing).
bool SyncToUI(const std::function<void()>& aAction);

// Waits for aThread to end. On the UI thread it goes on running the hand-offs
// the thread may be waiting for (a plain wait would deadlock), but no user
// input: the window asking may be on its way out.
void ThreadWaitServing(QThread& aThread);
