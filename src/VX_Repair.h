#pragma once
// A damaged install brought back to its build: each missing or changed file
// rebuilt from chunks, the ones the folder still holds intact copied from
// where they are, the others fetched; staged in the working folder and
// committed through the journal, as a patch is.
#include "VX_Manifest.h"
#include "VX_Verify.h"
#include "VX_WorkArea.h"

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
  // The commit is decided but left to the launcher's restart: it runs from
  // the file the commit replaces, which Windows does not allow.
  bool RestartLeft = false;
};

// The rebuilt files of a repair, staged in the working folder, and the
// commit's steps; dropped uncommitted, the staged files go with it.
class TVXRepairStage {
public:
  TVXRepairStage(TVXRepairStage&& aOther) noexcept;
  TVXRepairStage& operator=(TVXRepairStage&&) = delete;
  TVXRepairStage(const TVXRepairStage&) = delete;
  TVXRepairStage& operator=(const TVXRepairStage&) = delete;
  ~TVXRepairStage();

private:
  TVXRepairStage() = default;
  friend TVXRepairStage RepairStage(const QString&, const TVXManifest&, const TVXVerifyReport&,
                                    const TVXChunkFetch&, const QStringList&);
  friend TVXRepairResult RepairCommit(TVXRepairStage& aStage);

  QString fRoot;
  TVXJournal fSteps;
  QStringList fStaged; // removed on destruction unless committed
  TVXRepairResult fResult;
};

// Rebuilds and stages what aReport found in the install at aRoot, and plans
// to remove with the same commit aObsolete: files, and folders (a trailing
// backslash) when empty, of the build installed before that aManifest lacks,
// folders after what they hold. The "version" file is the commit's last
// step. An interrupted commit must have been finished before
// (TVXWorkArea::Recover). Raises, with nothing of the install changed, when a
// chunk cannot be had, a rebuilt file does not match its MD5, or a folder the
// player filled stands where a file goes. aFetch is called in the order the
// files are rebuilt: aReport's missing files, then its changed ones.
TVXRepairStage RepairStage(const QString& aRoot, const TVXManifest& aManifest,
                           const TVXVerifyReport& aReport, const TVXChunkFetch& aFetch,
                           const QStringList& aObsolete = {});
// Writes the journal of aStage, from which on the repair is decided, and
// carries it out unless the launcher must restart to.
TVXRepairResult RepairCommit(TVXRepairStage& aStage);

// RepairStage, then RepairCommit.
TVXRepairResult RepairInstall(const QString& aRoot, const TVXManifest& aManifest,
                              const TVXVerifyReport& aReport, const TVXChunkFetch& aFetch,
                              const QStringList& aObsolete = {});
