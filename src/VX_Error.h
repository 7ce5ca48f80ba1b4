#pragma once
// The program's one error type, and its assertions, which are never switched off.
#include <QString>
#include <exception>
#include <stdexcept>

class EVXError : public std::runtime_error {
public:
  explicit EVXError(const QString& aMessage);
  QString Message() const { return fMessage; }

private:
  QString fMessage;
};

// The text of any caught error: the message of ours, what() of another
// standard one, "Unknown error" for anything else.
QString ErrorMessageOf(const std::exception_ptr& aError);

// "<message> (src\<module>, line <line>)"; the message defaults to "Assertion failure".
// Module and line name the place the failure is reported under, which callers
// and stored logs rely on, not the C++ source position.
QString VXAssertText(const QString& aMessage, const char* aModule, int aLine);

[[noreturn]] void VXAssertFail(const QString& aMessage, const char* aModule, int aLine);

inline void VXAssert(bool aCondition, const QString& aMessage, const char* aModule, int aLine) {
  if (!aCondition)
    VXAssertFail(aMessage, aModule, aLine);
}
