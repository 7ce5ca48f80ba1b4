#pragma once
// Shared by the fuzz targets: one temporary folder per process, the built diff
// library, fixtures, and the check that turns a broken promise into a crash
// libFuzzer records.
#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstddef>
#include <cstdint>

// A folder that lives as long as the process and is removed at its end.
QString FuzzSandbox();
// Links the built diff library into aFolder under the name the program loads.
void FuzzLibraryInstall(const QString& aFolder);
// Installs it there and keeps it loaded for the whole run: its coverage counters
// must exist before fuzzing starts, and the program's own loads then find it.
void FuzzLibraryPreload(const QString& aFolder);
QByteArray FuzzFixture(const QString& aName);
void FuzzFileWrite(const QString& aPath, const QByteArray& aData);
// Names directly in a folder, sorted, hidden ones included.
QStringList FuzzEntries(const QString& aFolder);
// Prints the text and aborts: a fault of the code under test.
[[noreturn]] void FuzzFail(const QString& aText);
inline void FuzzCheck(bool aCondition, const QString& aText) {
  if (!aCondition)
    FuzzFail(aText);
}

inline QByteArray FuzzBytes(const uint8_t* aData, size_t aSize) {
  return QByteArray(reinterpret_cast<const char*>(aData), static_cast<qsizetype>(aSize));
}
