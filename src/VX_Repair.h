#pragma once
// A damaged install brought back to its build: each missing or changed file
// rebuilt from chunks, the ones the folder still holds intact copied from
// where they are, the others fetched; staged in the working folder and
// committed through the journal, as a patch is.
#include "VX_Manifest.h"
#include "VX_Verify.h"

#include <QByteArray>
#include <QString>

#include <functional>

// The bytes of a chunk the folder lacks, checked against its hash (for
// example ChunkDecompress of what a store holds); raises when it cannot.
using TVXChunkFetch = std::function<QByteArray(const TVXManifestChunk& aChunk)>;

struct TVXRepairResult {
  qsizetype Files = 0;     // files rebuilt
  qsizetype Folders = 0;   // folders made
  qint64 BytesCopied = 0;  // from chunks already in the folder
  qint64 BytesFetched = 0; // through aFetch
};

// Repairs what aReport found in the install at aRoot, and removes with the
// same commit aObsolete: files, and folders (a trailing backslash) when
// empty, of the build installed before that aManifest lacks, folders after
// what they hold. The "version" file is the commit's last step. An
// interrupted commit must have been finished before (TVXWorkArea::Recover).
// Raises, with nothing of the install changed, when a chunk cannot be had, a
// rebuilt file does not match its MD5, or a folder the player filled stands
// where a file goes.
TVXRepairResult RepairInstall(const QString& aRoot, const TVXManifest& aManifest,
                              const TVXVerifyReport& aReport, const TVXChunkFetch& aFetch,
                              const QStringList& aObsolete = {});
