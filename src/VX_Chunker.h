#pragma once
// Content-defined chunking: a file is cut where a rolling hash of its last
// bytes says so, not at fixed offsets, so that bytes inserted or removed
// anywhere move only the chunks around them. The cut rule is part of the
// content store's format: the same bytes are cut the same way by every
// version of the program.
#include <QByteArrayView>
#include <QtGlobal>

#include <functional>

class QIODevice;

// Chunk sizes: no chunk but a file's last is smaller than kVXChunkMin, none
// larger than kVXChunkMax; on random data they average about kVXChunkAverage.
constexpr qsizetype kVXChunkMin = 256 * 1024;
constexpr qsizetype kVXChunkAverage = 1024 * 1024;
constexpr qsizetype kVXChunkMax = 4 * 1024 * 1024;

// The length of the chunk that starts aData: aSize when aSize is at most
// kVXChunkMin, else at most min(aSize, kVXChunkMax). aData must hold
// kVXChunkMax bytes unless it ends the stream.
qsizetype ChunkCut(const uchar* aData, qsizetype aSize);

// Reads aStream to its end and calls aChunk with each chunk, in order, in a
// buffer of bounded size; an empty stream has no chunk. Raises when it
// cannot be read.
void ChunksRead(QIODevice& aStream, const std::function<void(QByteArrayView aChunk)>& aChunk);
