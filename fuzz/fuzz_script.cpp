// The "script" member: its bytes loaded as a patch script.
#include "FuzzSupport.h"
#include "VX_Error.h"
#include "VX_PatchScript.h"

#include <QBuffer>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  QBuffer stream;
  stream.setData(FuzzBytes(aData, aSize));
  stream.open(QIODevice::ReadOnly);
  TVXPatchScript script;
  try {
    script.LoadFromStream(stream);
  } catch (const EVXError&) {
    // A bad line: the lines before it stay loaded and are checked below.
  }
  FuzzCheck(script.size() <= kVXPatchScriptLinesMax, QStringLiteral("too many operations"));
  // Every operation read is written back to a line that reads the same.
  for (const TVXPatchOperation& operation : script) {
    const QString line = operation.ToLine();
    FuzzCheck(TVXPatchOperation::NewFromLine(line) == operation,
              QStringLiteral("line does not read back: %1").arg(line.left(200)));
  }
  return 0;
}
