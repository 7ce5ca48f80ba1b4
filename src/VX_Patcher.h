#pragma once
// Patch archives: the operations of a patch and the script text that carries
// them, written by the patch maker and read by the patcher.
#include <QIODevice>
#include <QList>
#include <QString>

#include <cstdint>

// ---- Patch script ----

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

// The operations of a patch, in the order they are checked and carried out.
class TVXPatchScript : public QList<TVXPatchOperation> {
public:
  // Appends the operations of the text from the stream's position to its end.
  // A byte-order mark picks UTF-8 or UTF-16, otherwise UTF-8; CR LF, LF and CR
  // end lines. Stops at the first bad line, keeping the lines before it.
  void LoadFromStream(QIODevice& aStream);
  // One line per operation, each ended by CR LF, no byte-order mark.
  void SaveToFile(const QString& aFilename) const;
  // Exact comparison, letter case and separators included.
  bool ContainsFileDelete(const QString& aFilename) const;
};
