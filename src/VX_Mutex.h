#pragma once
// A per-user, cross-process presence lock under a name. The system drops it
// when the holding process ends, also on a crash, so it never goes stale.
#include <QString>

#ifdef Q_OS_WIN
using TVXLockHandle = void*; // the named event's handle
inline constexpr TVXLockHandle kVXNoLock = nullptr;
#else
using TVXLockHandle = int; // the descriptor of a locked file in the user's own folder
inline constexpr TVXLockHandle kVXNoLock = -1;
#endif

// Takes the lock aName. Returns false when another process holds it. Keeps any
// handle the system returned in aHandle, also when the lock was taken already.
// Raises an error carrying the system's code and message when the system
// refuses to create the lock object at all.
bool TryInstanceLock(const QString& aName, TVXLockHandle& aHandle);

// Releases a handle from TryInstanceLock; harmless on kVXNoLock and when repeated.
void InstanceUnlock(TVXLockHandle& aHandle);

// The lock name for an exe path: separators become "-", colons are dropped.
QString InstanceLockName(const QString& aExePath);

// An exclusive lock on a folder, held until the handle is released with
// InstanceUnlock or the process ends. Returns false when another process
// holds it; raises the system's error when the folder cannot be opened.
bool TryFolderLock(const QString& aFolder, TVXLockHandle& aHandle);
