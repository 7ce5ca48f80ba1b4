#pragma once
// This run's log file, shared by the window and the command-line tool: plain
// lines, no levels, no time stamps.
#include <QString>
#include <QStringList>

#include <memory>
#include <mutex>

class QFile;

// Texts with line breaks are several lines, whichever break they use.
QStringList LogLinesOf(const QString& aText);

// The arguments as a shell would need them, quoted where they hold a blank or
// are empty (Linux hands over no raw command line).
QString CommandLineText(const QStringList& aArguments);

// logs/Launcher_<yyyy-mm-dd_hh-nn-ss>.log beside the program, named at
// construction; the file and its folder are made at the first line, and made
// again when they have gone. The file stays open from then on.
class TVXLogFile {
public:
  TVXLogFile();
  ~TVXLogFile();
  TVXLogFile(const TVXLogFile&) = delete;
  TVXLogFile& operator=(const TVXLogFile&) = delete;

  QString Name() const { return fName; }
  // Appended line by line, each ended by CR LF: the file is complete after
  // every line. A log that cannot be written is passed over.
  void Append(const QString& aText) const;

private:
  // Whether the open file is still the one under fName.
  bool StillInPlace() const;

  QString fName;
  mutable std::mutex fCS;
  mutable std::unique_ptr<QFile> fFile;
};
