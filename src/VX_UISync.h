#pragma once
// Synchronous hand-off from a worker thread to the UI thread.
#include <functional>

// Runs aAction on the UI thread and waits for it. An error raised by aAction
// is raised again in the calling thread. On the UI thread itself aAction runs
// at once. Returns false without running aAction when the UI thread no longer
// runs its event loop (the program is closing).
bool SyncToUI(const std::function<void()>& aAction);
