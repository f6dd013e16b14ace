#include "foundation/rw_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/wait.h"

namespace ostrel {
namespace {

using test::WaitFor;

struct TNesting {
  std::string name;
  std::function<void(TRWLock&)> body;
};

class RwLockNesting : public ::testing::TestWithParam<TNesting> {};

// Each nesting the lock allows must return at once on a single thread.
TEST_P(RwLockNesting, AllowedNestingDoesNotBlock) {
  TRWLock lock;
  GetParam().body(lock);
  EXPECT_FALSE(lock.IsHeld());
}

INSTANTIATE_TEST_SUITE_P(
    Reentry, RwLockNesting,
    ::testing::Values(
        TNesting{"SharedInShared",
                 [](TRWLock& l) {
                   TReadGuard a(l);
                   TReadGuard b(l);
                   TReadGuard c(l);
                   EXPECT_FALSE(l.IsWriter());
                 }},
        TNesting{"SharedInExclusive",
                 [](TRWLock& l) {
                   TWriteGuard a(l);
                   TReadGuard b(l);
                   EXPECT_TRUE(l.IsWriter());
                 }},
        TNesting{"ExclusiveInExclusive",
                 [](TRWLock& l) {
                   TWriteGuard a(l);
                   TWriteGuard b(l);
                   { TReadGuard c(l); }
                   TWriteGuard d(l);
                   EXPECT_TRUE(l.IsWriter());
                 }},
        TNesting{"StdGuards",
                 [](TRWLock& l) {
                   std::unique_lock a(l);
                   std::shared_lock b(l);
                   std::unique_lock c(l);
                 }}),
    [](const auto& info) { return info.param.name; });

TEST(RwLock, ExclusiveInsideSharedIsRefusedNotDeadlocked) {
  TRWLock lock;
  TReadGuard read(lock);
  EXPECT_THROW(lock.BeginWrite(), ELockRecursionException);
  EXPECT_TRUE(lock.IsHeld());
  EXPECT_FALSE(lock.IsWriter());
}

// Two readers must be able to hold the lock at the same moment.
TEST(RwLock, ReadersShare) {
  TRWLock lock;
  std::atomic<int> inside{0};
  auto reader = [&] {
    TReadGuard g(lock);
    ++inside;
    EXPECT_TRUE(WaitFor([&] { return inside.load() == 2; }));
  };
  std::thread a(reader), b(reader);
  a.join();
  b.join();
}

// Writers exclude each other and readers: the pair stays equal for every reader, and
// no increment is lost (ThreadSanitizer sees any overlap as a race).
TEST(RwLock, WritersExcludeEveryone) {
  TRWLock lock;
  long first = 0, second = 0;
  std::atomic<bool> mismatch{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        TWriteGuard w(lock);
        ++first;
        TWriteGuard again(lock);
        ++second;
      }
    });
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        TReadGuard r(lock);
        TReadGuard again(lock);
        if (first != second) mismatch = true;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(mismatch.load());
  EXPECT_EQ(first, 6000);
  EXPECT_EQ(second, 6000);
}

// A reader that takes the lock again while a writer waits must not be held up by
// that writer (it would wait for itself).
TEST(RwLock, ReentrantReaderPassesWaitingWriter) {
  TRWLock lock;
  std::atomic<bool> written{false};
  lock.BeginRead();
  std::thread writer([&] {
    TWriteGuard w(lock);
    written = true;
  });
  ASSERT_TRUE(WaitFor([&] { return lock.WaitingWriters() == 1; }));
  lock.BeginRead();  // would deadlock with a plain writer-preferring lock
  EXPECT_FALSE(written.load());
  lock.EndRead();
  EXPECT_FALSE(written.load());
  lock.EndRead();
  writer.join();
  EXPECT_TRUE(written.load());
}

// A new reader waits behind a waiting writer, so readers cannot starve writers.
TEST(RwLock, NewReaderQueuesBehindWaitingWriter) {
  TRWLock lock;
  std::vector<std::string> order;
  std::mutex orderGuard;
  auto note = [&](const char* what) {
    std::lock_guard g(orderGuard);
    order.emplace_back(what);
  };
  lock.BeginRead();
  std::thread writer([&] {
    TWriteGuard w(lock);
    note("writer");
  });
  ASSERT_TRUE(WaitFor([&] { return lock.WaitingWriters() == 1; }));
  std::thread reader([&] {
    TReadGuard r(lock);
    note("reader");
  });
  lock.EndRead();
  writer.join();
  reader.join();
  EXPECT_EQ(order, (std::vector<std::string>{"writer", "reader"}));
}

// Leaving the exclusive hold while still holding shared keeps the thread a reader:
// a writer has to wait for that shared hold too.
TEST(RwLock, SharedHoldOutlivesExclusiveHold) {
  TRWLock lock;
  std::atomic<bool> written{false};
  lock.BeginWrite();
  lock.BeginRead();
  lock.EndWrite();
  EXPECT_TRUE(lock.IsHeld());
  std::thread writer([&] {
    TWriteGuard w(lock);
    written = true;
  });
  ASSERT_TRUE(WaitFor([&] { return lock.WaitingWriters() == 1; }));
  EXPECT_FALSE(written.load());
  lock.EndRead();
  writer.join();
  EXPECT_TRUE(written.load());
}

}  // namespace
}  // namespace ostrel
