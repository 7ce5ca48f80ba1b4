// The manifest's text: written and read back alike, and every malformed or
// hostile form refused with where it went wrong.
#include "VX_Manifest.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

namespace {

// The sample has to keep the rules the parser enforces, because the round trip below feeds its
// text back through ManifestParse: folder names end in a backslash, no name comes twice and chunk
// sizes add up to the file's size.
TVXManifest Sample() {
  TVXManifest manifest;
  manifest.Version = QStringLiteral("r101");
  manifest.Folders = {QStringLiteral("data\\"), QStringLiteral("data\\empty\\")};
  // The two chunks give 200 + 100 = 300, the file's size. The space in the name checks that a name
  // is read to the end of its line.
  manifest.Files.append({QStringLiteral("data\\big pak.bin"),
                         300,
                         0644,
                         QStringLiteral("0123456789abcdef0123456789abcdef"),
                         {{QByteArray(32, 'a'), 200}, {QByteArray(32, 'b'), 100}}});
  // The other edge: a file of no bytes has no chunks, so their sum is still its size, 0.
  manifest.Files.append({QStringLiteral("Launcher.exe"),
                         0,
                         0755,
                         QStringLiteral("d41d8cd98f00b204e9800998ecf8427e"),
                         {}});
  return manifest;
}

// A chunk line up to its size, with the hash as 64 lower-case hex digits; each case appends the
// size and the line's end.
const QByteArray kChunkA = "chunk " + QByteArray(32, 'a').toHex() + " ";

struct TBadCase {
  const char* Name;
  QByteArray Text;
  // Only a part of the expected message, since the test looks for it with contains().
  const char* Why;
};

} // namespace

TEST(VXManifest, TextReadsBackAsWritten) {
  const QByteArray text = ManifestText(Sample());
  EXPECT_EQ(ManifestParse(text), Sample());
  // Literal text pins the format itself: a change made to writer and reader alike would still pass
  // the round trip.
  EXPECT_TRUE(text.startsWith("fernvale-manifest 1\nversion r101\nfolder data\\\n"));
  EXPECT_TRUE(text.endsWith("\nend\n"));
}

TEST(VXManifest, MalformedAndHostileTextsAreRefused) {
  const QByteArray head = "fernvale-manifest 1\nversion r101\n";
  // Mode and MD5 with a space at each end, to stand between size and name: "file 0" + md5 + "a"
  // makes a whole file line.
  const QByteArray md5 = " 644 0123456789abcdef0123456789abcdef ";
  // Each text should break just the rule its row names, or another check may refuse it first. So
  // the chunk of 5000000 matches its file's size, leaving only the chunk limit to object.
  const std::vector<TBadCase> cases = {
      {"empty", "", "not whole (line 0)"},
      {"other format", "fernvale-manifest 2\nversion r1\nend\n", "not a manifest of this format"},
      {"no end", head + "folder a\\\n", "not whole"},
      {"after the end", head + "end\nfolder a\\\n", "lines after its end"},
      {"unknown line", head + "link a b\nend\n", "an unknown line (line 3)"},
      {"parent level", head + "folder ..\\x\\\nend\n", "a name a patch may not name"},
      {"working folder", head + "file 0" + md5 + ".updater\\x\nend\n",
       "a name a patch may not name"},
      {"control character", head + "file 0" + md5 + "a\tb\nend\n", "a name a patch may not name"},
      {"a name twice, other case", head + "file 0" + md5 + "A\nfile 0" + md5 + "a\nend\n", "twice"},
      {"folder without backslash", head + "folder a\nend\n", "without a trailing backslash"},
      {"chunks short of the size", head + "file 300" + md5 + "a\n" + kChunkA + "200\nend\n",
       "do not add up"},
      {"chunks past the size", head + "file 100" + md5 + "a\n" + kChunkA + "200\nend\n",
       "a chunk of a wrong size"},
      {"chunk past the largest size",
       head + "file 5000000" + md5 + "a\n" + kChunkA + "5000000\nend\n", "a chunk of a wrong size"},
      {"chunk before any file", head + kChunkA + "1\nend\n", "a malformed chunk"},
      {"upper-case hash", head + "file 1" + md5 + "a\nchunk " + QByteArray(64, 'A') + " 1\nend\n",
       "a malformed chunk"},
      {"file size past the limit", head + "file 99999999999999999" + md5 + "a\nend\n",
       "a file size past the limit"},
      {"negative size", head + "file -1" + md5 + "a\nend\n", "a file size past the limit"},
      {"mode", head + "file 0 99999 0123456789abcdef0123456789abcdef a\nend\n", "a malformed mode"},
      {"folder after a file", head + "file 0" + md5 + "a\nfolder b\\\nend\n",
       "a folder after the files"},
      {"mode not as written", head + "file 0 0644 0123456789abcdef0123456789abcdef a\nend\n",
       "a malformed mode"},
      {"short md5", head + "file 0 644 0123 a\nend\n", "a malformed MD5"},
  };
  for (const TBadCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const QString error = ErrorTextOf([&] { ManifestParse(c.Text); });
    EXPECT_TRUE(error.startsWith(QStringLiteral("Manifest is damaged: "))) << error.toStdString();
    EXPECT_TRUE(error.contains(QLatin1String(c.Why))) << error.toStdString();
  }
}
