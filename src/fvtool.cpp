// The publishers' command-line tool: the patch maker, a release folder laid
// out for a web server with its content store, and single diffs, all without
// a window.
#include "VX_Error.h"
#include "VX_GameVersion.h"
#include "VX_Install.h"
#include "VX_Launcher.h"
#include "VX_Log.h"
#include "VX_Patchmaker.h"
#include "VX_Publish.h"
#include "VX_Release.h"
#include "VX_ReleaseStatus.h"
#include "VX_Repairer.h"
#include "VX_Utils.h"
#include "VX_WorkArea.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QStringList>
#include <QUrl>

#include <cstdio>
#include <exception>
#include <functional>
#include <optional>
#include <string_view>

namespace {

// These numbers are promised in the help texts, so they change together. UsageFail alone gives
// kExitUsage, before a log is opened. kExitFailed also stands for findings, not just errors: a
// game that verify leaves damaged, or a release that status finds due.
constexpr int kExitDone = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// Written by hand, as are the rows of kCommands: nothing derives either from the options
// RequestParse accepts, so a new option has to be added in all three places. HelpShow converts the
// text as Latin-1, so it has to stay within that character set.
const char* const kMainHelp =
    "Usage: fvtool <command> [arguments]\n"
    "       fvtool <command> --help\n"
    "\n"
    "The Fernvale publisher's tool: makes patches, lays a release folder and the\n"
    "content store of its full builds out for a web server, and makes or applies\n"
    "single binary diffs.\n"
    "\n"
    "Commands:\n"
    "  make <new build .7z>      make the patch from the next older build beside it\n"
    "          [--from rN] [--summary] [--dry-run]\n"
    "  publish <release folder> --base-url URL [--out FOLDER]\n"
    "          [--sign-key FILE [--valid-days N] [--expect-key FILE]]\n"
    "          [--dry-run] [--unsigned] [--replace]\n"
    "                            check a release's archives and write them with the\n"
    "                            file list, the content store of its full builds\n"
    "                            (and a signed release), ready for a static web\n"
    "                            server\n"
    "  status <published folder> [--expires-within N]\n"
    "                            show the signed release's expiry and what it offers\n"
    "                            each branch; fail when it expires within N days\n"
    "  withdraw <release folder> <archive name>\n"
    "                            take a patch out of the next publish, and say whom\n"
    "                            that strands\n"
    "  prune <published folder>  remove the store's chunks that no manifest names\n"
    "  verify <game folder> [--repair] [--server URL]\n"
    "                            check an installed game against its build in the\n"
    "                            server's content store, and repair it\n"
    "  install <folder> [--version rN] [--server URL]\n"
    "                            install the newest build (or rN) from the server's\n"
    "                            content store into an empty folder\n"
    "  keygen <secret key file> <public key file>\n"
    "                            make a key pair for signing releases\n"
    "  diff <old> <new> <diff>   make a binary diff that turns <old> into <new>\n"
    "  patch <old> <new> <diff>  apply <diff> to <old>, writing <new>\n"
    "\n"
#ifdef Q_OS_WIN
    "The diff library (hdiffz.dll) is the one beside fvtool. Every command\n"
#else
    "The diff library (libhdiffz.so) is the one beside fvtool. Every command\n"
#endif
    "writes its log to logs/Launcher_<date>.log beside fvtool as well.\n"
    "Exit codes: 0 done, 1 failed (the error on standard error), 2 bad usage.\n";

// One row of the command table. RequestParse finds the row by Name and uses the rest to check the
// arguments and to word usage errors.
struct TCommand {
  const char* Name;
  const char* Synopsis; // after "fvtool "
  // The exact number of arguments besides options; RequestParse refuses fewer as well as more, so
  // a command cannot have an optional one.
  int Positionals;
  // Besides admitting the publishing options, it turns on the checks after the option loop, where
  // a missing --base-url is a usage error.
  bool Publish; // takes --base-url and --out
  const char* Help;
};

// A new command needs a row here and a branch in Run: a name without a branch falls through to
// DirectRun, which reads three arguments. The table lives as long as the process, so TRequest can
// keep a pointer into it.
const TCommand kCommands[] = {
    {"make", "make <new build .7z>", 1, false,
     "Makes \"Fernvale Alpha r<old>-r<new>.zip\" beside the new build, from the\n"
     "newest older full build \"Fernvale Alpha r<old>.7z\" of the same branch in the\n"
     "same folder: both are unpacked with 7-Zip, compared, and every changed file\n"
     "gets a tested binary diff; the patch holds the added files, the diffs, the\n"
     "\"script\" and the \"version\" file.\n"
     "\n"
     "Refused before a patch is made, leaving the folder as it was: a build whose\n"
     "\"version\" file names another version than its archive's name (or that has\n"
     "none while the other build has one), an old build of another branch (\"wip\"\n"
     "in the name) or not older than the new one, and builds that hold the same\n"
     "files (a patch that would change nothing).\n"
     "\n"
     "Options:\n"
     "  --from rN   make the patch from the full build of revision N (of the new\n"
     "              build's branch) instead of the newest older one: a direct\n"
     "              patch that skips the builds between them\n"
     "  --summary   end with a summary: the added, patched and deleted files and\n"
     "              folders, the patch's size against the new full build, and the\n"
     "              ten largest items\n"
     "  --dry-run   do all of it and print the summary, but write no patch: the\n"
     "              release folder is left as it was\n"
     "\n"
     "The log goes to standard output as it happens. The run ends with \"Done!\" and\n"
     "exit code 0, or with the error on standard error and exit code 1.\n"},
    {"publish", "publish <release folder> --base-url URL [--out FOLDER]", 1, true,
     "Checks every \"Fernvale Alpha <version>.zip\" and \".7z\" directly in the release\n"
     "folder and writes what a static web server serves as it is:\n"
     "  FOLDER/<archive name>                                  each archive\n"
     "  FOLDER/index.php/apps/reruvudevize/api/1.0/fv_files    the file list, a JSON\n"
     "                                                         array of name, size, url\n"
     "  FOLDER/index.php/apps/reruvudevize/api/1.0/store/      the content store:\n"
     "    manifests/<version>.manifest                         each full build's files\n"
     "                                                         and their chunks\n"
     "    chunks/<ab>/<sha-256>.zst                            each chunk once, packed\n"
     "                                                         with zstd, named by the\n"
     "                                                         SHA-256 of its bytes\n"
     "An archive's name must be the one its version gives (as the maker names it).\n"
     "A patch must be a zip that opens, its \"version\" member must match its name,\n"
     "its script must parse and name nothing outside the game folder, and every\n"
     "member the script takes must be there and read back whole. A broken archive\n"
     "stops the run before anything is written, naming the archive and why.\n"
     "\n"
     "Each full build (.7z) whose manifest the store lacks is unpacked with 7-Zip\n"
     "into a temporary folder beside FOLDER (removed afterwards), checked as the\n"
     "maker checks a build (no links, no names a patch cannot carry; its \"version\"\n"
     "file, where it has one, must match its name), cut into chunks, and its new\n"
     "chunks written, then its manifest: one line per build says how many chunks\n"
     "were new. A build whose manifest is in the store is not unpacked again, so\n"
     "publishing again adds and changes nothing there; to store a build anew\n"
     "under the same version, remove its manifest first. A build that cannot be\n"
     "unpacked or checked stops the run before its chunks are written.\n"
     "\n"
     "Options:\n"
     "  --base-url URL  where FOLDER will be served from (http or https); each\n"
     "                  archive's url is URL/<archive name>, percent-encoded\n"
     "  --out FOLDER    the folder to write; default: <release folder>/public\n"
     "  --sign-key FILE sign the release with this secret key (from \"fvtool keygen\",\n"
     "                  readable by its owner only): writes beside the list\n"
     "                    fv_release.signed  the signature's line, then the document\n"
     "                    fv_release         the release document: a version number\n"
     "                                       above the folder's previous one, the\n"
     "                                       signing and expiry times, every archive\n"
     "                                       of the list by name, size and SHA-256,\n"
     "                                       per branch the newest build with the\n"
     "                                       archives that reach it, and every\n"
     "                                       manifest of the store by name, size and\n"
     "                                       SHA-256 (JSON)\n"
     "                    fv_release.sig     its Ed25519 signature, one line of base64\n"
     "                  A launcher built with the public key plans from the document\n"
     "                  and applies nothing else.\n"
     "  --valid-days N  how long the signed release stays valid (default 30);\n"
     "                  publish again before then, or launchers refuse to update\n"
     "  --expect-key FILE  refuse to sign unless the secret key is the one of this\n"
     "                  public key file (as keygen writes it)\n"
     "  --dry-run       check everything and print what the run would copy, replace,\n"
     "                  leave out of the list, store and sign, and every warning;\n"
     "                  nothing is written, not even FOLDER or its lock. Full builds\n"
     "                  are not unpacked: the store lines say which would be added\n"
     "  --unsigned      publish without --sign-key into a FOLDER that holds a signed\n"
     "                  release: the list is written, the signed release stays as it\n"
     "                  is, and launchers built with release keys keep planning from\n"
     "                  it (they do not see this run's archives)\n"
     "  --replace       overwrite an archive of FOLDER that holds other bytes than the\n"
     "                  release folder's archive of that name\n"
     "\n"
     "Refused before anything is written (exit code 1), unless the flag named says it\n"
     "is meant: a publish without --sign-key into a FOLDER that holds a signed\n"
     "release (--unsigned), an archive of FOLDER of the same name but other bytes\n"
     "(--replace), and a secret key that is not the one of --expect-key (no flag:\n"
     "give the right key). Warned of (\"Warning: ...\", and the run goes on): a build\n"
     "that no patch reaches from the build before it on its branch (the first\n"
     "build of a branch needs none), and a signed release valid for 7 days or less.\n"
     "\n"
     "The store's chunks and manifests are written first, then the archives are\n"
     "copied, then the list is written, then the signed files, each through a\n"
     "temporary file renamed over it: a player never sees a manifest naming a\n"
     "chunk that is not in place, a list naming an archive that is not, or a\n"
     "document naming a manifest that is not, and fv_release.signed holds the\n"
     "previous release or the new one whole. One publish at a time: the run locks\n"
     "FOLDER (FOLDER/.fvtool-publish.lock), and a second one fails at once.\n"
     "Archives of earlier runs stay in FOLDER (a player may be fetching one), and\n"
     "so do the store's manifests and chunks; the list and the release name this\n"
     "run's archives only. \"fvtool prune\" removes chunks no manifest names.\n"},
    {"prune", "prune <published folder>", 1, false,
     "Removes from the content store of a folder that \"fvtool publish\" wrote\n"
     "(FOLDER/index.php/apps/reruvudevize/api/1.0/store/) every chunk that none of\n"
     "the store's manifests names, and the temporary files of writes that were cut\n"
     "short; manifests and every chunk one of them names stay. After a build's\n"
     "manifest has been removed, its chunks that no other build shares go.\n"
     "\n"
     "Every manifest is read first: when one cannot be read, nothing is removed\n"
     "and the run fails. It takes the publish lock (FOLDER/.fvtool-publish.lock):\n"
     "while a publish writes FOLDER, it fails at once. It prints how many chunks\n"
     "it removed and their size.\n"},
    {"status", "status <published folder> [--expires-within N]", 1, false,
     "Shows what a folder that \"fvtool publish\" wrote offers: the signed release's\n"
     "version, signing and expiry times and the days left, then per branch the\n"
     "newest build, its full build, and from each revision that patches lead from\n"
     "the way there of the smallest total size (as the launcher takes it), from\n"
     "the signed release's targets. The signature is not checked: this is the\n"
     "publisher's own folder.\n"
     "\n"
     "For monitoring: the exit code is 1, with the reason on standard error, when\n"
     "the signed release expires within N days (default 7) or has expired: publish\n"
     "again (the same archives will do). An unsigned folder is said to be\n"
     "unsigned, what its file list offers is shown, and the exit code is 0. A folder\n"
     "with no file list is no published folder: exit code 1.\n"
     "\n"
     "Options:\n"
     "  --expires-within N  the days of validity left below which the release is\n"
     "                      due (0 to 3650; default 7)\n"},
    {"withdraw", "withdraw <release folder> <archive name>", 2, false,
     "Takes a patch out of the next publish: moves \"<archive name>\" from the\n"
     "release folder into its folder \"withdrawn\" (publish reads only archives\n"
     "directly in the release folder). It says which players it strands (those at a\n"
     "revision whose only way to the newest build went through it, who are told to\n"
     "download the full build) and which take another way, and which. To take it\n"
     "back, move it back.\n"
     "\n"
     "The copy an earlier publish put in its out folder stays there (a player may be\n"
     "fetching it), but the file list and the signed release of the next publish no\n"
     "longer name it, so launchers no longer plan through it. Refused, moving\n"
     "nothing: an archive that is not in the release folder, a full build (.7z),\n"
     "and a name withdrawn before.\n"},
    {"verify", "verify <game folder> [--repair] [--server URL]", 1, false,
     "Checks an installed game against the description of its build in the\n"
     "update server's content store: every file's size and content. The log names\n"
     "each file that is missing or changed, and each entry that stands where the\n"
     "build has a file or folder; the player's own files are left alone.\n"
     "\n"
     "Options:\n"
     "  --repair        rebuild what is missing or changed: parts still intact in\n"
     "                  the game folder are copied from there, only the others are\n"
     "                  downloaded and checked; the files are committed as an update\n"
     "                  is, so an interruption leaves the old file or the repaired one\n"
     "  --server URL    the update server's API address (default: this build's)\n"
     "\n"
     "A build with release keys takes the description only as the signed release\n"
     "lists it. Exit codes: 0 intact or repaired, 1 damaged or failed, 2 bad usage.\n"},
    {"install", "install <folder> [--version rN] [--server URL]", 1, false,
     "Installs a build from the update server's content store into a folder that\n"
     "holds no game, as the launcher does when it is started in an empty folder:\n"
     "the folder is made if missing; the build's chunks are downloaded into\n"
     "<folder>/.updater/, checked, and its files are committed together, the\n"
     "\"version\" file last. A run cut short and started again downloads nothing\n"
     "it holds already. A folder that holds anything but the launcher's own files\n"
     "is refused, naming what is there.\n"
     "\n"
     "Options:\n"
     "  --version rN    the build of revision N (of the stable branch) instead of\n"
     "                  the newest\n"
     "  --server URL    the update server's API address (default: this build's)\n"
     "\n"
     "A build with release keys takes only a build the signed release lists.\n"
     "Exit codes: 0 installed, 1 failed, 2 bad usage.\n"},
    {"keygen", "keygen <secret key file> <public key file>", 2, false,
     "Makes an Ed25519 key pair for signing releases. The secret key file gets\n"
     "the 32-byte key, readable by its owner only (mode 0600); keep it offline,\n"
     "on the machine that signs. The public key file gets one line of base64,\n"
     "which the launcher's build setting VX_RELEASE_KEYS takes. Neither file may\n"
     "exist: a key file is never overwritten.\n"},
    {"diff", "diff <old> <new> <diff>", 3, false,
     "Makes a binary diff that turns <old> into <new>, tests it by applying it, and\n"
     "writes it to <diff>.\n"},
    {"patch", "patch <old> <new> <diff>", 3, false,
     "Applies <diff> to <old> and writes the result to <new> (the arguments in the\n"
     "same order as \"diff\"). The size of <old> and the size of the result must be\n"
     "the ones the diff's header names; otherwise nothing is written.\n"
     "\n"
     "A bare diff carries no checksum of the old file: an unrelated old file of the\n"
     "right size gives a wrong <new> without an error. The patches \"make\" builds\n"
     "are guarded: their script holds the MD5 digests of every old and new file,\n"
     "which the launcher checks before and after applying each diff.\n"},
};

// What a command line asks for.
struct TRequest {
  // Null only while RequestParse is at work: an unknown or absent command ends the process there,
  // so Run uses it without a test.
  const TCommand* Command = nullptr;
  // As many as Command->Positionals says once parsed; Run then makes them absolute paths,
  // including the archive name that withdraw takes.
  QStringList Positionals;
  // Kept as text and parsed twice with the same strict mode, once for the check in RequestParse
  // and once in PublishRun, so that what was checked is what is used.
  QString BaseUrl;
  // Empty when not given; PublishRun then takes the folder "public" inside the release folder.
  QString Out;
  // Empty means an unsigned publish: PublishRun then hands over no signing settings at all.
  QString SignKey;
  // Text, so that empty can mean "not given", which leaves the default of TVXReleaseSigning in
  // force. RequestParse has checked the range, and PublishRun converts it without testing again.
  QString ValidDays;
  // Ends with "/" when given; empty when the launcher is to use its own default address.
  QString Server;
  // Text for the same reason as ValidDays: 0 is a valid number of days here, so it could not stand
  // for "not given".
  QString ExpiresWithin;
  bool Repair = false;
  int32_t Install = 0; // the build an install takes; 0: the newest
  // Its flags are set straight from the option loop; From is filled after it, when the text of
  // --from has proved to be a revision.
  TVXPatchmakerOptions Make;
  // Its flags and ExpectKeyFile are set straight from the option loop; Run makes the key file's
  // path absolute later.
  TVXPublishOptions Publish;
};

// Converts to the local 8-bit encoding for the console. The flush after each text lets a program
// reading through a pipe see progress as it happens, and keeps standard output and standard error
// in the order they were written.
void Print(std::FILE* aStream, const QString& aText) {
  std::fputs(aText.toLocal8Bit().constData(), aStream);
  std::fflush(aStream);
}

// Ends the process from wherever parsing stands, so callers need no return after it and may rely
// on the condition they tested. A null aCommand means that no command is known yet, and the hint
// then points to the general help.
[[noreturn]] void UsageFail(const TCommand* aCommand, const QString& aReason) {
  // The reason is filled in on its own and the usage lines are appended afterwards: an argument
  // the user typed with "%1" or "%2" in it is thus shown as typed and not taken for a placeholder.
  QString text = QStringLiteral("fvtool: %1\n").arg(aReason);
  if (aCommand != nullptr)
    text += QStringLiteral("Usage: fvtool %1\nRun \"fvtool %2 --help\" for details.\n")
                .arg(QLatin1String(aCommand->Synopsis), QLatin1String(aCommand->Name));
  else
    text += QStringLiteral("Run \"fvtool --help\" for the commands.\n");
  Print(stderr, text);
  std::exit(kExitUsage);
}

// Help that was asked for is a success: it goes to standard output with exit code 0, where
// UsageFail writes to standard error with 2. Null shows the list of commands.
[[noreturn]] void HelpShow(const TCommand* aCommand) {
  // Synopsis and help text go in through a single arg() call, which replaces both placeholders in
  // one pass; percent signs inside the help text are left alone.
  if (aCommand == nullptr)
    Print(stdout, QLatin1String(kMainHelp));
  else
    Print(stdout, QStringLiteral("Usage: fvtool %1\n\n%2")
                      .arg(QLatin1String(aCommand->Synopsis), QLatin1String(aCommand->Help)));
  std::exit(kExitDone);
}

// Whole-word match: "--help=x" is not help and ends as an unknown option.
bool IsHelp(const QString& aArgument) {
  return aArgument == QLatin1String("--help") || aArgument == QLatin1String("-h");
}

// Ends the process with help or a usage error where the command line asks for
// no work.
TRequest RequestParse(const QStringList& aArguments) {
  // The program's own name has been cut off by Run, so an empty list means that fvtool was started
  // bare.
  if (aArguments.isEmpty())
    UsageFail(nullptr, QStringLiteral("no command given"));
  // The command has to come first. In "--dry-run publish" the option is taken for the command's
  // name and refused as unknown.
  const QString name = aArguments.first();
  if (IsHelp(name) || name == QLatin1String("help"))
    HelpShow(nullptr);
  // Looped by reference because the address of the row is kept; a copy per turn would leave
  // Command pointing at a dead object. The names in the table differ, so at most one row matches.
  TRequest request;
  for (const TCommand& command : kCommands)
    if (name == QLatin1String(command.Name))
      request.Command = &command;
  if (request.Command == nullptr)
    UsageFail(nullptr, QStringLiteral("unknown command \"%1\"").arg(name));
  const TCommand* command = request.Command;

  // Raw texts of --from and --version. They are turned into revisions after the loop, once the
  // number of arguments has been found right.
  QString from;
  QString wantedText;
  bool optionsEnd = false;
  for (qsizetype i = 1; i < aArguments.size(); ++i) {
    const QString argument = aArguments.at(i);
    // A lone "-" counts as an argument, not an option. A file whose name starts with "-" can be
    // given after "--", as in "diff -- -old.bin new.bin out.diff".
    if (optionsEnd || !argument.startsWith(QLatin1Char('-')) || argument == QLatin1String("-")) {
      request.Positionals << argument;
      continue;
    }
    // Just the first "--" is swallowed: after it optionsEnd sends everything to the branch above,
    // a second "--" included.
    if (argument == QLatin1String("--")) {
      optionsEnd = true;
      continue;
    }
    // Acts at once, before the count of arguments and the required options are checked, so
    // "publish --help" works alone. An error further left on the line still comes first, and in
    // "--out --help" the word is the value of --out.
    if (IsHelp(argument))
      HelpShow(command);
    // Both "--name value" and "--name=value".
    const qsizetype equals = argument.indexOf(QLatin1Char('='));
    // Cut at the first "=" only, so that a value may hold more of them: "--out=a=b" gives option
    // "--out" and value "a=b".
    const QString option = equals < 0 ? argument : argument.left(equals);
    // Comparing through a string_view compares the characters; a bare == between the name and a
    // literal would compare two addresses.
    const bool verify = command->Name == std::string_view("verify");
    const bool install = command->Name == std::string_view("install");
    const bool make = command->Name == std::string_view("make");
    const bool status = command->Name == std::string_view("status");
    // Options that take no value.
    bool* flag = nullptr;
    // Flags are matched against the whole argument, not the part before "=": "--repair=yes" fits
    // no flag and is refused as an unknown option. The command is tested too, since "--dry-run" of
    // make and of publish set different fields.
    if (verify && argument == QLatin1String("--repair"))
      flag = &request.Repair;
    else if (make && argument == QLatin1String("--summary"))
      flag = &request.Make.Summary;
    else if (make && argument == QLatin1String("--dry-run"))
      flag = &request.Make.DryRun;
    else if (command->Publish && argument == QLatin1String("--dry-run"))
      flag = &request.Publish.DryRun;
    else if (command->Publish && argument == QLatin1String("--unsigned"))
      flag = &request.Publish.Unsigned;
    else if (command->Publish && argument == QLatin1String("--replace"))
      flag = &request.Publish.Replace;
    // Has to come before the value handling below, or a flag would swallow the argument after it.
    if (flag != nullptr) {
      *flag = true;
      continue;
    }
    // Where the option's value goes. It is set in every branch that goes on, as the last one does
    // not return, so it can be written through below without a test.
    QString* target = nullptr;
    if ((verify || install) && option == QLatin1String("--server"))
      target = &request.Server;
    else if (install && option == QLatin1String("--version"))
      target = &wantedText;
    else if (command->Publish && option == QLatin1String("--base-url"))
      target = &request.BaseUrl;
    else if (command->Publish && option == QLatin1String("--out"))
      target = &request.Out;
    else if (command->Publish && option == QLatin1String("--sign-key"))
      target = &request.SignKey;
    else if (command->Publish && option == QLatin1String("--valid-days"))
      target = &request.ValidDays;
    else if (command->Publish && option == QLatin1String("--expect-key"))
      target = &request.Publish.ExpectKeyFile;
    else if (status && option == QLatin1String("--expires-within"))
      target = &request.ExpiresWithin;
    else if (make && option == QLatin1String("--from"))
      target = &from;
    else
      UsageFail(command, QStringLiteral("unknown option \"%1\"").arg(option));
    // Without "=" the next argument is the value whatever it looks like, and ++i keeps it from
    // being read again. "--valid-days -1" therefore yields "-1", which the range check refuses
    // later. An option given twice keeps its last value.
    if (equals >= 0)
      *target = argument.mid(equals + 1);
    else if (i + 1 < aArguments.size())
      *target = aArguments.at(++i);
    else
      UsageFail(command, QStringLiteral("%1 needs a value").arg(option));
    // The checks below and the run functions read an empty text as "not given"; letting "--out="
    // through would silently mean the default folder.
    if (target->isEmpty())
      UsageFail(command, QStringLiteral("%1 needs a value").arg(option));
  }
  // Counted after the loop, since options and arguments may be mixed in any order behind the
  // command.
  if (request.Positionals.size() != command->Positionals)
    UsageFail(command, QStringLiteral("%1 takes %2 argument%3, %4 given")
                           .arg(QLatin1String(command->Name))
                           .arg(command->Positionals)
                           .arg(command->Positionals == 1 ? "" : "s")
                           .arg(request.Positionals.size()));
  // A build is a version without a starting revision, here on the stable branch. The target has to
  // be above 0 because Install uses 0 for "the newest": a zero let through would install another
  // build than the one asked for.
  if (!wantedText.isEmpty()) {
    const TVXGameVersion wanted = TVXGameVersion::NewFromString(wantedText);
    if (wanted.VersionFrom != 0 || wanted.VersionTo <= 0 || wanted.Branch != gbStable)
      UsageFail(command, QStringLiteral("--version takes the revision of a build, as r<N> "
                                        "(\"%1\" is none)")
                             .arg(wantedText));
    request.Install = wanted.VersionTo;
  }
  // Unlike --version this does not test the branch: only the revision number is passed on, and the
  // branch is that of the new build.
  if (!from.isEmpty()) {
    const TVXGameVersion version = TVXGameVersion::NewFromString(from);
    if (version.VersionFrom != 0 || version.VersionTo <= 0)
      UsageFail(command, QStringLiteral("--from takes the revision of an older full build, as "
                                        "r<N> (\"%1\" is none)")
                             .arg(from));
    // The text was given, so this is above 0; without --from the field keeps the default of
    // TVXPatchmakerOptions.
    request.Make.From = version.VersionTo;
  }
  if (!request.Server.isEmpty()) {
    // Strict mode rejects a malformed address instead of repairing it into something the user did
    // not type.
    const QUrl server(request.Server, QUrl::StrictMode);
    if (!server.isValid() || server.host().isEmpty() ||
        (server.scheme() != QLatin1String("http") && server.scheme() != QLatin1String("https")))
      UsageFail(command,
                QStringLiteral("--server \"%1\" is not an http or https URL").arg(request.Server));
    // By the rules of URLs a relative name replaces what follows the last slash: resolved against
    // "/api/1.0" it would land in "/api/", against "/api/1.0/" it lands below it.
    if (!request.Server.endsWith(QLatin1Char('/')))
      request.Server += QLatin1Char('/');
  }
  // Option combinations are settled here, before any archive is opened, so a mistake in them ends
  // with exit code 2 and not as a failed run.
  if (command->Publish) {
    if (request.BaseUrl.isEmpty())
      UsageFail(command, QStringLiteral("--base-url is required"));
    if (!IsPublishBaseUrl(QUrl(request.BaseUrl, QUrl::StrictMode)))
      UsageFail(command, QStringLiteral("--base-url \"%1\" is not an absolute http or https URL "
                                        "without query, fragment or user name")
                             .arg(request.BaseUrl));
    // The missing key is reported before a bad number, since without signing no number would do.
    // "30d" fails as a whole: toInt clears its flag on trailing characters. Both 1 and 3650 are
    // accepted.
    if (!request.ValidDays.isEmpty()) {
      bool number = false;
      const int days = request.ValidDays.toInt(&number);
      if (request.SignKey.isEmpty())
        UsageFail(command, QStringLiteral("--valid-days needs --sign-key"));
      if (!number || days < 1 || days > 3650)
        UsageFail(command, QStringLiteral("--valid-days takes a number of days from 1 to 3650"));
    }
    // The comparison is made with the secret key, so without one the option would have nothing to
    // check.
    if (!request.Publish.ExpectKeyFile.isEmpty() && request.SignKey.isEmpty())
      UsageFail(command, QStringLiteral("--expect-key needs --sign-key"));
    // --unsigned is the consent to publish without a key over a signed release; together with a
    // key the request would contradict itself.
    if (request.Publish.Unsigned && !request.SignKey.isEmpty())
      UsageFail(command, QStringLiteral("--unsigned and --sign-key exclude each other"));
  }
  // Only status can set this text, so the command need not be tested. Zero is allowed here, unlike
  // for --valid-days.
  if (!request.ExpiresWithin.isEmpty()) {
    bool number = false;
    const int days = request.ExpiresWithin.toInt(&number);
    if (!number || days < 0 || days > 3650)
      UsageFail(command, QStringLiteral("--expires-within takes a number of days from 0 to 3650"));
  }
  return request;
}

// Standard output and standard error, each text also appended to the log file.
class TOutput {
public:
  // The log starts with the command line, program name included, so that a log read later shows
  // what was run.
  explicit TOutput(const QStringList& aArguments) {
    fLogFile.Append(QStringLiteral("Commandline: ") + CommandLineText(aArguments));
  }
  void Line(const QString& aText) const { Write(stdout, aText); }
  void Error(const QString& aText) const { Write(stderr, aText); }

private:
  // The stream gets the lines LogLinesOf makes of the text, each closed with a newline, while the
  // log file is given the text as it came. Both writes happen in this call, so neither lags behind
  // when the run fails afterwards.
  void Write(std::FILE* aStream, const QString& aText) const {
    QString text;
    for (const QString& line : LogLinesOf(aText))
      text += line + QLatin1Char('\n');
    Print(aStream, text);
    fLogFile.Append(aText);
  }

