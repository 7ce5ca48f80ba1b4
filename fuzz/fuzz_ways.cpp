// The store's ways to a newest build: their bytes read as the launcher reads
// them from a server; whatever is accepted reads back the same from the text
// it writes.
#include "FuzzSupport.h"
#include "VX_Error.h"
#include "VX_StoreWays.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  TVXStoreWays ways;
  try {
    ways = StoreWaysParse(FuzzBytes(aData, aSize));
  } catch (const EVXError&) {
    return 0;
  }
  const TVXStoreWays again = StoreWaysParse(StoreWaysText(ways));
  FuzzCheck(again.Version == ways.Version && again.From == ways.From,
            QStringLiteral("ways do not read back"));
  for (const qint64 size : ways.From)
    FuzzCheck(size >= 0, QStringLiteral("a negative size"));
  return 0;
}
