// A content store's manifest: its bytes read as the launcher reads one from a
// server; whatever is accepted writes back to the same text and keeps the
// limits.
#include "FuzzSupport.h"
#include "VX_Chunker.h"
#include "VX_Error.h"
#include "VX_Manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  const QByteArray text = FuzzBytes(aData, aSize);
  TVXManifest manifest;
  try {
    manifest = ManifestParse(text);
  } catch (const EVXError&) {
    return 0;
  }
  FuzzCheck(ManifestText(manifest) == text, QStringLiteral("manifest does not write back"));
  FuzzCheck(manifest.Files.size() <= kVXManifestEntriesMax, QStringLiteral("too many files"));
  for (const TVXManifestFile& file : manifest.Files) {
    qint64 sum = 0;
    for (const TVXManifestChunk& chunk : file.Chunks) {
      FuzzCheck(chunk.Size > 0 && chunk.Size <= kVXChunkMax && chunk.Hash.size() == 32,
                QStringLiteral("chunk out of bounds"));
      sum += chunk.Size;
    }
    FuzzCheck(sum == file.Size, QStringLiteral("chunks do not add up"));
  }
  return 0;
}
