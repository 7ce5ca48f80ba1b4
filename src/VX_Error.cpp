/*
 * Carries an error's text both as UTF-8 for what() and as the original QString, and turns a caught
 * exception back into text.
 */
#include "VX_Error.h"

EVXError::EVXError(const QString& aMessage)
    : std::runtime_error(aMessage.toStdString()), fMessage(aMessage) {}

QString VXAssertText(const QString& aMessage, const char* aModule, int aLine) {
  const QString message = aMessage.isEmpty() ? QStringLiteral("Assertion failure") : aMessage;
  // One arg() call: a message holding "%1" or the like stays as it is.
  return QStringLiteral("%1 (src\\%2, line %3)")
      .arg(message, QString::fromLatin1(aModule), QString::number(aLine));
}

void VXAssertFail(const QString& aMessage, const char* aModule, int aLine) {
  throw EVXError(VXAssertText(aMessage, aModule, aLine));
}

QString ErrorMessageOf(const std::exception_ptr& aError) {
  try {
    // aError must not be null: rethrow_exception has undefined behaviour then.
    std::rethrow_exception(aError);
  } catch (const EVXError& e) {
    // Caught ahead of its base std::exception, whose branch would decode the UTF-8 what() in the
    // local encoding.
    return e.Message();
  } catch (const std::exception& e) {
    return QString::fromLocal8Bit(e.what());
  } catch (...) {
    return QStringLiteral("Unknown error");
  }
}
