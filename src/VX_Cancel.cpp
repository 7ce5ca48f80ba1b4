/*
 * One lock orders a stop request against the commit's start, so whichever takes it first wins and
 * the other is refused or raises; Check reads the atomic flag without it.
 */
#include "VX_Cancel.h"

#include "VX_Error.h"

namespace {

[[noreturn]] void Cancelled() {
  throw EVXError(QStringLiteral("Cancelled"));
}

} // namespace

bool TVXCancel::Request() {
  std::lock_guard lock(fLock);
  if (fCommitting)
    return false;
  fRequested = true;
  return true;
}

void TVXCancel::Check() const {
  if (fRequested)
    Cancelled();
}

void TVXCancel::CommitBegin() {
  std::lock_guard lock(fLock);
  if (fRequested)
    Cancelled();
  fCommitting = true;
}

void TVXCancel::CommitEnd() {
  std::lock_guard lock(fLock);
  fCommitting = false;
}

void TVXCancel::Reset() {
  std::lock_guard lock(fLock);
  fRequested = false;
  fCommitting = false;
}
