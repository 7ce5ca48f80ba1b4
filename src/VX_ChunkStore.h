#pragma once
// The content store of a published folder: every shipped file cut into
// chunks (VX_Chunker), each chunk compressed with zstd and kept once under
// the SHA-256 of its bytes, and one manifest per build (VX_Manifest).
//
//   store/chunks/<first two hex digits>/<sha-256 in hex>.zst
//   store/manifests/<version>.manifest
//
// A chunk's name is its content: a chunk file never changes once written,
// and anything that fetches one trusts it only after hashing what it unpacked.
//
// "The published folder" below is the folder these paths start from: in a
// folder "fvtool publish" writes, its API folder (PublishStoreRoot), so that
// a launcher finds the store relative to its server address.
#include "VX_Manifest.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

// The folders of the chunks and of the manifests, relative to the published
// folder, with "/".
extern const char* const kVXStoreChunksFolder;
extern const char* const kVXStoreManifestsFolder;

// Relative to the published folder, with "/".
QString ChunkRelPath(const QByteArray& aHash);
QString ManifestRelPath(const QString& aVersion);
// The full build's version whose manifest aRelPath names: "r100" for
// "store/manifests/r100.manifest". Empty for any other text, so that a name
// a document or a listing gives is taken only when it is exactly the
// ManifestRelPath of a full build's version (in its one spelling).
QString ManifestVersionOf(const QString& aRelPath);

QByteArray ChunkCompress(QByteArrayView aData);
// Whether aData is the chunk: its size and its SHA-256.
bool ChunkMatches(QByteArrayView aData, const TVXManifestChunk& aChunk);
// "Chunk <hash in hex> is damaged": why a chunk that is not what its name
// says is refused.
QString ChunkDamagedText(const QByteArray& aHash);
// The chunk's bytes, only when aCompressed unpacks to exactly aChunk.Size
// bytes whose SHA-256 is aChunk.Hash; else raises "Chunk <hash> is damaged"
// before unpacking more than aChunk.Size bytes.
QByteArray ChunkDecompress(QByteArrayView aCompressed, const TVXManifestChunk& aChunk);

// What a build added to a store.
struct TVXStoreAdded {
  qint64 Chunks = 0; // chunk files written
  qint64 Bytes = 0;  // their compressed size
};

// The manifest of the build unpacked in aBuild (every file and folder below
// it), named aVersion; the chunks aPublished's store lacks are written there
// first, each whole before its name appears, and all on the disk before this
// returns. The manifest itself is not written. Raises on links and on names a patch may not carry.
TVXManifest StoreBuild(const QString& aBuild, const QString& aPublished, const QString& aVersion,
                       TVXStoreAdded* aAdded = nullptr);
// Writes aManifest into aPublished's store, whole or not at all.
void StoreManifestWrite(const QString& aPublished, const TVXManifest& aManifest);

namespace detail {
// StoreBuild with its chunks compressed at zstd level aLevel instead of the
// store's own: for the benchmark that chose that level.
TVXManifest StoreBuildAtLevel(const QString& aBuild, const QString& aPublished,
                              const QString& aVersion, int aLevel, TVXStoreAdded* aAdded);
} // namespace detail
