// A diff of any bytes applied by the diff adapter and library to a fixed old
// file, as the patcher applies the diff members of a patch.
#include "FuzzSupport.h"
#include "VX_Error.h"
#include "VX_HDiffPatch.h"

#include <QDir>

#include <memory>

namespace {

// The library is loaded from the current folder, as in the game folder.
TVXHDiffPatch& Adapter() {
  static const std::unique_ptr<TVXHDiffPatch> adapter = [] {
    FuzzLibraryPreload(FuzzSandbox());
    const QString previous = QDir::currentPath();
    QDir::setCurrent(FuzzSandbox());
    auto made = std::make_unique<TVXHDiffPatch>(1, nullptr);
    QDir::setCurrent(previous);
    return made;
  }();
  return *adapter;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Adapter();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  static const QByteArray old = FuzzFixture(QStringLiteral("hdiffpatch/text.old"));
  const QByteArray diff = FuzzBytes(aData, aSize);
  QByteArray result;
  try {
    Adapter().PatchApply(old, diff, result);
  } catch (const EVXError&) {
  }
  return 0;
}
