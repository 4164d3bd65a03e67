/*
 * Checks Channel's ordering and capacity, how Close, Send, an ended Context and a timeout each
 * wake a call blocked in another thread, and that many senders and receivers deliver every item
 * exactly once. Blocking calls run through BlockingCall; an empty Result() is read as the call
 * never having returned, and the test then closes the channel so the thread can still finish.
 */
#include "base/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <numeric>
#include <optional>
#include <thread>
#include <vector>

#include "base/context.h"
#include "support/blocking_call.h"

namespace kav {
namespace {

using testing::BlockingCall;
using namespace std::chrono_literals;

TEST(Channel, DeliversInOrderUpToCapacity) {
  Channel<int> ch(2);
  EXPECT_EQ(ch.Capacity(), 2u);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.Send(2));
  EXPECT_FALSE(ch.TrySend(3));  // full
  EXPECT_EQ(ch.Size(), 2u);
  EXPECT_EQ(ch.Receive(), 1);
  EXPECT_EQ(ch.TryReceive(), 2);
  EXPECT_EQ(ch.TryReceive(), std::nullopt);  // empty
  EXPECT_EQ(Channel<int>(0).Capacity(), 1u);  // a capacity below 1 is taken as 1
}

TEST(Channel, CloseWakesABlockedSenderAndKeepsWhatWasQueued) {
  Channel<int> ch(1);
  // Fills the single slot, so the Send of 2 below has to wait for room.
  ASSERT_TRUE(ch.Send(1));
  BlockingCall<bool> send([&] { return ch.Send(2); });
  send.WaitUntilBlocked();
  ch.Close();
  const std::optional<bool> sent = send.Result();
  ASSERT_TRUE(sent.has_value()) << "Send did not wake on Close";
  EXPECT_FALSE(*sent);
  EXPECT_TRUE(ch.Closed());
  EXPECT_FALSE(ch.Send(3));
  EXPECT_FALSE(ch.TrySend(3));
  // Receivers drain the queue first, then see the end.
  EXPECT_EQ(ch.Receive(), 1);
  // Closed and drained: Receive returns nothing at once instead of blocking.
  EXPECT_EQ(ch.Receive(), std::nullopt);
  EXPECT_EQ(ch.TryReceive(), std::nullopt);
  ch.Close();  // idempotent
}

TEST(Channel, CloseWakesABlockedReceiver) {
  Channel<int> ch(4);
  BlockingCall<std::optional<int>> receive([&] { return ch.Receive(); });
  receive.WaitUntilBlocked();
  ch.Close();
  const auto got = receive.Result();
  ASSERT_TRUE(got.has_value()) << "Receive did not wake on Close";
  EXPECT_EQ(*got, std::nullopt);
}

TEST(Channel, SendWakesABlockedReceiver) {
  Channel<std::unique_ptr<int>> ch(1);  // move-only items
  BlockingCall<std::optional<std::unique_ptr<int>>> receive([&] { return ch.Receive(); });
  receive.WaitUntilBlocked();
  ASSERT_TRUE(ch.Send(std::make_unique<int>(7)));
  auto got = receive.Result();
  // Closing wakes a receiver that never returned, so its thread can end instead of hanging the
  // test.
  if (!got) ch.Close();
  ASSERT_TRUE(got.has_value()) << "Receive did not wake on Send";
  ASSERT_TRUE(got->has_value());
  // Three layers: the optional from Result(), the optional from Receive(), then the unique_ptr.
  EXPECT_EQ(***got, 7);
}

TEST(Channel, EndedContextWakesBlockedCalls) {
  Channel<int> ch(1);
  ContextPtr ctx = WithCancel(Background());
  BlockingCall<std::optional<int>> receive([&] { return ch.Receive(*ctx); });
  receive.WaitUntilBlocked();
  // Cancel runs the OnDone callback registered inside Receive(ctx), which wakes the waiter so it
  // sees Done().
  ctx->Cancel();
  auto got = receive.Result();
  if (!got) ch.Close();  // backstop, so the thread can be joined
  ASSERT_TRUE(got.has_value()) << "Receive did not wake when its context ended";
  EXPECT_EQ(*got, std::nullopt);

  ASSERT_TRUE(ch.Send(1));
  ContextPtr send_ctx = WithCancel(Background());
  BlockingCall<bool> send([&] { return ch.Send(2, *send_ctx); });
  send.WaitUntilBlocked();
  send_ctx->Cancel();
  auto sent = send.Result();
  if (!sent) ch.Close();
  ASSERT_TRUE(sent.has_value()) << "Send did not wake when its context ended";
  EXPECT_FALSE(*sent);
  EXPECT_EQ(ch.Size(), 1u);  // the refused item was not queued
  // The context has already ended, so the wait predicate holds at once; the queue is full, so Send
  // returns false without blocking.
  EXPECT_FALSE(ch.Send(3, *send_ctx));  // already ended: does not wait
}

TEST(Channel, DeadlineWakesABlockedReceive) {
  Channel<int> ch(1);
  // Nothing cancels this context; the call can only wake when the deadline timer ends it 20 ms
  // later.
  ContextPtr ctx = WithTimeout(Background(), 20ms);
  BlockingCall<std::optional<int>> receive([&] { return ch.Receive(*ctx); });
  auto got = receive.Result();
  if (!got) ch.Close();
  ASSERT_TRUE(got.has_value()) << "Receive did not wake at its context's deadline";
  EXPECT_EQ(*got, std::nullopt);
  ASSERT_TRUE(ctx->Err().has_value());
  EXPECT_TRUE(Is(*ctx->Err(), ErrDeadlineExceeded()));
}

TEST(Channel, ReceiveForGivesUpAfterItsTimeout) {
  Channel<int> ch(1);
  EXPECT_EQ(ch.ReceiveFor(1ms), std::nullopt);
  ASSERT_TRUE(ch.Send(5));
  EXPECT_EQ(ch.ReceiveFor(1ms), 5);
  ContextPtr live = WithCancel(Background());
  // The 5 was taken above, so with a live context only the timeout can end the wait.
  EXPECT_EQ(ch.ReceiveFor(*live, 1ms), std::nullopt);
}

TEST(Channel, ManyProducersAndConsumersDeliverEachItemOnce) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 2000;
  Channel<int> ch(8);
  std::atomic<long long> sum{0};
  std::atomic<int> count{0};
  {
    // Each jthread joins when its vector goes away: the producers' inner scope joins them before
    // Close, so every item is queued first; the consumers then drain the queue and stop when
    // Receive returns nothing.
    std::vector<std::jthread> consumers;
    for (int c = 0; c < 3; ++c) {
      consumers.emplace_back([&] {
        while (std::optional<int> v = ch.Receive()) {
          sum += *v;
          ++count;
        }
      });
    }
    {
      std::vector<std::jthread> producers;
      for (int p = 0; p < kProducers; ++p) {
        // Producer p sends p*2000+1 through (p+1)*2000, so together the four producers cover
        // 1..8000 with no overlap.
        producers.emplace_back([&, p] {
          for (int i = 1; i <= kPerProducer; ++i) {
            ASSERT_TRUE(ch.Send(p * kPerProducer + i));
          }
        });
      }
    }
    ch.Close();
  }
  const long long n = kProducers * kPerProducer;
  EXPECT_EQ(count.load(), n);
  // Each value from 1 to n arrives once: n = 8000 gives 8000*8001/2 = 32004000.
  EXPECT_EQ(sum.load(), n * (n + 1) / 2);
}

}  // namespace
}  // namespace kav
