#pragma once
// A build as the content store describes it: its folders, and its files with
// their sizes, modes, MD5 digests and chunks in order. The text form is read
// from a server like a patch script: every name, count and size is checked.
//
//   fernvale-manifest 1
//   version r101
//   folder data\maps\                             (names as patch scripts write them)
//   file 300001 644 <md5, 32 hex> data\big.pak    (size, mode in octal, digest, name)
//   chunk <sha-256, 64 hex> 262144                (the file's chunks, in order)
//   end
#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

struct TVXManifestChunk {
  QByteArray Hash; // SHA-256 of the chunk's bytes, 32 bytes
  qint64 Size = 0;
  bool operator==(const TVXManifestChunk&) const = default;
};

struct TVXManifestFile {
  QString Name; // as a patch script names it: backslashes
  qint64 Size = 0;
  unsigned Mode = 0644; // the permission bits a patch carries
  QString Md5;          // lower-case hex, as patch scripts write it
  QList<TVXManifestChunk> Chunks;
  bool operator==(const TVXManifestFile&) const = default;
};

struct TVXManifest {
  QString Version;     // "r101", "wip r7"
  QStringList Folders; // each ending in a backslash, parents first
  QList<TVXManifestFile> Files;
  bool operator==(const TVXManifest&) const = default;
};

// Limits on what a manifest may describe.
constexpr qint64 kVXManifestTextMax = 256LL * 1024 * 1024;
constexpr qsizetype kVXManifestEntriesMax = 1000000; // files and folders, each
// 16 TiB; the whole build is bounded by the text's size and the largest chunk.
constexpr qint64 kVXManifestFileSizeMax = 1LL << 44;

QByteArray ManifestText(const TVXManifest& aManifest);
// Raises "Manifest is damaged: <why> (line <n>)" for anything but a whole,
// well-formed manifest inside the limits: names a patch may not name, a name
// twice, chunks that do not add up to their file's size or pass the largest
// chunk size, counts and sizes past the limits above.
TVXManifest ManifestParse(const QByteArray& aText);
