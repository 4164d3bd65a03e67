/*
 * Tests the observable behaviour of FileLock, FileLockHold and FileLockManager. Shared holds keep
 * exclusive tries out until the last one is released, and holds may move to and be released on
 * other threads. A blocked reader wakes once the writer releases. The manager hands out one lock
 * per path while some caller references it. Each test builds its own lock or manager, so no state
 * passes between tests.
 */
#include "quarn/storage/io/lock_registry.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quarn::storage {
namespace {

using namespace std::chrono_literals;
using Mode = FileLockHold::Mode;

TEST(FileLock, ReadersExcludeRemoversUntilTheLastReaderLetsGo) {
  auto lock = std::make_shared<FileLock>();
  FileLockHold first(lock, Mode::kShared);
  FileLockHold second(lock, Mode::kShared);
  // Two shared holds are live, so the exclusive try must come back as an empty hold.
  EXPECT_FALSE(FileLockHold::TryExclusive(lock));
  first.Release();
  // One reader still holds, so releasing the other alone must not admit a remover.
  EXPECT_FALSE(FileLockHold::TryExclusive(lock));
  second = FileLockHold();  // assignment releases the old hold
  FileLockHold remover = FileLockHold::TryExclusive(lock);
  ASSERT_TRUE(remover);
  // While the exclusive hold exists, even a plain shared try on the lock fails.
  EXPECT_FALSE(lock->TryLockShared());
  EXPECT_FALSE(FileLockHold::TryExclusive(lock));
}

TEST(FileLock, AHoldTakenOnOneThreadIsReleasedOnAnother) {
  auto lock = std::make_shared<FileLock>();
  FileLockHold hold(lock, Mode::kShared);
  // The hold is moved into the lambda, so the release runs on the other thread and the lock is
  // free once join returns.
  std::thread([h = std::move(hold)]() mutable { h.Release(); }).join();
  EXPECT_TRUE(FileLockHold::TryExclusive(lock));

  FileLockHold writer(lock, Mode::kExclusive);
  std::thread([h = std::move(writer)]() mutable {}).join();  // released by the destructor there
  EXPECT_TRUE(FileLockHold::TryExclusive(lock));
}

TEST(FileLock, AWaitingReaderProceedsWhenTheWriterReleases) {
  auto lock = std::make_shared<FileLock>();
  FileLockHold writer(lock, Mode::kExclusive);
  std::promise<void> started;
  // started is set before the blocking constructor, so the release comes only once this thread
  // runs. It may come before the reader reaches the lock, and the test passes either way.
  auto reader = std::async(std::launch::async, [&] {
    started.set_value();
    FileLockHold hold(lock, Mode::kShared);  // blocks until the writer lets go
    return hold.Held();
  });
  started.get_future().wait();
  writer.Release();
  // A bounded wait turns a reader that never wakes into a failure instead of a hung test.
  ASSERT_EQ(reader.wait_for(10s), std::future_status::ready) << "reader never got the lock";
  EXPECT_TRUE(reader.get());
}

TEST(FileLockManager, OnePathOneLockWhileReferenced) {
  FileLockManager registry;
  std::shared_ptr<FileLock> a = registry.GetFileLock("/data/files/a");
  EXPECT_EQ(registry.GetFileLock("/data/files/a"), a);
  EXPECT_NE(registry.GetFileLock("/data/files/b"), a);

  // A held lock dropped from the registry stays valid for its holder; the path gets a new one.
  FileLockHold hold(a, Mode::kShared);
  registry.RemoveFileLock("/data/files/a");
  std::shared_ptr<FileLock> fresh = registry.GetFileLock("/data/files/a");
  EXPECT_NE(fresh, a);
  EXPECT_TRUE(FileLockHold::TryExclusive(fresh));
  EXPECT_FALSE(FileLockHold::TryExclusive(a));
}

TEST(FileLockManager, ForgetsPathsNobodyReferences) {
  FileLockManager registry;
  std::shared_ptr<FileLock> kept = registry.GetFileLock("kept");
  // Each returned pointer is a temporary dropped at once, so the test expects only "kept" to stay
  // counted.
  for (int i = 0; i < 5000; ++i) registry.GetFileLock("path-" + std::to_string(i));
  EXPECT_EQ(registry.LiveLocks(), 1u);
  EXPECT_EQ(registry.GetFileLock("kept"), kept);
}

TEST(FileLockManager, ConcurrentCallersOfOnePathShareItsLock) {
  FileLockManager registry;
  constexpr int kThreads = 16;
  std::vector<std::shared_ptr<FileLock>> got(kThreads);
  std::atomic<int> in_critical{0};
  std::atomic<int> overlaps{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        got[t] = registry.GetFileLock("shared");
        for (int i = 0; i < 200; ++i) {
          // Each iteration looks the path up again, so any two threads given different locks could
          // overlap here, and overlaps would count it.
          FileLockHold hold(registry.GetFileLock("shared"), Mode::kExclusive);
          if (in_critical.fetch_add(1) != 0) overlaps.fetch_add(1);
          in_critical.fetch_sub(1);
        }
      });
    }
  }
  // The jthreads joined at the end of the block above, so every entry of got is written by now.
  for (const auto& lock : got) EXPECT_EQ(lock, got[0]);
  EXPECT_EQ(overlaps.load(), 0);
}

}  // namespace
}  // namespace quarn::storage
