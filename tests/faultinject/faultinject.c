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
//   FI_RECORD_FILE=path   every step below the root that succeeded, in the order they
//                         happened, with what a replay needs (see Record below)
//   FI_FAKE_FUSE=1        statfs and fstatfs below the root report a FUSE file system
//
// Writes count only on regular files, so the display, sockets, pipes and the
// program's log beside it keep working.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

// Keeps the wrappers visible to the dynamic linker even in a build that hides symbols by default;
// a hidden one would not take the place of the C library's function.
#define FI_EXPORT __attribute__((visibility("default")))

// The order is shared with kKindNames: a kind's value is its index there and also its bit in
// gState.kinds, so a new kind goes into both lists at the same place.
enum TKind { kCreate, kWrite, kTruncate, kChmod, kFsync, kRename, kLink, kUnlink, kMkdir, kRmdir };
static const char* const kKindNames[] = {"create", "write", "truncate", "chmod", "fsync",
                                         "rename", "link",  "unlink",   "mkdir", "rmdir"};
#define KIND_COUNT (sizeof kKindNames / sizeof kKindNames[0])

enum TAction { kNone, kKill, kAbort, kErrno };

// Filled once by FaultsStart; afterwards only the counter changes. The descriptors start at -1 for
// "no file", because 0 would be a valid descriptor.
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
  int recordFd;
  int fakeFuse;
  // Shared by all threads of the process, and therefore changed and read with atomic operations.
  long counted;
} gState = {.traceFd = -1, .recordFd = -1};

// One record's parts go out together.
static pthread_mutex_t gRecordLock = PTHREAD_MUTEX_INITIALIZER;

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
REAL(syncfs);
REAL(sync_file_range);
REAL(statfs);
REAL(fstatfs);
REAL(statfs64);
REAL(fstatfs64);

// Stored through a data pointer, the way POSIX allows it for dlsym().
#define FIND(name) (*(void**)& real_##name = dlsym(RTLD_NEXT, #name))
// Another library's constructor may get here before ours.
#define REAL_OF(name) (real_##name != NULL ? real_##name : (FIND(name), real_##name))

// A known name gives its value; other text is read as a number, so "28" gives 28. Text that is
// neither, or a number of zero or less, ends as EIO, so an injected failure has a real errno.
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

