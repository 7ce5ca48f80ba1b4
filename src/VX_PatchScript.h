#pragma once
// Patch archives: the operations of a patch, the script text that carries
// them and the rules its names follow, written by the patch maker, checked by
// the publisher and read by the patcher.
#include <QIODevice>
#include <QList>
#include <QString>

#include <cstdint>

enum TVXPatchAction : uint8_t { paAdd, paDelete, paPatch };

// "add", "del" or "patch" in any ASCII letter case; raises
// Unexpected TVXPatchAction = "<word>" for anything else.
TVXPatchAction ActionFromText(const QString& aText);

// One line of a script. Names are relative to the game folder, with
// backslashes between levels on every platform and a trailing backslash for a
// folder; hashes are MD5 in lower-case hex. Fields an action does not use stay
// empty.
struct TVXPatchOperation {
  TVXPatchAction Act = paAdd;
  QString FilenameFrom;
  QString FilenameFromHash;
  QString FilenameTo;     // the new file or folder, or the diff's archive member
  QString FilenameToHash; // empty: the patched file is taken unchecked

  static TVXPatchOperation NewAdd(const QString& aFilename);
  static TVXPatchOperation NewDelete(const QString& aFilename, const QString& aFilenameHash);
  static TVXPatchOperation NewPatch(const QString& aFilenameFrom, const QString& aFilenameFromHash,
                                    const QString& aFilenameDiff, const QString& aFilenameToHash);
  // Fields are split at the first four colons and trimmed of blanks and control
  // characters; missing fields are empty. Raises on an unknown action word.
  static TVXPatchOperation NewFromLine(const QString& aLine);
  // "<action padded to 6>  :  from  :  from hash  :  to  :  to hash"
  QString ToLine() const;

  bool operator==(const TVXPatchOperation&) const = default;
};

// More lines than any real patch has; a script beyond it is refused whole.
constexpr qsizetype kVXPatchScriptLinesMax = 200000;

// The operations of a patch, in the order they are checked and carried out.
class TVXPatchScript : public QList<TVXPatchOperation> {
public:
  // Appends the operations of the text from the stream's position to its end.
  // A byte-order mark picks UTF-8 or UTF-16, otherwise UTF-8; CR LF, LF and CR
  // end lines. Stops at the first bad line, keeping the lines before it; a
  // text of more than kVXPatchScriptLinesMax lines adds nothing.
  void LoadFromStream(QIODevice& aStream);
  // One line per operation, each ended by CR LF, no byte-order mark.
  void SaveToFile(const QString& aFilename) const;
  // Exact comparison, letter case and separators included.
  bool ContainsFileDelete(const QString& aFilename) const;
};

// ---- Names ----

// The folder of the game folder where the launcher keeps its own working
// files. No patch and no build may name it, in any letter case.
extern const char* const kVXWorkFolder;

// Files that may stay behind in a folder a patch deletes: names ending in
// ".mi" or ".log.txt", any letter case.
bool IsIgnorableName(const QString& aFilename);

// A trailing backslash marks a folder.
bool IsFolderName(const QString& aName);

// Whether a relative name may travel in a patch: below the game folder (no
// root, drive, empty, "." or ".." level on either separator), at most 4096
// characters, no character below U+0020 nor U+007F, and not into the
// launcher's working folder.
bool IsPatchNameAllowed(const QString& aName);

// Whether the name's first level is the working folder, as the file system
// would resolve it: any letter case, trailing dots and blanks ignored, and its
// short (8.3) alias.
bool IsReservedName(const QString& aName);

// Whether the text holds a character below U+0020 or U+007F.
bool HasControlCharacter(QStringView aText);

// The text with control characters shown as \xNN, for messages.
QString ControlsShown(const QString& aText);

// ---- Patch archives ----

struct TVXGameVersion;
class TVXZipReader;

// Raises "Version in patch (<n>) mismatches version in description (<m>)"
// unless the "version" member names aExpected's target revision; returns the
// version the member names.
TVXGameVersion PatchVersionCheck(const TVXGameVersion& aExpected, TVXZipReader& aArchive);

// Appends the operations of the "script" member.
void PatchScriptLoad(TVXZipReader& aArchive, TVXPatchScript& aScript);

// Raises on the first name that may not travel (IsPatchNameAllowed), naming
// its line.
void PatchNamesVerify(const TVXPatchScript& aScript);

// Checks a patch archive as an update reads it, before any game folder is
// touched: it opens as a zip, its "version" member names aVersion, its script
// parses and its names may travel, and every member the script takes is there
// and reads back whole. Raises the update's own message on the first fault;
// returns the number of operations.
// aArchive is the archive file's path; it is read in pieces, never whole.
int PatchArchiveCheck(const QString& aArchive, const TVXGameVersion& aVersion);
