#include "VX_UISync.h"

#include "TestSupport.h"
#include "VX_Error.h"

#include <QCoreApplication>
#include <QThread>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

// The worker posts while the UI thread serves no events at all: every post
// returns, and the actions then run on the UI thread in the order posted.
TEST(UIQueue, PostsNeverWaitForTheUIThread) {
  TVXUIQueue queue;
  std::vector<int> ran;
  bool onUIThread = true;
  std::thread worker([&] {
    for (int i = 0; i < 5000; ++i)
      queue.Post([&, i] {
        onUIThread = onUIThread && QThread::currentThread() == qApp->thread();
        ran.push_back(i);
      });
  });
  worker.join(); // the UI thread serves nothing meanwhile
  EXPECT_TRUE(ran.empty());
  ASSERT_TRUE(WaitUntil([&] { return ran.size() == 5000; }));
  EXPECT_TRUE(onUIThread);
  for (int i = 0; i < 5000; ++i)
    ASSERT_EQ(ran[size_t(i)], i);
}

// A waited-for hand-off runs after every action posted before it, and the
// worker's waits are served while the UI thread waits for the thread.
TEST(UIQueue, SendRunsAfterEveryEarlierPost) {
  TVXUIQueue queue;
  std::vector<int> ran;
  std::vector<size_t> seenAtSend;
  QThread* worker = QThread::create([&] {
    for (int i = 0; i < 3000; ++i) {
      queue.Post([&, i] { ran.push_back(i); });
      if (i % 1000 == 999)
        queue.Send([&] { seenAtSend.push_back(ran.size()); });
    }
  });
  worker->start();
  ThreadWaitServing(*worker);
  queue.Drain();
  delete worker;
  EXPECT_EQ(seenAtSend, (std::vector<size_t>{1000, 2000, 3000}));
  ASSERT_EQ(ran.size(), 3000u);
  for (int i = 0; i < 3000; ++i)
    ASSERT_EQ(ran[size_t(i)], i);
}

// A posted action's error stays for the worker to see; the first one is
// kept, and the actions after it still run. A waited-for one raises in the worker.
TEST(UIQueue, ErrorsOfActions) {
  TVXUIQueue queue;
  int ran = 0;
  QString sendError;
  QThread* worker = QThread::create([&] {
    queue.Post([&] { ++ran; });
    queue.Post([] { throw EVXError("first"); });
    queue.Post([] { throw EVXError("second"); });
    queue.Post([&] { ++ran; });
    sendError = ErrorTextOf([&] { queue.Send([] { throw EVXError("sent"); }); });
  });
  worker->start();
  ThreadWaitServing(*worker);
  delete worker;
  EXPECT_EQ(ran, 2);
  ASSERT_TRUE(queue.Error());
  EXPECT_EQ(ErrorMessageOf(queue.Error()), "first");
  EXPECT_EQ(sendError, "sent");
}