// Sets one bit per listed kind: "write,rename" gives bits 1 and 5, which is 34. Unknown words add
// nothing, and "any" has its meaning only when it stands alone.
static unsigned KindsFromText(const char* aText) {
  if (aText == NULL || *aText == 0 || strcmp(aText, "any") == 0)
    return ~0u;
  unsigned kinds = 0;
  // strtok_r writes into the text it splits, and the string from getenv belongs to the
  // environment, so a copy is split.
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

// Runs when the library is loaded. The real functions are looked up before the settings are read,
// because the trace and record files are opened through real_open further down.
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
  FIND(syncfs);
  FIND(sync_file_range);
  FIND(statfs);
  FIND(fstatfs);
  FIND(statfs64);
  FIND(fstatfs64);

  const char* root = getenv("FI_ROOT");
  // Without an absolute root, ready stays 0 and the wrappers just hand their calls on, neither
  // counting nor recording.
  if (root == NULL || root[0] != '/')
    return;
  snprintf(gState.root, sizeof gState.root, "%s", root);
  gState.rootLength = strlen(gState.root);
  // BelowRoot expects the character right after the root to be a slash or the end, so "/game/" is
  // cut to "/game". A root of "/" keeps its one character.
  while (gState.rootLength > 1 && gState.root[gState.rootLength - 1] == '/')
    gState.root[--gState.rootLength] = 0;
  gState.kinds = KindsFromText(getenv("FI_OPS"));
  const char* nth = getenv("FI_NTH");
  gState.nth = nth != NULL ? atol(nth) : 0;
  const char* action = getenv("FI_ACTION");
  // A missing or non-positive FI_NTH means no action, and so does an unknown FI_ACTION: steps are
  // then still counted and traced, which is how a first run finds out how many there are.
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
  // O_APPEND puts each line at the end of the file even when several processes write to it, and
  // O_CLOEXEC keeps the descriptor out of programs started with exec.
  if (traceFile != NULL)
    gState.traceFd = real_open(traceFile, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  const char* recordFile = getenv("FI_RECORD_FILE");
  if (recordFile != NULL)
    gState.recordFd = real_open(recordFile, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  const char* fakeFuse = getenv("FI_FAKE_FUSE");
  gState.fakeFuse = fakeFuse != NULL && strcmp(fakeFuse, "1") == 0;
  // Set last, so that a wrapper called before this point passes its call through instead of
  // working with half-filled settings.
  gState.ready = 1;
}

// A process ended by a signal or by _exit does not get here and leaves no count. The file is
// written with the real functions, so that this adds no step of its own.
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
  // The prefix alone is not enough: with the root "/game", "/game" and "/game/a" count, but
  // "/game2/a" must not. For the root "/" the prefix already holds the slash, so the next
  // character says nothing.
  if (strncmp(aPath, gState.root, gState.rootLength) != 0)
    return 0;
  const char next = aPath[gState.rootLength];
  return next == 0 || next == '/' || gState.rootLength == 1;
}

// The absolute form of a path given relative to a folder descriptor; no
// resolution of links or "..": the program names its files plainly.
static void PathAt(int aDirFd, const char* aPath, char* aOut, size_t aSize) {
  // The empty result lies below no root, so a step without a path is not counted and goes to the
  // real function as it came.
  if (aPath == NULL) {
    aOut[0] = 0;
    return;
  }
  if (aPath[0] == '/') {
    snprintf(aOut, aSize, "%s", aPath);
    return;
  }
  char folder[PATH_MAX];
  // A relative name is joined to the working folder: "a.txt" in "/game" becomes "/game/a.txt".
  // With any other descriptor, the folder's path is read from its link under /proc.
  if (aDirFd == AT_FDCWD) {
    if (getcwd(folder, sizeof folder) == NULL)
      folder[0] = 0;
  } else {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", aDirFd);
    // readlink does not end its result with a zero, so one byte is held back and the zero is set
    // by hand, at the start when the call failed.
    const ssize_t length = readlink(link, folder, sizeof folder - 1);
    folder[length > 0 ? length : 0] = 0;
  }
  snprintf(aOut, aSize, "%s/%s", folder, aPath);
}

// The path of an open regular file, or "" for anything else.
static void PathOfFd(int aFd, char* aOut, size_t aSize) {
  // Emptied first, so that each early return reports a descriptor that does not count.
  aOut[0] = 0;
  struct stat info;
  if (fstat(aFd, &info) != 0 || !S_ISREG(info.st_mode))
    return;
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", aFd);
  // For a file that was unlinked while open, Linux adds " (deleted)" to the path. It still begins
  // with the root, so writes to such a file go on counting.
  const ssize_t length = readlink(link, aOut, aSize - 1);
  aOut[length > 0 ? length : 0] = 0;
}

// ---- The step itself ----

static void TraceWrite(long aIndex, enum TKind aKind, const char* aPath) {
  if (gState.traceFd < 0)
    return;
  // Relative to the root, as the program's own names are.
  const char* name = aPath[gState.rootLength] == 0 ? "." : aPath + gState.rootLength + 1;
  // The line above skips the root and the slash behind it. With the root "/" that slash is the
  // root itself, and "/etc" would come out as "tc", so the whole path is kept.
  if (gState.rootLength == 1)
    name = aPath;
  char line[PATH_MAX + 64];
  // The line is built first and sent with a single write, so that lines from different threads are
  // not mixed. real_write keeps the trace from counting itself.
  const int length = snprintf(line, sizeof line, "%ld %s %s\n", aIndex, kKindNames[aKind], name);
  if (length > 0 && real_write(gState.traceFd, line, (size_t)length) < 0) {
  }
}

// Counts a step on aPath (and aOtherPath, for renames and links) and says
// whether it is to fail; kills the process when that is the action.
static int StepFails(enum TKind aKind, const char* aPath, const char* aOtherPath) {
  // All fault checks end here. A return of 1 tells the wrapper to set errno and leave the real
  // call out; with 0 it carries on.
  if (!gState.ready || (gState.kinds & (1u << aKind)) == 0)
    return 0;
  // One path below the root is enough. A rename from "/game/a" to "/tmp/b" arrives with its target
  // first, which lies outside, so it is counted under its source.
  const char* path = aPath != NULL && BelowRoot(aPath)             ? aPath
                     : aOtherPath != NULL && BelowRoot(aOtherPath) ? aOtherPath
                                                                   : NULL;
  if (path == NULL)
    return 0;
  // The atomic addition gives each step a number of its own, starting at 1, even when threads
  // race. With FI_NTH=3 the first two steps pass, the third is hit, and the fourth passes again.
  const long index = __atomic_add_fetch(&gState.counted, 1, __ATOMIC_SEQ_CST);
  // Traced before the action, so after a kill the last line of this process names the step that
  // was not carried out.
  TraceWrite(index, aKind, path);
  if (index != gState.nth)
    return 0;
  switch (gState.action) {
  case kKill:
    // SIGKILL cannot be caught, and no exit code runs after it. The loop keeps this thread from
    // going on to the real call should the signal take a moment to arrive.
    kill(getpid(), SIGKILL);
    for (;;)
      pause();
  case kAbort:
    // Unlike SIGKILL, SIGABRT may run a handler of the program. File steps made there get higher
    // numbers, so they are not hit again.
    abort();
  case kErrno:
    return 1;
  case kNone:
    break;
  }
  return 0;
}

// The kind is tested before the descriptor is looked up, which spares an fstat and a readlink on
// writes that would not count. An empty path, as for a pipe or a socket, lets the call through.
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

// A rename or link is one step, even when both of its names lie below the root.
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

// Returns from the wrapper before its real call, so a failed step has changed nothing on disk. The
// do-while makes the macro one statement, as its use under an if without braces requires.
#define FAIL_WITH(value)                                                                           \
  do {                                                                                             \
    errno = gState.error;                                                                          \
    return value;                                                                                  \
  } while (0)

// ---- The record ----
//
// One record a step: the header line
//   "<kind> <inode> <folder> <number> <path length> <target length> <data length>\n"
// then the path, the target and the data, as bytes. Paths are below the root
// ("." for the root itself). The number is the new mode (create, tmpfile,
// chmod), the length (truncate) or the offset (write). Files are named by
// inode where a name is not enough: writes, syncs and unnamed files.

enum TRecordKind {
  // The order is shared with kRecordNames, whose entry for the kind becomes the first word of the
  // header.
  rCreate,
  rTmpfile,
  rTruncate,
  rWrite,
  rChmod,
  rRename,
  rLink,
  rUnlink,
  rMkdir,
  rRmdir,
  // For faults, fsync and fdatasync are one kind; the record tells them apart. The last two kinds
  // appear in the record only and cannot be made to fail.
  rFsync,
  rFdatasync,
  rSyncfs,
  rRangeSync
};
static const char* const kRecordNames[] = {
    "create", "tmpfile", "truncate", "write", "chmod",     "rename", "link",
    "unlink", "mkdir",   "rmdir",    "fsync", "fdatasync", "syncfs", "sync_file_range"};

// Does not ask for FI_OPS: the record takes in the kinds that are neither counted nor hit as well.
static int Recording(void) {
  return gState.ready && gState.recordFd >= 0;
}

// The name below the root of an absolute path, or NULL when it lies elsewhere.
static const char* NameBelowRoot(const char* aPath) {
  if (aPath == NULL || !BelowRoot(aPath))
    return NULL;
  if (gState.rootLength == 1)
    return aPath;
  // With the root "/game", "/game/data/a" gives "data/a" and "/game" gives ".". The result points
  // into the caller's path and is good only as long as that buffer.
  return aPath[gState.rootLength] == 0 ? "." : aPath + gState.rootLength + 1;
}

// A short write continues with the bytes left over, and an interrupted one is tried again. Going
// through real_write keeps the record from counting and recording its own output.
static void WriteAll(const void* aData, size_t aSize) {
  const char* data = aData;
  while (aSize > 0) {
    const ssize_t n = real_write(gState.recordFd, data, aSize);
    if (n <= 0 && errno != EINTR)
      return;
    if (n > 0) {
      data += n;
      aSize -= (size_t)n;
    }
  }
}

// The lengths in the header let a reader take names and data that hold spaces or line ends.
// Creating "a.txt" as inode 12 with mode 0644 gives "create 12 0 420 5 0 0", a line end, then
// "a.txt": the mode is printed in decimal.
static void Record(enum TRecordKind aKind, unsigned long long aInode, int aFolder,
                   long long aNumber, const char* aPath, const char* aTarget,
                   const struct iovec* aParts, int aCount, size_t aSize) {
  const char* path = aPath != NULL ? aPath : "";
  const char* target = aTarget != NULL ? aTarget : "";
  char header[128];
  const int length =
      snprintf(header, sizeof header, "%s %llu %d %lld %zu %zu %zu\n", kRecordNames[aKind], aInode,
               aFolder, aNumber, strlen(path), strlen(target), aSize);
  // The real call is already done, and its caller may look at errno, so whatever the writes below
  // do to it is undone at the end.
  const int saved = errno;
  pthread_mutex_lock(&gRecordLock);
  WriteAll(header, (size_t)length);
  WriteAll(path, strlen(path));
  WriteAll(target, strlen(target));
  // aSize is what was really written, which can be less than the parts hold: for parts of 10 and
  // 20 bytes and 15 written, 10 bytes of the first and 5 of the second are recorded.
  for (int i = 0; i < aCount && aSize > 0; ++i) {
    const size_t part = aParts[i].iov_len < aSize ? aParts[i].iov_len : aSize;
    WriteAll(aParts[i].iov_base, part);
    aSize -= part;
  }
  pthread_mutex_unlock(&gRecordLock);
  errno = saved;
}

// What an open descriptor is, when it lies below the root: its inode, whether
// a folder, and its name there (the folder's for one not yet named).
static int FdBelowRoot(int aFd, struct stat* aInfo, char* aName, size_t aSize) {
  // Unlike PathOfFd this accepts folders too, since a sync of a folder belongs in the record.
  // Anything else, or a path outside the root, returns 0 and leaves aName untouched.
  if (fstat(aFd, aInfo) != 0 || !(S_ISREG(aInfo->st_mode) || S_ISDIR(aInfo->st_mode)))
    return 0;
  char link[64];
  char path[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", aFd);
  const ssize_t length = readlink(link, path, sizeof path - 1);
  path[length > 0 ? length : 0] = 0;
  const char* name = NameBelowRoot(path);
  if (name == NULL)
    return 0;
  snprintf(aName, aSize, "%s", name);
  return 1;
}

static void RecordFd(enum TRecordKind aKind, int aFd, long long aNumber, const struct iovec* aParts,
                     int aCount, size_t aSize) {
  struct stat info;
  char name[PATH_MAX];
  if (!FdBelowRoot(aFd, &info, name, sizeof name))
    return;
  // Syncing a folder is what makes the names in it durable, so folder syncs are kept. An fchmod on
  // a folder is dropped, just as RecordPathChmod drops a chmod on one.
  const int folder = S_ISDIR(info.st_mode);
  // Data steps concern files only.
  if (folder && aKind != rFsync && aKind != rFdatasync && aKind != rSyncfs)
    return;
  Record(aKind, (unsigned long long)info.st_ino, folder, aNumber, name, NULL, aParts, aCount,
         aSize);
}

// A negative aOffset means the call gave none. The start is then worked out from the descriptor:
// if it stands at 500 after 100 bytes were written, they began at 400. This also holds for
// O_APPEND, where the kernel moves the position to the end first.
static void RecordWrite(int aFd, ssize_t aDone, const struct iovec* aParts, int aCount,
                        off_t aOffset) {
  if (!Recording() || aDone <= 0)
    return;
  // Without an offset given, the write ended where the descriptor now stands.
  const off_t offset = aOffset >= 0 ? aOffset : lseek(aFd, 0, SEEK_CUR) - aDone;
  RecordFd(rWrite, aFd, (long long)offset, aParts, aCount, (size_t)aDone);
}

// What stands at a path before a step changes it.
struct TBefore {
  // The info below is filled only when this is 1.
  int exists;
  struct stat info;
  char path[PATH_MAX];
};

// Has to run before the real call, since after an unlink or a rename the old name no longer leads
// to the inode. It does no work unless a record is kept.
static void BeforeAt(int aDirFd, const char* aPath, struct TBefore* aBefore) {
  aBefore->exists = 0;
  aBefore->path[0] = 0;
  if (!Recording() || aPath == NULL)
    return;
  PathAt(aDirFd, aPath, aBefore->path, sizeof aBefore->path);
  // lstat, because rename and unlink act on a symbolic link itself and not on the file it points
  // to.
  aBefore->exists = lstat(aBefore->path, &aBefore->info) == 0;
}

// Tells from the descriptor and the state before the call whether the open made a file, emptied
// one or did neither; in the last case nothing is recorded.
static void RecordOpen(int aFd, int aFlags, const struct TBefore* aBefore) {
  if (!Recording() || aFd < 0)
    return;
  struct stat info;
  char name[PATH_MAX];
  if (!FdBelowRoot(aFd, &info, name, sizeof name) || !S_ISREG(info.st_mode))
    return;
  const unsigned long long inode = (unsigned long long)info.st_ino;
  // Read back from the file, so the umask is already applied: 0666 asked for under a umask of 022
  // is recorded as 0644.
  const long long mode = (long long)(info.st_mode & 07777);
  // On Linux O_TMPFILE contains the bit of O_DIRECTORY, so all its bits are compared; testing for
  // any of them would also match a plain open of a folder.
  if ((aFlags & O_TMPFILE) == O_TMPFILE) {
    Record(rTmpfile, inode, 0, mode, name, NULL, NULL, 0, 0);
    return;
  }
  // O_CREAT alone does not show that a file was made, as it opens an existing one just as well.
  // The file is new if nothing stood at the path before, or something with another inode.
  const int created =
      (aFlags & O_CREAT) != 0 && (!aBefore->exists || aBefore->info.st_ino != info.st_ino);
  // A new file is empty anyway, so one record is enough for it. An existing file opened for
  // writing with O_TRUNC loses its content without any truncate call, so that is recorded as a
  // truncate to length 0.
  if (created)
    Record(rCreate, inode, 0, mode, NameBelowRoot(aBefore->path), NULL, NULL, 0, 0);
  else if ((aFlags & O_TRUNC) != 0 && (aFlags & O_ACCMODE) != O_RDONLY)
    Record(rTruncate, inode, 0, 0, name, NULL, NULL, 0, 0);
}

// A step on one name: unlink, rmdir, mkdir; after it succeeded.
static void RecordName(enum TRecordKind aKind, const struct TBefore* aBefore) {
  if (!Recording())
    return;
  const char* name = NameBelowRoot(aBefore->path);
  if (name == NULL)
    return;
  // For unlink and rmdir the inode can only come from before the call. For mkdir nothing was there
  // before, so it is read now.
  unsigned long long inode = aBefore->exists ? (unsigned long long)aBefore->info.st_ino : 0;
  struct stat info;
  if (aKind == rMkdir && lstat(aBefore->path, &info) == 0)
    inode = (unsigned long long)info.st_ino;
  Record(aKind, inode, aKind != rUnlink, 0, name, NULL, NULL, 0, 0);
}

// A rename or a link from aFrom to aTo; after it succeeded.
static void RecordPair(enum TRecordKind aKind, const struct TBefore* aFrom, int aToFd,
                       const char* aTo) {
  if (!Recording())
    return;
  char to[PATH_MAX];
  PathAt(aToFd, aTo, to, sizeof to);
  const char* from = NameBelowRoot(aFrom->path);
  const char* target = NameBelowRoot(to);
  struct stat info;
  // To a replay that knows only the root, a rename out of it is a removal: "/game/a" moved to
  // "/tmp/a" is recorded as the unlink of "a". A link made outside changes nothing below the root
  // and leaves no record.
  if (target == NULL || lstat(to, &info) != 0) {
    // Moved out from below the root: gone from there.
    if (aKind == rRename && from != NULL && aFrom->exists)
      Record(S_ISDIR(aFrom->info.st_mode) ? rRmdir : rUnlink,
             (unsigned long long)aFrom->info.st_ino, S_ISDIR(aFrom->info.st_mode), 0, from, NULL,
             NULL, 0, 0);
    return;
  }
  // A link from an unnamed file (O_TMPFILE) or from outside names no source.
  Record(aKind, (unsigned long long)info.st_ino, S_ISDIR(info.st_mode), 0,
         aKind == rRename ? from : NULL, target, NULL, 0, 0);
}

static void RecordPathChmod(const char* aPath) {
  if (!Recording() || NameBelowRoot(aPath) == NULL)
    return;
  struct stat info;
  // stat follows symbolic links as chmod does, so the inode and mode are those of the file that
  // was really changed.
  if (stat(aPath, &info) == 0 && S_ISREG(info.st_mode))
    Record(rChmod, (unsigned long long)info.st_ino, 0, (long long)(info.st_mode & 07777),
           NameBelowRoot(aPath), NULL, NULL, 0, 0);
}

// ---- Interposed functions ----

static int CreatesFile(int aFlags) {
  return (aFlags & O_CREAT) != 0 || (aFlags & O_TMPFILE) == O_TMPFILE;
}

// Callers pass a mode only with flags that can create a file. Reading the argument without one
// would be undefined, so 0 stands in for it.
static mode_t ModeArgument(int aFlags, va_list aArgs) {
  return CreatesFile(aFlags) ? (mode_t)va_arg(aArgs, int) : 0;
}

// The order matters: the fault comes first so that a failed open leaves no trace on disk, then the
// look at the path, the real call and the record. An open counts when its flags allow creating,
// even if the file already exists; the macro ends with the wrapper's return.
#define OPEN_BODY(call, dirFd)                                                                     \
  va_list args;                                                                                    \
  va_start(args, aFlags);                                                                          \
  const mode_t mode = ModeArgument(aFlags, args);                                                  \
  va_end(args);                                                                                    \
  if (CreatesFile(aFlags) && PathStepFails(kCreate, dirFd, aPath))                                 \
    FAIL_WITH(-1);                                                                                 \
  struct TBefore before;                                                                           \
  BeforeAt(dirFd, aPath, &before);                                                                 \
  const int fd = call;                                                                             \
  RecordOpen(fd, aFlags, &before);                                                                 \
  return fd

FI_EXPORT int open(const char* aPath, int aFlags, ...) {
  OPEN_BODY(REAL_OF(open)(aPath, aFlags, mode), AT_FDCWD);
}

// Programs built for large files call the 64 names, so both forms are wrapped; missing one would
// let its steps pass unseen.
FI_EXPORT int open64(const char* aPath, int aFlags, ...) {
  OPEN_BODY(REAL_OF(open64)(aPath, aFlags, mode), AT_FDCWD);
}

FI_EXPORT int openat(int aDirFd, const char* aPath, int aFlags, ...) {
  OPEN_BODY(REAL_OF(openat)(aDirFd, aPath, aFlags, mode), aDirFd);
}

FI_EXPORT int openat64(int aDirFd, const char* aPath, int aFlags, ...) {
  OPEN_BODY(REAL_OF(openat64)(aDirFd, aPath, aFlags, mode), aDirFd);
}

FI_EXPORT int creat(const char* aPath, mode_t aMode) {
  if (PathStepFails(kCreate, AT_FDCWD, aPath))
    FAIL_WITH(-1);
  struct TBefore before;
  BeforeAt(AT_FDCWD, aPath, &before);
  const int fd = REAL_OF(creat)(aPath, aMode);
  // creat is open with exactly these flags, so RecordOpen treats it alike: a new file becomes a
  // create, an existing one a truncate to 0.
  RecordOpen(fd, O_CREAT | O_WRONLY | O_TRUNC, &before);
  return fd;
}

FI_EXPORT int creat64(const char* aPath, mode_t aMode) {
  if (PathStepFails(kCreate, AT_FDCWD, aPath))
    FAIL_WITH(-1);
  struct TBefore before;
  BeforeAt(AT_FDCWD, aPath, &before);
  const int fd = REAL_OF(creat64)(aPath, aMode);
  RecordOpen(fd, O_CREAT | O_WRONLY | O_TRUNC, &before);
  return fd;
}

FI_EXPORT ssize_t write(int aFd, const void* aData, size_t aSize) {
  if (FdStepFails(kWrite, aFd))
    FAIL_WITH(-1);
  const ssize_t done = REAL_OF(write)(aFd, aData, aSize);
  // iov_base is not const, hence the cast; the data is only read from.
  const struct iovec part = {(void*)aData, aSize};
  RecordWrite(aFd, done, &part, 1, -1);
  return done;
}

FI_EXPORT ssize_t pwrite(int aFd, const void* aData, size_t aSize, off_t aOffset) {
  if (FdStepFails(kWrite, aFd))
    FAIL_WITH(-1);
  const ssize_t done = REAL_OF(pwrite)(aFd, aData, aSize, aOffset);
  const struct iovec part = {(void*)aData, aSize};
  // The offset is passed on, since pwrite does not move the descriptor's position and it could not
  // be worked out afterwards.
  RecordWrite(aFd, done, &part, 1, aOffset);
  return done;
}

FI_EXPORT ssize_t pwrite64(int aFd, const void* aData, size_t aSize, off_t aOffset) {
  if (FdStepFails(kWrite, aFd))
    FAIL_WITH(-1);
  const ssize_t done = REAL_OF(pwrite64)(aFd, aData, aSize, aOffset);
  const struct iovec part = {(void*)aData, aSize};
  RecordWrite(aFd, done, &part, 1, aOffset);
  return done;
}

// One step and one record, however many parts the call gathers.
FI_EXPORT ssize_t writev(int aFd, const struct iovec* aParts, int aCount) {
  if (FdStepFails(kWrite, aFd))
    FAIL_WITH(-1);
  const ssize_t done = REAL_OF(writev)(aFd, aParts, aCount);
  RecordWrite(aFd, done, aParts, aCount, -1);
  return done;
}

FI_EXPORT ssize_t pwritev(int aFd, const struct iovec* aParts, int aCount, off_t aOffset) {
  if (FdStepFails(kWrite, aFd))
    FAIL_WITH(-1);
  const ssize_t done = REAL_OF(pwritev)(aFd, aParts, aCount, aOffset);
  RecordWrite(aFd, done, aParts, aCount, aOffset);
  return done;
}

FI_EXPORT int ftruncate(int aFd, off_t aLength) {
  if (FdStepFails(kTruncate, aFd))
    FAIL_WITH(-1);
  const int result = REAL_OF(ftruncate)(aFd, aLength);
  // A call that failed changed nothing, so only a success is recorded.
  if (result == 0 && Recording())
    RecordFd(rTruncate, aFd, (long long)aLength, NULL, 0, 0);
  return result;
}

FI_EXPORT int ftruncate64(int aFd, off_t aLength) {
  if (FdStepFails(kTruncate, aFd))
    FAIL_WITH(-1);
  const int result = REAL_OF(ftruncate64)(aFd, aLength);
  if (result == 0 && Recording())
    RecordFd(rTruncate, aFd, (long long)aLength, NULL, 0, 0);
  return result;
}

// There is no descriptor to ask here, so the path is made absolute and the inode found with stat,
// which follows links as truncate does.
FI_EXPORT int truncate(const char* aPath, off_t aLength) {
  if (PathStepFails(kTruncate, AT_FDCWD, aPath))
    FAIL_WITH(-1);
  const int result = REAL_OF(truncate)(aPath, aLength);
  if (result == 0 && Recording()) {
    char path[PATH_MAX];
    PathAt(AT_FDCWD, aPath, path, sizeof path);
    struct stat info;
    if (NameBelowRoot(path) != NULL && stat(path, &info) == 0 && S_ISREG(info.st_mode))
      Record(rTruncate, (unsigned long long)info.st_ino, 0, (long long)aLength, NameBelowRoot(path),
             NULL, NULL, 0, 0);
  }
  return result;
}

FI_EXPORT int fchmod(int aFd, mode_t aMode) {
  if (FdStepFails(kChmod, aFd))
    FAIL_WITH(-1);
  const int result = REAL_OF(fchmod)(aFd, aMode);
  // Masked to the permission bits and the set-id and sticky bits, the same range RecordPathChmod
  // keeps.
  if (result == 0 && Recording())
    RecordFd(rChmod, aFd, (long long)(aMode & 07777), NULL, 0, 0);
  return result;
}

FI_EXPORT int chmod(const char* aPath, mode_t aMode) {
  if (PathStepFails(kChmod, AT_FDCWD, aPath))
    FAIL_WITH(-1);
  const int result = REAL_OF(chmod)(aPath, aMode);
  if (result == 0 && Recording()) {
    char path[PATH_MAX];
    PathAt(AT_FDCWD, aPath, path, sizeof path);
    RecordPathChmod(path);
  }
  return result;
}

FI_EXPORT int fchmodat(int aDirFd, const char* aPath, mode_t aMode, int aFlags) {
  if (PathStepFails(kChmod, aDirFd, aPath))
    FAIL_WITH(-1);
  const int result = REAL_OF(fchmodat)(aDirFd, aPath, aMode, aFlags);
  if (result == 0 && Recording()) {
    char path[PATH_MAX];
    PathAt(aDirFd, aPath, path, sizeof path);
    RecordPathChmod(path);
  }
  return result;
}

// The fault check sees regular files only, so a sync of a folder is recorded but neither counted
// nor made to fail.
FI_EXPORT int fsync(int aFd) {
  if (FdStepFails(kFsync, aFd))
    FAIL_WITH(-1);
  const int result = REAL_OF(fsync)(aFd);
  if (result == 0 && Recording())
    RecordFd(rFsync, aFd, 0, NULL, 0, 0);
  return result;
}

FI_EXPORT int fdatasync(int aFd) {
  if (FdStepFails(kFsync, aFd))
    FAIL_WITH(-1);
  const int result = REAL_OF(fdatasync)(aFd);
  if (result == 0 && Recording())
    RecordFd(rFdatasync, aFd, 0, NULL, 0, 0);
  return result;
}

FI_EXPORT int syncfs(int aFd) {
  const int result = REAL_OF(syncfs)(aFd);
  if (result == 0 && Recording())
    RecordFd(rSyncfs, aFd, 0, NULL, 0, 0);
  return result;
}

// The start of the range becomes the record's number; its size and flags are not recorded.
FI_EXPORT int sync_file_range(int aFd, off64_t aOffset, off64_t aSize, unsigned int aFlags) {
  const int result = REAL_OF(sync_file_range)(aFd, aOffset, aSize, aFlags);
  if (result == 0 && Recording())
    RecordFd(rRangeSync, aFd, (long long)aOffset, NULL, 0, 0);
  return result;
}

// ---- The file system's kind ----

#define FUSE_MAGIC 0x65735546

// Needs ready and FI_FAKE_FUSE=1, but neither FI_OPS nor a record file. Descriptors of files and
// of folders below the root both qualify.
static int FdFakesFuse(int aFd) {
  if (!gState.ready || !gState.fakeFuse)
    return 0;
  struct stat info;
  char name[PATH_MAX];
  return FdBelowRoot(aFd, &info, name, sizeof name);
}

static int PathFakesFuse(const char* aPath) {
  if (!gState.ready || !gState.fakeFuse || aPath == NULL)
    return 0;
  char path[PATH_MAX];
  PathAt(AT_FDCWD, aPath, path, sizeof path);
  return BelowRoot(path);
}

// The real call runs first, so the sizes and counts are true and only the type is replaced. A
// failure is handed back unchanged.
FI_EXPORT int fstatfs(int aFd, struct statfs* aInfo) {
  const int result = REAL_OF(fstatfs)(aFd, aInfo);
  if (result == 0 && FdFakesFuse(aFd))
    aInfo->f_type = FUSE_MAGIC;
  return result;
}

FI_EXPORT int statfs(const char* aPath, struct statfs* aInfo) {
  const int result = REAL_OF(statfs)(aPath, aInfo);
  if (result == 0 && PathFakesFuse(aPath))
    aInfo->f_type = FUSE_MAGIC;
  return result;
}

FI_EXPORT int fstatfs64(int aFd, struct statfs64* aInfo) {
  const int result = REAL_OF(fstatfs64)(aFd, aInfo);
  if (result == 0 && FdFakesFuse(aFd))
    aInfo->f_type = FUSE_MAGIC;
  return result;
}

FI_EXPORT int statfs64(const char* aPath, struct statfs64* aInfo) {
  const int result = REAL_OF(statfs64)(aPath, aInfo);
  if (result == 0 && PathFakesFuse(aPath))
    aInfo->f_type = FUSE_MAGIC;
  return result;
}

// ---- Names ----

FI_EXPORT int rename(const char* aFrom, const char* aTo) {
  if (PairStepFails(kRename, AT_FDCWD, aFrom, AT_FDCWD, aTo))
    FAIL_WITH(-1);
  struct TBefore from;
  // Taken now because the source name is gone after the call, and RecordPair needs to know whether
  // a file or a folder stood there if it moves out of the root.
  BeforeAt(AT_FDCWD, aFrom, &from);
  const int result = REAL_OF(rename)(aFrom, aTo);
  if (result == 0)
    RecordPair(rRename, &from, AT_FDCWD, aTo);
  return result;
}

FI_EXPORT int renameat(int aFromFd, const char* aFrom, int aToFd, const char* aTo) {
  if (PairStepFails(kRename, aFromFd, aFrom, aToFd, aTo))
    FAIL_WITH(-1);
  struct TBefore from;
  BeforeAt(aFromFd, aFrom, &from);
  const int result = REAL_OF(renameat)(aFromFd, aFrom, aToFd, aTo);
  if (result == 0)
    RecordPair(rRename, &from, aToFd, aTo);
  return result;
}

FI_EXPORT int renameat2(int aFromFd, const char* aFrom, int aToFd, const char* aTo,
                        unsigned aFlags) {
  if (PairStepFails(kRename, aFromFd, aFrom, aToFd, aTo))
    FAIL_WITH(-1);
  struct TBefore from;
  BeforeAt(aFromFd, aFrom, &from);
  const int result = REAL_OF(renameat2)(aFromFd, aFrom, aToFd, aTo, aFlags);
  if (result == 0)
    RecordPair(rRename, &from, aToFd, aTo);
  return result;
}

FI_EXPORT int link(const char* aFrom, const char* aTo) {
  if (PairStepFails(kLink, AT_FDCWD, aFrom, AT_FDCWD, aTo))
    FAIL_WITH(-1);
  struct TBefore from;
  BeforeAt(AT_FDCWD, aFrom, &from);
  const int result = REAL_OF(link)(aFrom, aTo);
  if (result == 0)
    RecordPair(rLink, &from, AT_FDCWD, aTo);
  return result;
}

// This is also how a file opened with O_TMPFILE gets its name. The record carries the inode of the
// new name, which is the one in the earlier tmpfile record, so a replay can join the two.
FI_EXPORT int linkat(int aFromFd, const char* aFrom, int aToFd, const char* aTo, int aFlags) {
  if (PairStepFails(kLink, aFromFd, aFrom, aToFd, aTo))
    FAIL_WITH(-1);
  struct TBefore from;
  BeforeAt(aFromFd, aFrom, &from);
  const int result = REAL_OF(linkat)(aFromFd, aFrom, aToFd, aTo, aFlags);
  if (result == 0)
    RecordPair(rLink, &from, aToFd, aTo);
  return result;
}

FI_EXPORT int unlink(const char* aPath) {
  if (PathStepFails(kUnlink, AT_FDCWD, aPath))
    FAIL_WITH(-1);
  struct TBefore before;
  BeforeAt(AT_FDCWD, aPath, &before);
  const int result = REAL_OF(unlink)(aPath);
  if (result == 0)
    RecordName(rUnlink, &before);
  return result;
}

FI_EXPORT int unlinkat(int aDirFd, const char* aPath, int aFlags) {
  // One call does the work of two: with AT_REMOVEDIR it is counted and recorded as rmdir,
  // otherwise as unlink, so FI_OPS can select them separately.
  const int folder = (aFlags & AT_REMOVEDIR) != 0;
  if (PathStepFails(folder ? kRmdir : kUnlink, aDirFd, aPath))
    FAIL_WITH(-1);
  struct TBefore before;
  BeforeAt(aDirFd, aPath, &before);
  const int result = REAL_OF(unlinkat)(aDirFd, aPath, aFlags);
  if (result == 0)
    RecordName(folder ? rRmdir : rUnlink, &before);
  return result;
}

FI_EXPORT int mkdir(const char* aPath, mode_t aMode) {
  if (PathStepFails(kMkdir, AT_FDCWD, aPath))
    FAIL_WITH(-1);
  // Normally finds nothing at the path, but its absolute form is kept here, and RecordName uses
  // that to find the new folder's inode.
  struct TBefore before;
  BeforeAt(AT_FDCWD, aPath, &before);
  const int result = REAL_OF(mkdir)(aPath, aMode);
  if (result == 0)
    RecordName(rMkdir, &before);
  return result;
}

FI_EXPORT int mkdirat(int aDirFd, const char* aPath, mode_t aMode) {
  if (PathStepFails(kMkdir, aDirFd, aPath))
    FAIL_WITH(-1);
  struct TBefore before;
  BeforeAt(aDirFd, aPath, &before);
  const int result = REAL_OF(mkdirat)(aDirFd, aPath, aMode);
  if (result == 0)
    RecordName(rMkdir, &before);
  return result;
}

FI_EXPORT int rmdir(const char* aPath) {
  if (PathStepFails(kRmdir, AT_FDCWD, aPath))
    FAIL_WITH(-1);
  struct TBefore before;
  BeforeAt(AT_FDCWD, aPath, &before);
  const int result = REAL_OF(rmdir)(aPath);
  if (result == 0)
    RecordName(rRmdir, &before);
  return result;
}
