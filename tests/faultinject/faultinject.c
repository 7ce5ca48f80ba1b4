// Fault injection for whole-process tests, loaded with LD_PRELOAD: counts the
// file-system steps a process takes below one folder and lets the Nth of them
// kill the process or fail with a chosen errno. Test-only; the product never
// loads it.
//
//   FI_ROOT=/abs/folder   only steps on paths at or below it count (required)
//   FI_OPS=write,rename   step kinds that count (default "any"): create, write,
//                         truncate, chmod, fsync, rename, link, unlink, mkdir, rmdir
//   FI_NTH=N              the counted step (from 1) that the action hits
//   FI_ACTION=kill        kill: SIGKILL before the step (as "kill -9" would);
//                         abort: SIGABRT before it; errno: the step fails
//   FI_ERRNO=ENOSPC       the errno of FI_ACTION=errno (a name or a number)
//   FI_COUNT_FILE=path    at exit, the number of counted steps is written there
//   FI_TRACE_FILE=path    one line per counted step: "<n> <kind> <path below the root>"
//
// Writes count only on regular files, so the display, sockets, pipes and the
// program's log beside it keep working.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#define FI_EXPORT __attribute__((visibility("default")))

enum TKind { kCreate, kWrite, kTruncate, kChmod, kFsync, kRename, kLink, kUnlink, kMkdir, kRmdir };
static const char* const kKindNames[] = {"create", "write", "truncate", "chmod", "fsync",
                                         "rename", "link",  "unlink",   "mkdir", "rmdir"};
#define KIND_COUNT (sizeof kKindNames / sizeof kKindNames[0])

enum TAction { kNone, kKill, kAbort, kErrno };

static struct {
  int ready;
  char root[PATH_MAX];
  size_t rootLength;
  unsigned kinds; // bit per TKind
  long nth;
  enum TAction action;
  int error;
  char countFile[PATH_MAX];
  int traceFd;
  long counted;
} gState = {.traceFd = -1};

// The real functions, found once.
#define REAL(name) static __typeof__(name)* real_##name
REAL(open);
REAL(open64);
REAL(openat);
REAL(openat64);
REAL(creat);
REAL(creat64);
REAL(write);
REAL(pwrite);
REAL(pwrite64);
REAL(writev);
REAL(pwritev);
REAL(ftruncate);
REAL(ftruncate64);
REAL(truncate);
REAL(fchmod);
REAL(chmod);
REAL(fchmodat);
REAL(fsync);
REAL(fdatasync);
REAL(rename);
REAL(renameat);
REAL(renameat2);
REAL(link);
REAL(linkat);
REAL(unlink);
REAL(unlinkat);
REAL(mkdir);
REAL(mkdirat);
REAL(rmdir);

// Stored through a data pointer, the way POSIX allows it for dlsym().
#define FIND(name) (*(void**)& real_##name = dlsym(RTLD_NEXT, #name))
// Another library's constructor may get here before ours.
#define REAL_OF(name) (real_##name != NULL ? real_##name : (FIND(name), real_##name))

static int ErrnoFromText(const char* aText) {
  static const struct {
    const char* name;
    int value;
  } kNames[] = {{"ENOSPC", ENOSPC}, {"EIO", EIO},       {"EDQUOT", EDQUOT}, {"EACCES", EACCES},
                {"EPERM", EPERM},   {"EROFS", EROFS},   {"EBUSY", EBUSY},   {"EXDEV", EXDEV},
                {"ENOENT", ENOENT}, {"EEXIST", EEXIST}, {"EINTR", EINTR},   {"EFBIG", EFBIG}};
  for (size_t i = 0; i < sizeof kNames / sizeof kNames[0]; ++i)
    if (strcmp(aText, kNames[i].name) == 0)
      return kNames[i].value;
  const int value = atoi(aText);
  return value > 0 ? value : EIO;
}

