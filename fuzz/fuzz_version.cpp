// Versions from a name (an archive's file name) and from the bytes of a
// "version" file read from a folder.
#include "FuzzSupport.h"
#include "VX_Error.h"
#include "VX_GameVersion.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  const QByteArray bytes = FuzzBytes(aData, aSize);
  const TVXGameVersion named = TVXGameVersion::NewFromString(QString::fromUtf8(bytes));
  const QString text = named.GetVersionString();
  // A text form other than "Unknown" reads back as the same version.
  if (text != QLatin1String("Unknown") && named.VersionFrom >= 0 && named.VersionTo >= 0)
    FuzzCheck(TVXGameVersion::NewFromString(text) == named,
              QStringLiteral("text form %1 does not read back").arg(text));

  const QString folder = FuzzSandbox() + QStringLiteral("/");
  FuzzFileWrite(folder + QStringLiteral("version"), bytes);
  try {
    const TVXGameVersion installed = TVXGameVersion::NewFromPath(folder);
    FuzzCheck(aSize <= size_t(kVXVersionFileSizeMax), QStringLiteral("oversized file read"));
    (void)installed.GetVersionString();
  } catch (const EVXError&) {
    FuzzCheck(aSize > size_t(kVXVersionFileSizeMax), QStringLiteral("small file refused"));
  }
  return 0;
}
