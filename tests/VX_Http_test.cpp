#include "TestSupport.h"
#include "VX_Http.h"

#include <QDateTime>
#include <QLocale>
#include <gtest/gtest.h>

// Retry-After in seconds or as an HTTP date; anything else asks for nothing.
TEST(VXHttp, RetryAfterInSecondsOrAsADate) {
  const QDateTime inAMinute = QDateTime::currentDateTimeUtc().addSecs(60);
  const QByteArray date =
      QLocale::c()
          .toString(inAMinute, QStringLiteral("ddd, dd MMM yyyy hh:mm:ss 'GMT'"))
          .toLatin1();
  const struct {
    QByteArray value;
    qint64 least;
    qint64 most;
  } cases[] = {
      {"1", 1000, 1000},
      {" 120 ", 120000, 120000},
      {"0", 0, 0},
      {date, 55000, 60000},
      {"Wed, 21 Oct 2015 07:28:00 GMT", 0, 0}, // past: at once
      {"", -1, -1},
      {"-5", -1, -1},
      {"soon", -1, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.toStdString());
    const qint64 ms = RetryAfterMs(c.value);
    EXPECT_TRUE(ms >= c.least && ms <= c.most) << ms;
  }
}

// The pauses double from the first, each between its half and its whole;
// the server's longer pause replaces one; the tries and the time are bounded.
TEST(VXHttp, RetriesBackOffWithinTheirBounds) {
  TVXRetries retries({5, 100, 1000});
  const qint64 first = retries.Next(QStringLiteral("x"));
  const qint64 second = retries.Next(QStringLiteral("x"));
  EXPECT_TRUE(first >= 50 && first <= 100) << first;
  EXPECT_TRUE(second >= 100 && second <= 200) << second;
  EXPECT_EQ(retries.Next(QStringLiteral("x"), 600), 600);
  EXPECT_EQ(ErrorTextOf([&] { retries.Next(QStringLiteral("Bad reply code 429"), 5000); }),
            QStringLiteral("Bad reply code 429 - the server asks to wait 5 s, longer than the "
                           "launcher waits"));
  retries.Next(QStringLiteral("x"));
  EXPECT_EQ(retries.Tries(), 5);
  EXPECT_EQ(ErrorTextOf([&] { retries.Next(QStringLiteral("Connection refused")); }),
            QStringLiteral("Connection refused (5 tries)"));

  // All pauses together stay within the bound.
  TVXRetries bounded({100, 400, 1000});
  qint64 waited = 0;
  const QString error = ErrorTextOf([&] {
    for (;;)
      waited += bounded.Next(QStringLiteral("Reset"));
  });
  EXPECT_EQ(error, QStringLiteral("Reset (%1 tries)").arg(bounded.Tries()));
  EXPECT_LE(waited, 1000);
  EXPECT_LT(bounded.Tries(), 10);
}
