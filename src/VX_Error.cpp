#include "VX_Error.h"

EVXError::EVXError(const QString& aMessage)
    : std::runtime_error(aMessage.toStdString()), fMessage(aMessage) {}

QString VXAssertText(const QString& aMessage, const char* aModule, int aLine) {
  const QString message = aMessage.isEmpty() ? QStringLiteral("Assertion failure") : aMessage;
  return QStringLiteral("%1 (src\\%2, line %3)")
      .arg(message, QString::fromLatin1(aModule))
      .arg(aLine);
}

void VXAssertFail(const QString& aMessage, const char* aModule, int aLine) {
  throw EVXError(VXAssertText(aMessage, aModule, aLine));
}
