#pragma once
// The pace of a transfer as the player reads it: bytes done of the total, the
// speed smoothed over a few seconds, and the time left once the speed is
// known. Fed with times passed in, so that it holds no clock of its own.
#include <QString>

#include <QtGlobal>

#include <functional>

// "512 B", "4.1 KB", "12.3 MB", "1.2 GB": decimal units, one decimal below 100.
QString VXBytesText(qint64 aBytes);
// "27 s", "3 min 5 s", "2 h 43 min"; seconds are rounded up.
QString VXDurationText(double aSeconds);

class TVXRateMeter {
public:
  // aSmoothingMs: the time over which older speeds fade (the moving
  // average's time constant).
  explicit TVXRateMeter(qint64 aSmoothingMs = 5000);

  // A transfer of aTotal bytes starts at aNowMs (any steady clock, in ms)
  // with aDone of them held already; what was measured before is dropped.
  void Start(qint64 aNowMs, qint64 aTotal, qint64 aDone = 0);
  // The bytes done by aNowMs. A shorter span than a measurement needs is
  // added to the next one; fewer bytes than before start the count anew
  // (a download begun afresh).
  void Add(qint64 aNowMs, qint64 aDone);

  qint64 Done() const { return fDone; }
  qint64 Total() const { return fTotal; }
  // Bytes per second; negative until a first span has been measured.
  double Speed() const { return fSpeed; }
  // Seconds left at the current speed; negative while the speed is unknown
  // or nothing comes.
  double SecondsLeft() const;
  // "Downloading 12.3 MB of 40.0 MB, 1.2 MB/s, 27 s left"; only the sizes
  // while the speed is unknown.
  QString Text() const;

private:
  qint64 fSmoothingMs;
  qint64 fTotal = 0;
  qint64 fDone = 0;
  qint64 fMarkMs = 0;   // start of the span being measured
  qint64 fMarkDone = 0; // bytes done at its start
  double fSpeed = -1.0;
};

// A transfer's bytes done of aTotal, for a meter on the UI thread.
using TVXTransferEvent = std::function<void(qint64 aDone, qint64 aTotal)>;