static unsigned KindsFromText(const char* aText) {
  if (aText == NULL || *aText == 0 || strcmp(aText, "any") == 0)
    return ~0u;
  unsigned kinds = 0;
  char copy[256];
  snprintf(copy, sizeof copy, "%s", aText);
  char* context = NULL;
  for (char* word = strtok_r(copy, ",", &context); word != NULL;
       word = strtok_r(NULL, ",", &context)) {
    for (size_t i = 0; i < KIND_COUNT; ++i)
      if (strcmp(word, kKindNames[i]) == 0)
        kinds |= 1u << i;
  }
  return kinds;
}

__attribute__((constructor)) static void FaultsStart(void) {
  FIND(open);
  FIND(open64);
  FIND(openat);
  FIND(openat64);
  FIND(creat);
  FIND(creat64);
  FIND(write);
  FIND(pwrite);
  FIND(pwrite64);
  FIND(writev);
  FIND(pwritev);
  FIND(ftruncate);
  FIND(ftruncate64);
  FIND(truncate);
  FIND(fchmod);
  FIND(chmod);
  FIND(fchmodat);
  FIND(fsync);
  FIND(fdatasync);
  FIND(rename);
  FIND(renameat);
  FIND(renameat2);
  FIND(link);
  FIND(linkat);
  FIND(unlink);
  FIND(unlinkat);
  FIND(mkdir);
  FIND(mkdirat);
  FIND(rmdir);

  const char* root = getenv("FI_ROOT");
  if (root == NULL || root[0] != '/')
    return;
  snprintf(gState.root, sizeof gState.root, "%s", root);
  gState.rootLength = strlen(gState.root);
  while (gState.rootLength > 1 && gState.root[gState.rootLength - 1] == '/')
    gState.root[--gState.rootLength] = 0;
  gState.kinds = KindsFromText(getenv("FI_OPS"));
  const char* nth = getenv("FI_NTH");
  gState.nth = nth != NULL ? atol(nth) : 0;
  const char* action = getenv("FI_ACTION");
  gState.action = gState.nth <= 0 || action == NULL ? kNone
                  : strcmp(action, "kill") == 0     ? kKill
                  : strcmp(action, "abort") == 0    ? kAbort
                  : strcmp(action, "errno") == 0    ? kErrno
                                                    : kNone;
  const char* error = getenv("FI_ERRNO");
  gState.error = error != NULL ? ErrnoFromText(error) : EIO;
  const char* countFile = getenv("FI_COUNT_FILE");
  if (countFile != NULL)
    snprintf(gState.countFile, sizeof gState.countFile, "%s", countFile);
  const char* traceFile = getenv("FI_TRACE_FILE");
  if (traceFile != NULL)
    gState.traceFd = real_open(traceFile, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  gState.ready = 1;
}

__attribute__((destructor)) static void FaultsEnd(void) {
  if (!gState.ready || gState.countFile[0] == 0)
    return;
  const int fd = real_open(gState.countFile, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0)
    return;
  char text[32];
  const int length =
      snprintf(text, sizeof text, "%ld\n", __atomic_load_n(&gState.counted, __ATOMIC_SEQ_CST));
  if (real_write(fd, text, (size_t)length) < 0) {
  }
  close(fd);
}

// ---- Which paths count ----

static int BelowRoot(const char* aPath) {
  if (strncmp(aPath, gState.root, gState.rootLength) != 0)
    return 0;
  const char next = aPath[gState.rootLength];
  return next == 0 || next == '/' || gState.rootLength == 1;
}

// The absolute form of a path given relative to a folder descriptor; no
// resolution of links or "..": the program names its files plainly.
static void PathAt(int aDirFd, const char* aPath, char* aOut, size_t aSize) {
  if (aPath == NULL) {
    aOut[0] = 0;
    return;
  }
  if (aPath[0] == '/') {
    snprintf(aOut, aSize, "%s", aPath);
    return;
  }
  char folder[PATH_MAX];
  if (aDirFd == AT_FDCWD) {
    if (getcwd(folder, sizeof folder) == NULL)
      folder[0] = 0;
  } else {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", aDirFd);
    const ssize_t length = readlink(link, folder, sizeof folder - 1);
    folder[length > 0 ? length : 0] = 0;
  }
  snprintf(aOut, aSize, "%s/%s", folder, aPath);
}

// The path of an open regular file, or "" for anything else.
static void PathOfFd(int aFd, char* aOut, size_t aSize) {
  aOut[0] = 0;
  struct stat info;
  if (fstat(aFd, &info) != 0 || !S_ISREG(info.st_mode))
    return;
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", aFd);
  const ssize_t length = readlink(link, aOut, aSize - 1);
  aOut[length > 0 ? length : 0] = 0;
}

// ---- The step itself ----

static void TraceWrite(long aIndex, enum TKind aKind, const char* aPath) {
  if (gState.traceFd < 0)
    return;
  // Relative to the root, as the program's own names are.
  const char* name = aPath[gState.rootLength] == 0 ? "." : aPath + gState.rootLength + 1;
  if (gState.rootLength == 1)
    name = aPath;
  char line[PATH_MAX + 64];
  const int length = snprintf(line, sizeof line, "%ld %s %s\n", aIndex, kKindNames[aKind], name);
  if (length > 0 && real_write(gState.traceFd, line, (size_t)length) < 0) {
  }
}

// Counts a step on aPath (and aOtherPath, for renames and links) and says
// whether it is to fail; kills the process when that is the action.
static int StepFails(enum TKind aKind, const char* aPath, const char* aOtherPath) {
  if (!gState.ready || (gState.kinds & (1u << aKind)) == 0)
    return 0;
  const char* path = aPath != NULL && BelowRoot(aPath)             ? aPath
                     : aOtherPath != NULL && BelowRoot(aOtherPath) ? aOtherPath
                                                                   : NULL;
  if (path == NULL)
    return 0;
  const long index = __atomic_add_fetch(&gState.counted, 1, __ATOMIC_SEQ_CST);
  TraceWrite(index, aKind, path);
  if (index != gState.nth)
    return 0;
  switch (gState.action) {
  case kKill:
    kill(getpid(), SIGKILL);
    for (;;)
      pause();
  case kAbort:
    abort();
  case kErrno:
    return 1;
  case kNone:
    break;
  }
  return 0;
}

static int FdStepFails(enum TKind aKind, int aFd) {
  if (!gState.ready || (gState.kinds & (1u << aKind)) == 0)
    return 0;
  char path[PATH_MAX];
  PathOfFd(aFd, path, sizeof path);
  return path[0] != 0 && StepFails(aKind, path, NULL);
}

static int PathStepFails(enum TKind aKind, int aDirFd, const char* aPath) {
  if (!gState.ready || (gState.kinds & (1u << aKind)) == 0)
    return 0;
  char path[PATH_MAX];
  PathAt(aDirFd, aPath, path, sizeof path);
  return StepFails(aKind, path, NULL);
}

static int PairStepFails(enum TKind aKind, int aFromFd, const char* aFrom, int aToFd,
                         const char* aTo) {
  if (!gState.ready || (gState.kinds & (1u << aKind)) == 0)
    return 0;
  char from[PATH_MAX];
  char to[PATH_MAX];
  PathAt(aFromFd, aFrom, from, sizeof from);
  PathAt(aToFd, aTo, to, sizeof to);
  // The target names the step: it is the name that changes.
  return StepFails(aKind, to, from);
}

#define FAIL_WITH(value)                                                                           \
  do {                                                                                             \
    errno = gState.error;                                                                          \
    return value;                                                                                  \
  } while (0)

// ---- Interposed functions ----

static int CreatesFile(int aFlags) {
  return (aFlags & O_CREAT) != 0 || (aFlags & O_TMPFILE) == O_TMPFILE;
}

static mode_t ModeArgument(int aFlags, va_list aArgs) {
  return CreatesFile(aFlags) ? (mode_t)va_arg(aArgs, int) : 0;
}

FI_EXPORT int open(const char* aPath, int aFlags, ...) {
  va_list args;
  va_start(args, aFlags);
  const mode_t mode = ModeArgument(aFlags, args);
  va_end(args);
  if (CreatesFile(aFlags) && PathStepFails(kCreate, AT_FDCWD, aPath))
    FAIL_WITH(-1);
  return REAL_OF(open)(aPath, aFlags, mode);
}

FI_EXPORT int open64(const char* aPath, int aFlags, ...) {
  va_list args;
  va_start(args, aFlags);
  const mode_t mode = ModeArgument(aFlags, args);
  va_end(args);
  if (CreatesFile(aFlags) && PathStepFails(kCreate, AT_FDCWD, aPath))
    FAIL_WITH(-1);
  return REAL_OF(open64)(aPath, aFlags, mode);
}

FI_EXPORT int openat(int aDirFd, const char* aPath, int aFlags, ...) {
  va_list args;
  va_start(args, aFlags);
  const mode_t mode = ModeArgument(aFlags, args);
  va_end(args);
  if (CreatesFile(aFlags) && PathStepFails(kCreate, aDirFd, aPath))
    FAIL_WITH(-1);
  return REAL_OF(openat)(aDirFd, aPath, aFlags, mode);
}

FI_EXPORT int openat64(int aDirFd, const char* aPath, int aFlags, ...) {
  va_list args;
  va_start(args, aFlags);
  const mode_t mode = ModeArgument(aFlags, args);
  va_end(args);
  if (CreatesFile(aFlags) && PathStepFails(kCreate, aDirFd, aPath))
    FAIL_WITH(-1);
  return REAL_OF(openat64)(aDirFd, aPath, aFlags, mode);
}

FI_EXPORT int creat(const char* aPath, mode_t aMode) {
  if (PathStepFails(kCreate, AT_FDCWD, aPath))
    FAIL_WITH(-1);
  return REAL_OF(creat)(aPath, aMode);
}

FI_EXPORT int creat64(const char* aPath, mode_t aMode) {
  if (PathStepFails(kCreate, AT_FDCWD, aPath))
    FAIL_WITH(-1);
  return REAL_OF(creat64)(aPath, aMode);
}

FI_EXPORT ssize_t write(int aFd, const void* aData, size_t aSize) {
  if (FdStepFails(kWrite, aFd))
    FAIL_WITH(-1);
  return REAL_OF(write)(aFd, aData, aSize);
}

FI_EXPORT ssize_t pwrite(int aFd, const void* aData, size_t aSize, off_t aOffset) {
  if (FdStepFails(kWrite, aFd))
    FAIL_WITH(-1);
  return REAL_OF(pwrite)(aFd, aData, aSize, aOffset);
}

FI_EXPORT ssize_t pwrite64(int aFd, const void* aData, size_t aSize, off_t aOffset) {
  if (FdStepFails(kWrite, aFd))
    FAIL_WITH(-1);
  return REAL_OF(pwrite64)(aFd, aData, aSize, aOffset);
}

FI_EXPORT ssize_t writev(int aFd, const struct iovec* aParts, int aCount) {
  if (FdStepFails(kWrite, aFd))
    FAIL_WITH(-1);
  return REAL_OF(writev)(aFd, aParts, aCount);
}

FI_EXPORT ssize_t pwritev(int aFd, const struct iovec* aParts, int aCount, off_t aOffset) {
  if (FdStepFails(kWrite, aFd))
    FAIL_WITH(-1);
  return REAL_OF(pwritev)(aFd, aParts, aCount, aOffset);
}

FI_EXPORT int ftruncate(int aFd, off_t aLength) {
  if (FdStepFails(kTruncate, aFd))
    FAIL_WITH(-1);
  return REAL_OF(ftruncate)(aFd, aLength);
}

FI_EXPORT int ftruncate64(int aFd, off_t aLength) {
  if (FdStepFails(kTruncate, aFd))
    FAIL_WITH(-1);
  return REAL_OF(ftruncate64)(aFd, aLength);
}

FI_EXPORT int truncate(const char* aPath, off_t aLength) {
  if (PathStepFails(kTruncate, AT_FDCWD, aPath))
    FAIL_WITH(-1);
  return REAL_OF(truncate)(aPath, aLength);
}

FI_EXPORT int fchmod(int aFd, mode_t aMode) {
  if (FdStepFails(kChmod, aFd))
    FAIL_WITH(-1);
  return REAL_OF(fchmod)(aFd, aMode);
}

FI_EXPORT int chmod(const char* aPath, mode_t aMode) {
  if (PathStepFails(kChmod, AT_FDCWD, aPath))
    FAIL_WITH(-1);
  return REAL_OF(chmod)(aPath, aMode);
}

FI_EXPORT int fchmodat(int aDirFd, const char* aPath, mode_t aMode, int aFlags) {
  if (PathStepFails(kChmod, aDirFd, aPath))
    FAIL_WITH(-1);
  return REAL_OF(fchmodat)(aDirFd, aPath, aMode, aFlags);
}

FI_EXPORT int fsync(int aFd) {
  if (FdStepFails(kFsync, aFd))
    FAIL_WITH(-1);
  return REAL_OF(fsync)(aFd);
}

FI_EXPORT int fdatasync(int aFd) {
  if (FdStepFails(kFsync, aFd))
    FAIL_WITH(-1);
  return REAL_OF(fdatasync)(aFd);
}

FI_EXPORT int rename(const char* aFrom, const char* aTo) {
  if (PairStepFails(kRename, AT_FDCWD, aFrom, AT_FDCWD, aTo))
    FAIL_WITH(-1);
  return REAL_OF(rename)(aFrom, aTo);
}

FI_EXPORT int renameat(int aFromFd, const char* aFrom, int aToFd, const char* aTo) {
  if (PairStepFails(kRename, aFromFd, aFrom, aToFd, aTo))
    FAIL_WITH(-1);
  return REAL_OF(renameat)(aFromFd, aFrom, aToFd, aTo);
}

FI_EXPORT int renameat2(int aFromFd, const char* aFrom, int aToFd, const char* aTo,
                        unsigned aFlags) {
  if (PairStepFails(kRename, aFromFd, aFrom, aToFd, aTo))
    FAIL_WITH(-1);
  return REAL_OF(renameat2)(aFromFd, aFrom, aToFd, aTo, aFlags);
}

FI_EXPORT int link(const char* aFrom, const char* aTo) {
  if (PairStepFails(kLink, AT_FDCWD, aFrom, AT_FDCWD, aTo))
    FAIL_WITH(-1);
  return REAL_OF(link)(aFrom, aTo);
}

FI_EXPORT int linkat(int aFromFd, const char* aFrom, int aToFd, const char* aTo, int aFlags) {
  if (PairStepFails(kLink, aFromFd, aFrom, aToFd, aTo))
    FAIL_WITH(-1);
  return REAL_OF(linkat)(aFromFd, aFrom, aToFd, aTo, aFlags);
}

FI_EXPORT int unlink(const char* aPath) {
  if (PathStepFails(kUnlink, AT_FDCWD, aPath))
    FAIL_WITH(-1);
  return REAL_OF(unlink)(aPath);
}

FI_EXPORT int unlinkat(int aDirFd, const char* aPath, int aFlags) {
  if (PathStepFails((aFlags & AT_REMOVEDIR) != 0 ? kRmdir : kUnlink, aDirFd, aPath))
    FAIL_WITH(-1);
  return REAL_OF(unlinkat)(aDirFd, aPath, aFlags);
}

FI_EXPORT int mkdir(const char* aPath, mode_t aMode) {
  if (PathStepFails(kMkdir, AT_FDCWD, aPath))
    FAIL_WITH(-1);
  return REAL_OF(mkdir)(aPath, aMode);
}

FI_EXPORT int mkdirat(int aDirFd, const char* aPath, mode_t aMode) {
  if (PathStepFails(kMkdir, aDirFd, aPath))
    FAIL_WITH(-1);
  return REAL_OF(mkdirat)(aDirFd, aPath, aMode);
}

FI_EXPORT int rmdir(const char* aPath) {
  if (PathStepFails(kRmdir, AT_FDCWD, aPath))
    FAIL_WITH(-1);
  return REAL_OF(rmdir)(aPath);
}
