#include "VX_Rate.h"

#include <algorithm>
#include <cmath>

namespace {

// Spans shorter than this say more about when reads woke than about the line.
constexpr qint64 kSpanMinMs = 500;

} // namespace

QString VXBytesText(qint64 aBytes) {
  if (aBytes < 1000)
    return QStringLiteral("%1 B").arg(aBytes);
  static const char* const kUnits[] = {"KB", "MB", "GB", "TB"};
  double value = double(aBytes) / 1000.0;
  int unit = 0;
  // Rounded as shown, so that 999.96 KB reads "1.0 MB", not "1000.0 KB".
  while (unit < 3 && std::round(value * 10.0) >= 10000.0) {
    value /= 1000.0;
    ++unit;
  }
  const int decimals = std::round(value * 10.0) < 1000.0 ? 1 : 0;
  return QStringLiteral("%1 %2").arg(value, 0, 'f', decimals).arg(QLatin1String(kUnits[unit]));
}

QString VXDurationText(double aSeconds) {
  const auto seconds = static_cast<qint64>(std::ceil(std::max(aSeconds, 0.0)));
  if (seconds < 60)
    return QStringLiteral("%1 s").arg(seconds);
  if (seconds < 3600)
    return QStringLiteral("%1 min %2 s").arg(seconds / 60).arg(seconds % 60);
  return QStringLiteral("%1 h %2 min").arg(seconds / 3600).arg(seconds % 3600 / 60);
}

TVXRateMeter::TVXRateMeter(qint64 aSmoothingMs) : fSmoothingMs(aSmoothingMs) {}

void TVXRateMeter::Start(qint64 aNowMs, qint64 aTotal, qint64 aDone) {
  fTotal = aTotal;
  fDone = aDone;
  fMarkMs = aNowMs;
  fMarkDone = aDone;
  fSpeed = -1.0;
}

void TVXRateMeter::Add(qint64 aNowMs, qint64 aDone) {
  if (aDone < fMarkDone) {
    fDone = aDone;
    fMarkMs = aNowMs;
    fMarkDone = aDone;
    return;
  }
  fDone = aDone;
  const qint64 span = aNowMs - fMarkMs;
  if (span < kSpanMinMs)
    return;
  const double speed = double(aDone - fMarkDone) * 1000.0 / double(span);
  // An average whose weights fade with time, not with the number of
  // reports, so that uneven reports weigh by how long they cover.
  const double weight = 1.0 - std::exp(-double(span) / double(fSmoothingMs));
  fSpeed = fSpeed < 0 ? speed : fSpeed + weight * (speed - fSpeed);
  fMarkMs = aNowMs;
  fMarkDone = aDone;
}

double TVXRateMeter::SecondsLeft() const {
  if (fSpeed <= 0)
    return -1.0;
  return double(std::max<qint64>(fTotal - fDone, 0)) / fSpeed;
}

QString TVXRateMeter::Text() const {
  QString text =
      QStringLiteral("Downloading %1 of %2").arg(VXBytesText(fDone), VXBytesText(fTotal));
  if (fSpeed < 0)
    return text;
  text += QStringLiteral(", %1/s").arg(VXBytesText(static_cast<qint64>(std::llround(fSpeed))));
  if (const double left = SecondsLeft(); left >= 0)
    text += QStringLiteral(", %1 left").arg(VXDurationText(left));
  return text;
}
