/*
 * Runs waiters on other threads through BlockingCall. The tests check that Set wakes both the
 * plain and the context-bound Wait, that a cancelled context ends a Wait with false, and that
 * WaitGroup's waits return once every worker has called Done.
 */
#include "base/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context.h"
#include "support/blocking_call.h"

namespace kav {
namespace {

using testing::BlockingCall;
using namespace std::chrono_literals;

// Blocks until stop is requested, without polling.
TEST(Event, SetWakesEveryWaiterAndStaysSet) {
  Event event;
  EXPECT_FALSE(event.IsSet());
  // An unset event times out with false.
  EXPECT_FALSE(event.WaitFor(1ms));
  BlockingCall<bool> plain([&] {
    event.Wait();
    return true;
  });
  ContextPtr ctx = WithCancel(Background());
  BlockingCall<bool> with_context([&] { return event.Wait(*ctx); });
  // Both callers are blocked before Set, so the test shows that waiting threads are woken, not an
  // already-set check.
  plain.WaitUntilBlocked();
  with_context.WaitUntilBlocked();
  event.Set();
  EXPECT_EQ(plain.Result(), true);
  EXPECT_EQ(with_context.Result(), true);
  EXPECT_TRUE(event.IsSet());
  EXPECT_TRUE(event.WaitFor(0ms));
  event.Set();  // idempotent
  EXPECT_TRUE(event.Wait(*ctx));
}

TEST(Event, WaitEndsWithItsContext) {
  Event event;
  ContextPtr ctx = WithCancel(Background());
  BlockingCall<bool> wait([&] { return event.Wait(*ctx); });
  wait.WaitUntilBlocked();
  ctx->Cancel();
  const std::optional<bool> got = wait.Result();
  // Setting the event frees a Wait that ignored the cancel, so the test ends instead of hanging.
  if (!got) event.Set();  // backstop
  ASSERT_TRUE(got.has_value()) << "Wait did not end with its context";
  EXPECT_FALSE(*got);
  // An event that is already set wins over an ended context.
  event.Set();
  // Here the context has already ended, yet the set event gives true.
  EXPECT_TRUE(event.Wait(*ctx));
}

TEST(WaitGroup, WaitReturnsWhenAllWorkIsDone) {
  WaitGroup wg;
  // A zero count returns at once.
  wg.Wait();  // nothing outstanding
  EXPECT_TRUE(wg.WaitFor(0ms));
  std::atomic<int> done{0};
  constexpr int kWorkers = 5;
  wg.Add(kWorkers);
  std::vector<std::jthread> workers;
  for (int i = 0; i < kWorkers; ++i) {
    workers.emplace_back([&] {
      ++done;
      wg.Done();
    });
  }
  EXPECT_TRUE(wg.WaitFor(10s));
  EXPECT_EQ(done.load(), kWorkers);

  wg.Add();
  // One outstanding unit keeps the wait from succeeding.
  EXPECT_FALSE(wg.WaitFor(1ms));
  wg.Done();
  EXPECT_TRUE(wg.WaitFor(0ms));
}

}  // namespace
}  // namespace kav
