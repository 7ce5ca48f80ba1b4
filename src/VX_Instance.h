#pragma once
// A second start of the launcher hands over to the first: the first listens
// on a local socket named after its instance lock, the second asks it there
// to bring its window to the front, then quits.
#include <QString>

#include <functional>
#include <memory>

class QLocalServer;

// The socket's name for an instance lock name: short, as local socket paths
// must be, and the same for every start of the same launcher.
QString InstanceSocketName(const QString& aLockName);

// In the first launcher, while it holds the instance lock.
class TVXInstanceServer {
public:
  // Listens under aSocketName; aOnShow runs on this thread's event loop
  // each time a later start asks. A name left by a launcher that died is
  // taken over: the lock says none runs.
  TVXInstanceServer(const QString& aSocketName, std::function<void()> aOnShow);
  ~TVXInstanceServer();
  TVXInstanceServer(const TVXInstanceServer&) = delete;
  TVXInstanceServer& operator=(const TVXInstanceServer&) = delete;

  bool Listening() const;

private:
  std::unique_ptr<QLocalServer> fServer;
  std::function<void()> fOnShow;
};

// In a later start: asks the launcher listening under aSocketName to show its
// window; true once it has answered, false when none answered within
// aTimeoutMs. Blocks the calling thread.
bool InstanceShowAsk(const QString& aSocketName, int aTimeoutMs = 3000);
