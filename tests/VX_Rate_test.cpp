/*
 * Checks the texts a download shows and the meter behind them. One table feeds byte counts and
 * durations straight to the formatters; another starts a meter, hands it samples in time order and
 * compares the finished line. The last test restarts one meter with part of the file already held.
 * The clock is passed in as milliseconds, so nothing here waits or depends on the machine's speed.
 */
#include "VX_Rate.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

TEST(VXRate, BytesAndDurationTexts) {
  const struct {
    qint64 bytes;
    const char* text;
  } sizes[] = {
      {0, "0 B"},        {999, "999 B"},     {1000, "1.0 KB"},      {99949, "99.9 KB"},
      {99950, "100 KB"}, {999960, "1.0 MB"}, {40001123, "40.0 MB"}, {1500000000, "1.5 GB"}};
  // The rounded value picks the unit and the decimal: 99950 would round to 100.0 KB and loses its
  // decimal, and 999960 would round to 1000 KB and moves on to 1.0 MB.
  for (const auto& c : sizes)
    EXPECT_EQ(VXBytesText(c.bytes).toStdString(), c.text);
  const struct {
    double seconds;
    const char* text;
  } durations[] = {{-3, "0 s"},           {0, "0 s"},         {26.2, "27 s"},
                   {59.5, "1 min 0 s"},   {185, "3 min 5 s"}, {3600, "1 h 0 min"},
                   {9764.9, "2 h 42 min"}};
  // Seconds round up before they are split, so 59.5 becomes 60 and reads 1 min 0 s. From an hour
  // on the seconds are dropped: 9764.9 is 2 h 42 min 45 s.
  for (const auto& c : durations)
    EXPECT_EQ(VXDurationText(c.seconds).toStdString(), c.text) << c.seconds;
}

// Samples fed as (ms, bytes done) after a start at 0 ms with nothing held.
TEST(VXRate, TextAfterSamples) {
  const struct {
    const char* label;
    qint64 total;
    std::vector<std::pair<qint64, qint64>> samples;
    const char* text;
  } cases[] = {
      {"nothing measured yet", 40000000, {}, "Downloading 0 B of 40.0 MB"},
      {"a span too short to measure", 1000000, {{100, 500000}}, "Downloading 500 KB of 1.0 MB"},
      {"short spans add up",
       40000000,
       {{300, 300000}, {600, 600000}},
       "Downloading 600 KB of 40.0 MB, 1.0 MB/s, 40 s left"},
      {"steady",
       40000000,
       {{1000, 1000000}, {2000, 2000000}},
       "Downloading 2.0 MB of 40.0 MB, 1.0 MB/s, 38 s left"},
      // exp(-1/5) of the old speed stays: one silent second does not halve it.
      {"a silent second fades the speed",
       40000000,
       {{1000, 1000000}, {2000, 1000000}},
       "Downloading 1.0 MB of 40.0 MB, 819 KB/s, 48 s left"},
      {"a burst lifts it only a little",
       40000000,
       {{1000, 1000000}, {2000, 11000000}},
       "Downloading 11.0 MB of 40.0 MB, 2.6 MB/s, 12 s left"},
      {"nothing comes: no time left", 40000000, {{1000, 0}}, "Downloading 0 B of 40.0 MB, 0 B/s"},
      {"the slow line of the complaint",
       40001123,
       {{1000, 4096}},
       "Downloading 4.1 KB of 40.0 MB, 4.1 KB/s, 2 h 42 min left"},
      {"a fresh start keeps the speed",
       40000000,
       {{1000, 1000000}, {1200, 0}},
       "Downloading 0 B of 40.0 MB, 1.0 MB/s, 40 s left"},
      {"done",
       2000000,
       {{1000, 1000000}, {2000, 2000000}},
       "Downloading 2.0 MB of 2.0 MB, 1.0 MB/s, 0 s left"},
  };
  for (const auto& c : cases) {
    TVXRateMeter meter;
    meter.Start(0, c.total);
    // For the burst, 0.819 of 1 MB/s plus 0.181 of 10 MB/s gives 2.63 MB/s; the 29 MB left take
    // 11.02 s, shown as 12.
    for (const auto& [ms, done] : c.samples)
      meter.Add(ms, done);
    EXPECT_EQ(meter.Text().toStdString(), c.text) << c.label;
  }
}

TEST(VXRate, StartDropsWhatWasMeasuredAndCountsBytesHeld) {
  TVXRateMeter meter;
  meter.Start(0, 1000000);
  meter.Add(1000, 500000);
  ASSERT_GT(meter.Speed(), 0);
  meter.Start(5000, 3000000, 1000000);
  // A negative value means not known yet. The speed before and after the restart is 500000, so
  // these two checks alone show that the old one was dropped.
  EXPECT_LT(meter.Speed(), 0);
  EXPECT_LT(meter.SecondsLeft(), 0);
  meter.Add(6000, 1500000);
  EXPECT_DOUBLE_EQ(meter.Speed(), 500000);
  EXPECT_DOUBLE_EQ(meter.SecondsLeft(), 3);
}