  // Appended to from const methods: the run functions hold the output by const reference and share
  // the one object made in Run.
  TVXLogFile fLogFile;
};

// The maker reports through hand-offs to this, the main thread: the event loop
// serves them until one of its end callbacks ends the loop.
int MakeRun(const QString& aBuild, const TVXPatchmakerOptions& aOptions, const TOutput& aOutput) {
  // No closing pause: nobody needs to read a window before it closes.
  TVXPatchmaker maker(
      aBuild, [&](const QString& aText) { aOutput.Line(aText); },
      [] { QCoreApplication::exit(kExitDone); },
      [&](const QString& aText) {
        // The error is written before the loop is told to end, because MakeRun returns soon after
        // that and the maker goes with it.
        aOutput.Error(aText);
        QCoreApplication::exit(kExitFailed);
      },
      0, 0, aOptions);
  // Returns the code given to QCoreApplication::exit. The maker stays alive in this frame while
  // the loop runs. exit() has no effect before the loop has started, so this relies on the end
  // callbacks coming through the loop; VerifyRun, which cannot, keeps the code aside.
  return QCoreApplication::exec();
}

// Serves "diff" and "patch". The command's name is itself the operation handed on, so renaming a
// row of kCommands changes what PatchmakerDirectRun receives. The work is done within the call,
// without an event loop.
int DirectRun(const QString& aOperation, const QStringList& aFiles, const TOutput& aOutput) {
  // Logs the operation and its absolute paths one per line: "diff:", then the old file, the new
  // file and the diff.
  aOutput.Line(aOperation + QLatin1Char(':') + QLatin1Char('\n') + aFiles.join(QLatin1Char('\n')));
  try {
    PatchmakerDirectRun(aOperation, aFiles.at(0), aFiles.at(1), aFiles.at(2),
                        [&](const QString& aText) { aOutput.Line(aText); });
  } catch (...) {
    // Whatever was raised becomes one line on standard error and in the log, and the exit code is
    // 1.
    aOutput.Error(QStringLiteral("ERROR: ") + ErrorMessageOf(std::current_exception()));
    return kExitFailed;
  }
  return kExitDone;
}

// Runs a command's work: what it raises ends the run as failed, with the
// error on standard error; else "Done" ends it where aDone says so.
int Reported(const TOutput& aOutput, const std::function<void()>& aWork, bool aDone = true) {
  // Catches everything, not just EVXError, so that a failure of the standard library too ends with
  // a message and exit code 1 instead of terminating the process.
  try {
    aWork();
  } catch (...) {
    aOutput.Error(QStringLiteral("ERROR: ") + ErrorMessageOf(std::current_exception()));
    return kExitFailed;
  }
  // Reached only when the work returned normally, so "Done" never follows an error.
  if (aDone)
    aOutput.Line(QStringLiteral("Done"));
  return kExitDone;
}

int PublishRun(const TRequest& aRequest, const TOutput& aOutput) {
  // Already absolute, so the default output folder derived from it does not depend on the current
  // folder, which is by now the tool's own.
  const QString release = aRequest.Positionals.first();
  const QString out =
      aRequest.Out.isEmpty() ? QDir(release).filePath(QStringLiteral("public")) : aRequest.Out;
  // Filled in even for an unsigned publish, but handed over only when a key was given: the null
  // pointer below is what makes the run unsigned. It lives in this frame, which outlasts the call.
  TVXReleaseSigning signing;
  signing.SecretKeyFile = aRequest.SignKey;
  if (!aRequest.ValidDays.isEmpty())
    signing.ValidDays = aRequest.ValidDays.toInt();
  return Reported(aOutput, [&] {
    ReleasePublish(
        release, QUrl(aRequest.BaseUrl, QUrl::StrictMode), out,
        [&](const QString& aText) { aOutput.Line(aText); },
        aRequest.SignKey.isEmpty() ? nullptr : &signing, aRequest.Publish);
  });
}

int StatusRun(const TRequest& aRequest, const TOutput& aOutput) {
  // The conversion cannot fail: RequestParse let through nothing but numbers from 0 to 3650.
  const int days = aRequest.ExpiresWithin.isEmpty() ? kVXReleaseExpiryWarningDays
                                                    : aRequest.ExpiresWithin.toInt();
  return Reported(
      aOutput,
      [&] {
        // Empty when nothing is due, otherwise the reason. The status lines have been printed by
        // the time it returns; throwing the reason lets Reported turn it into the error line and
        // exit code 1. The false below suppresses "Done", so that the output is the status alone.
        const QString due =
            PublishedStatus(aRequest.Positionals.first(), days, QDateTime::currentDateTimeUtc(),
                            [&](const QString& aText) { aOutput.Line(aText); });
        // A due release fails the run, for the publisher's monitoring.
        if (!due.isEmpty())
          throw EVXError(due);
      },
      false);
}

// Run has made the archive name absolute against the folder the user was in, so "a.zip" arrives as
// a full path. Taking the file name undoes that, and gives the right name for a real path as well.
int WithdrawRun(const QStringList& aPositionals, const TOutput& aOutput) {
  return Reported(aOutput, [&] {
    // A name, or a path whose name is meant.
    ReleaseWithdraw(aPositionals.at(0), QFileInfo(aPositionals.at(1)).fileName(),
                    [&](const QString& aText) { aOutput.Line(aText); });
  });
}

// The launcher's own check and repair, its answers served by this thread's
// event loop.
int VerifyRun(const TRequest& aRequest, const TOutput& aOutput) {
  const QString folder = aRequest.Positionals.first();
  // Tested before the folder is entered: a failed setCurrent would leave the tool's own folder
  // current, and the launcher would then check that one as the game.
  if (!QFileInfo(folder).isDir()) {
    aOutput.Error(QStringLiteral("ERROR: Game folder \"%1\" not found").arg(NativePath(folder)));
    return kExitFailed;
  }
  // The controller takes the current folder as the game's.
  QDir::setCurrent(folder);
  // Created after the change of folder, because it is then that it finds the game.
  TVXLauncher launcher(aRequest.Server);
  std::optional<int> result;
  // Keeps the code as well as ending the loop: QCoreApplication::exit does nothing when the loop
  // has not started, and the answer may come while Repair is still being called.
  const auto finish = [&](int aCode) {
    result = aCode;
    QCoreApplication::exit(aCode);
  };
  launcher.Repair(
      [&](const QString& aText, float) {
        // Some reports carry no text; they are passed over, as is the progress number, which has
        // no use on a console.
        if (!aText.isEmpty())
          aOutput.Line(aText);
      },
      [&](TVXInstallState aState) {
        // Damaged is the one state that fails the run; any other, including one added to
        // TVXInstallState later, counts as success until it is named here.
        finish(aState == TVXInstallState::Damaged ? kExitFailed : kExitDone);
      },
      [&](const QString& aText) {
        aOutput.Error(QStringLiteral("ERROR: ") + aText);
        finish(kExitFailed);
      },
      aRequest.Repair);
  // A refusal before any request has ended the run already.
  return result ? *result : QCoreApplication::exec();
}

int InstallRun(const TRequest& aRequest, const TOutput& aOutput) {
  const QString folder = aRequest.Positionals.first();
  // Makes missing parent folders too and succeeds when the folder exists, so a second run after an
  // interruption passes. Verify, by contrast, demands a folder that is there.
  if (!QDir().mkpath(folder)) {
    aOutput.Error(QStringLiteral("ERROR: Cannot create folder \"%1\"").arg(NativePath(folder)));
    return kExitFailed;
  }
  // The controller takes the current folder as the game's.
  QDir::setCurrent(folder);
  TVXLauncher launcher(aRequest.Server);
  // Set before VersionCheck, whose outcome is what the callbacks below act on; 0 leaves the choice
  // at the newest build.
  launcher.InstallTargetSet(aRequest.Install);
  // An install cut short in its commit is finished before the folder is
  // looked at: it holds the game then.
  bool finished = false;
  try {
    TVXWorkArea area(launcher.RootPath());
    // Recover also empties the working folder and makes it when missing. Calling it only where a
    // journal exists leaves a folder that may yet be refused without a working folder of ours.
    if (QFileInfo::exists(area.JournalPath()))
      finished = area.Recover();
  } catch (...) {
    // When a step cannot be carried out the journal stays, so running the command again takes the
    // commit up once more.
    aOutput.Error(QStringLiteral("ERROR: ") + ErrorMessageOf(std::current_exception()));
    return kExitFailed;
  }
  // The same arrangement as in VerifyRun: the code is kept here in case an answer comes before the
  // loop runs.
  std::optional<int> result;
  const auto finish = [&](int aCode) {
    result = aCode;
    QCoreApplication::exit(aCode);
  };
  // Used for the refusals below and also as the failure callback of UpdateGame. The lambdas refer
  // to locals of this frame, which is left only after the loop has ended.
  const auto fail = [&](const QString& aText) {
    aOutput.Error(QStringLiteral("ERROR: ") + aText);
    finish(kExitFailed);
  };
  // The rest of the run hangs on the second callback: it either refuses, ending the loop, or
  // starts UpdateGame, whose own callbacks end it.
  launcher.VersionCheck(
      [&](const QString& aText) { aOutput.Line(aText); },
      [&] {
        // Asked for once the check is through; it may be null, and is tested before use.
        const TVXStoreWay* way = launcher.StoreWay();
        // Has to stand before the general refusal: after a commit finished above the folder holds
        // the game, and would otherwise be reported as "holds a game already" with exit code 1,
        // although the install has succeeded.
        if (!launcher.InstallHere() && finished) {
          aOutput.Line(QStringLiteral("Finished the install that was interrupted: the folder "
                                      "holds version %1")
                           .arg(launcher.GameVersionGet().GetVersionString()));
          finish(kExitDone);
          // finish only asks the loop to end and comes back here; without the return the callback
          // would run on into the refusal below.
          return;
        }
        if (!launcher.InstallHere()) {
          // Either sign is enough, a known version or the game being there. It chooses the wording
          // alone: the folder is refused in both cases.
          const bool game =
              launcher.GameVersionGet().Branch != gbUnknown || launcher.IsGameExists();
          // Used in the second message only. Joined with quotes between the names, so that
          // "notes.txt" and "old" appear as ("notes.txt", "old").
          const QStringList foreign = FolderForeignEntries(launcher.RootPath());
          fail(game
                   ? QStringLiteral("\"%1\" holds a game already: the launcher updates it")
                         .arg(NativePath(launcher.RootPath()))
                   : QStringLiteral("\"%1\" holds files that are not the game's (\"%2\"): the game "
                                    "is installed only into an empty folder")
                         .arg(NativePath(launcher.RootPath()),
                              foreign.join(QStringLiteral("\", \""))));
          return;
        }
        // Not a refusal of the folder, which is fit for an install at this point: the check found
        // no build for it. The return guards the uses of the pointer below.
        if (way == nullptr) {
          fail(QStringLiteral("The server offers no build to install"));
          return;
        }
        aOutput.Line(QStringLiteral("Installing version %1: up to %2 to download, %3 of free space "
                                    "needed")
                         .arg(way->Version, SizeToText(way->Download), SizeToText(way->Space)));
        // Started from inside the callback of the check and served by the same event loop. Exactly
        // one of its two end callbacks has to come, or the loop would not end.
        launcher.UpdateGame(
            [&](const QString& aText, float) {
              if (!aText.isEmpty())
                aOutput.Line(aText);
            },
            [&] {
              // Printed here and not after the loop, so that a failed install ends with its error
              // and no "Done".
              aOutput.Line(QStringLiteral("Done"));
              finish(kExitDone);
            },
            fail);
      });
  // A code already kept means that the answer came before the loop; starting the loop then would
  // wait for an end that has passed.
  return result ? *result : QCoreApplication::exec();
}

// Anything StorePrune raises, such as for a manifest it cannot read or a lock held by a publish,
// ends the run through Reported with exit code 1.
int PruneRun(const QString& aFolder, const TOutput& aOutput) {
  return Reported(aOutput,
                  [&] { StorePrune(aFolder, [&](const QString& aText) { aOutput.Line(aText); }); });
}

int KeygenRun(const QStringList& aFiles, const TOutput& aOutput) {
  try {
    // The secret key's file comes first, as in the synopsis; swapping the two would put the secret
    // where the user expects the key to hand out.
    ReleaseKeyGenerate(aFiles.at(0), aFiles.at(1));
  } catch (...) {
    aOutput.Error(QStringLiteral("ERROR: ") + ErrorMessageOf(std::current_exception()));
    return kExitFailed;
  }
  // Names the two files and nothing of their content, since this line also goes to the log. It
  // takes the place of "Done".
  aOutput.Line(
      QStringLiteral("Secret key \"%1\" (keep it offline), public key \"%2\"")
          .arg(QDir::toNativeSeparators(aFiles.at(0)), QDir::toNativeSeparators(aFiles.at(1))));
  return kExitDone;
}

int Run(int argc, char* argv[]) {
  // Has to exist before the arguments and the application's folder are asked for, and before any
  // run function starts the event loop.
  QCoreApplication app(argc, argv);
  const QStringList arguments = QCoreApplication::arguments();
  // Not const: the paths in it are rewritten below. Help and usage errors end the process inside
  // this call.
  TRequest request = RequestParse(arguments.mid(1));

  // The diff library is taken from the current folder (the launcher runs in
  // the game folder); the tool's own copy lies beside it. The paths given are
  // made absolute first, so they keep naming what the user meant.
  for (QString& path : request.Positionals)
    path = QFileInfo(path).absoluteFilePath();
  // Empty options are left empty here and in the next two, because that is how PublishRun tells an
  // option that was not given; for the signing key it decides whether the release is signed.
  if (!request.Out.isEmpty())
    request.Out = QFileInfo(request.Out).absoluteFilePath();
  if (!request.SignKey.isEmpty())
    request.SignKey = QFileInfo(request.SignKey).absoluteFilePath();
  if (!request.Publish.ExpectKeyFile.isEmpty())
    request.Publish.ExpectKeyFile = QFileInfo(request.Publish.ExpectKeyFile).absoluteFilePath();
  // Must follow the path changes above, or relative paths would be looked for beside the tool.
  // Verify and install change the folder once more, to the game's.
  QDir::setCurrent(QCoreApplication::applicationDirPath());

  // Made after parsing, so that a call that only shows help or is refused for its usage writes no
  // log.
  const TOutput output(arguments);
  const QString command = QLatin1String(request.Command->Name);
  // The names repeat those of kCommands and have to match them letter for letter.
  if (command == QLatin1String("make"))
    return MakeRun(request.Positionals.first(), request.Make, output);
  if (command == QLatin1String("publish"))
    return PublishRun(request, output);
  if (command == QLatin1String("install"))
    return InstallRun(request, output);
  if (command == QLatin1String("verify"))
    return VerifyRun(request, output);
  if (command == QLatin1String("status"))
    return StatusRun(request, output);
  if (command == QLatin1String("withdraw"))
    return WithdrawRun(request.Positionals, output);
  if (command == QLatin1String("prune"))
    return PruneRun(request.Positionals.first(), output);
  if (command == QLatin1String("keygen"))
    return KeygenRun(request.Positionals, output);
  // What is left is "diff" and "patch", the two rows with three arguments, which DirectRun reads
  // by position.
  return DirectRun(command, request.Positionals, output);
}

} // namespace

// Run has returned by the time ProcessFinish is called, so the application object, the log and the
// launcher or maker it used are destroyed already.
int main(int argc, char* argv[]) {
  return ProcessFinish(Run(argc, argv));
}
