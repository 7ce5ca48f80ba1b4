#pragma once
// A run's stop request: asked for on the UI thread, looked at by the worker
// between its steps and while it waits on the network. A run stops only
// before its commit: once the commit has begun, a request is refused.
#include <atomic>
#include <mutex>

class TVXCancel {
public:
  // True when the run will stop; false once its commit has begun (it then
  // ends as it would have).
  bool Request();
  bool Requested() const { return fRequested; }
  // What the network's wait loops look at.
  const std::atomic<bool>* Flag() const { return &fRequested; }
  // On the worker: raises "Cancelled" when a stop was asked for.
  void Check() const;
  // On the worker: from here on the run cannot stop; raises "Cancelled" when
  // a stop was asked for before.
  void CommitBegin();
  void CommitEnd();
  // Whether a request would be refused now.
  bool Committing() const { return fCommitting; }
  // Before the next run, while none runs.
  void Reset();

private:
  std::mutex fLock; // between a request and the commit's start
  std::atomic<bool> fRequested{false};
  std::atomic<bool> fCommitting{false};
};

// RAII form of CommitBegin and CommitEnd.
class TVXCommitSection {
public:
  // aCancel may be null: a run nobody can stop.
  explicit TVXCommitSection(TVXCancel* aCancel) : fCancel(aCancel) {
    if (fCancel)
      fCancel->CommitBegin();
  }
  ~TVXCommitSection() {
    if (fCancel)
      fCancel->CommitEnd();
  }
  TVXCommitSection(const TVXCommitSection&) = delete;
  TVXCommitSection& operator=(const TVXCommitSection&) = delete;

private:
  TVXCancel* fCancel;
};
