#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/sync.h"
#include "support/blocking_call.h"
#include "support/thread_wait.h"

namespace kav {
namespace {

using testing::BlockingCall;
using namespace std::chrono_literals;

bool IsReason(const ContextPtr& ctx, const Error& reason) {
  const std::optional<Error> err = ctx->Err();
  return err.has_value() && Is(*err, reason);
}

TEST(Context, BackgroundNeverEnds) {
  ContextPtr bg = Background();
  EXPECT_EQ(bg, Background());
  bg->Cancel();
  EXPECT_FALSE(bg->Done());
  EXPECT_EQ(bg->Err(), std::nullopt);
  EXPECT_EQ(bg->Deadline(), std::nullopt);
  EXPECT_FALSE(bg->WaitFor(1ms));
}

TEST(Context, CancelEndsOnceWithTheFirstReason) {
  ContextPtr ctx = WithCancel(Background());
  EXPECT_FALSE(ctx->Done());
  EXPECT_EQ(ctx->Err(), std::nullopt);
  ctx->Cancel();
  EXPECT_TRUE(ctx->Done());
  EXPECT_TRUE(IsReason(ctx, ErrCanceled()));
  EXPECT_EQ(ctx->Err()->What(), "context canceled");
  EXPECT_TRUE(ctx->WaitFor(0ms));
  ctx->Wait();  // returns at once

  ContextPtr expired = WithTimeout(Background(), -1s);  // a deadline in the past ends it at once
  EXPECT_TRUE(IsReason(expired, ErrDeadlineExceeded()));
  EXPECT_EQ(expired->Err()->What(), "context deadline exceeded");
  expired->Cancel();  // too late: the first reason stays
  EXPECT_TRUE(IsReason(expired, ErrDeadlineExceeded()));
}

TEST(Context, ParentEndPropagatesToDescendantsWithTheParentsReason) {
  ContextPtr parent = WithCancel(Background());
  ContextPtr child = WithCancel(parent);
  ContextPtr grandchild = WithTimeout(child, 1h);
  ContextPtr sibling = WithCancel(parent);
  sibling->Cancel();  // a child's end does not reach its parent or siblings
  EXPECT_FALSE(parent->Done());
  EXPECT_FALSE(child->Done());

  parent->Cancel();
  EXPECT_TRUE(IsReason(child, ErrCanceled()));
  EXPECT_TRUE(IsReason(grandchild, ErrCanceled()));

  // A parent that ends by its deadline hands that reason down, and wakes waits below.
  ContextPtr timed = WithTimeout(Background(), 20ms);
  ContextPtr below = WithCancel(WithCancel(timed));  // the middle context is kept alive by `below`
  EXPECT_TRUE(below->WaitFor(10s)) << "a descendant did not end at its ancestor's deadline";
  EXPECT_TRUE(IsReason(below, ErrDeadlineExceeded()));
  EXPECT_TRUE(IsReason(timed, ErrDeadlineExceeded()));

  // A context made below one that already ended is born ended.
  ContextPtr late = WithCancel(parent);
  EXPECT_TRUE(IsReason(late, ErrCanceled()));
  EXPECT_TRUE(IsReason(WithCancel(timed), ErrDeadlineExceeded()));
}

TEST(Context, DeadlinesAreInheritedAndOnlyShortened) {
  ContextPtr outer = WithTimeout(Background(), 1h);
  ASSERT_TRUE(outer->Deadline().has_value());
  EXPECT_EQ(WithCancel(outer)->Deadline(), outer->Deadline());
  EXPECT_EQ(WithTimeout(outer, 2h)->Deadline(), outer->Deadline());  // cannot outlive the parent
  ContextPtr inner = WithTimeout(outer, 1min);
  ASSERT_TRUE(inner->Deadline().has_value());
  EXPECT_LT(*inner->Deadline(), *outer->Deadline());
  // A time-out too long to represent means no deadline rather than an overflow.
  ContextPtr forever = WithTimeout(Background(), std::chrono::nanoseconds::max());
  EXPECT_EQ(forever->Deadline(), std::nullopt);
  EXPECT_FALSE(forever->Done());
}

TEST(Context, DeadlineWakesABlockedWait) {
  ContextPtr ctx = WithTimeout(Background(), 20ms);
  Event never;
  BlockingCall<bool> wait([&] { return never.Wait(*ctx); });
  const std::optional<bool> got = wait.Result();
  if (!got) never.Set();  // backstop, so the thread can be joined
  ASSERT_TRUE(got.has_value()) << "Event::Wait did not wake at its context's deadline";
  EXPECT_FALSE(*got);
  EXPECT_TRUE(IsReason(ctx, ErrDeadlineExceeded()));
}

TEST(Context, OnDoneRunsOnceWhenTheContextEnds) {
  ContextPtr ctx = WithCancel(Background());
  int runs = 0;
  ContextRegistration reg = ctx->OnDone([&] { ++runs; });
  EXPECT_EQ(runs, 0);
  ctx->Cancel();
  EXPECT_EQ(runs, 1);
  ctx->Cancel();
  EXPECT_EQ(runs, 1);
}

TEST(Context, OnDoneOnAnEndedContextRunsAtOnceOnTheCaller) {
  ContextPtr ctx = WithCancel(Background());
  ctx->Cancel();
  std::thread::id ran_on;
  ContextRegistration reg = ctx->OnDone([&] { ran_on = std::this_thread::get_id(); });
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST(Context, EndedRegistrationNeverRuns) {
  ContextPtr ctx = WithCancel(Background());
  bool ran = false;
  {
    ContextRegistration reg = ctx->OnDone([&] { ran = true; });
  }
  ContextRegistration moved_away;
  {
    ContextRegistration reg = ctx->OnDone([&] { ran = true; });
    moved_away = std::move(reg);  // the registration travels with the move...
  }
  moved_away.Reset();  // ...and ends here
  moved_away.Reset();  // idempotent
  ctx->Cancel();
  EXPECT_FALSE(ran);
}

TEST(Context, RegistrationEndedByAnEarlierCallbackDoesNotRun) {
  // While the context runs its callbacks, one of them ends another registration (say, the owner of
  // that callback went away); the second callback must not run after that.
  ContextPtr ctx = WithCancel(Background());
  bool second_ran = false;
  ContextRegistration second;
  ContextRegistration first = ctx->OnDone([&] { second.Reset(); });
  second = ctx->OnDone([&] { second_ran = true; });
  ctx->Cancel();
  EXPECT_FALSE(second_ran);
}

TEST(Context, CallbackMayEndItsOwnRegistration) {
  ContextPtr ctx = WithCancel(Background());
  int runs = 0;
  ContextRegistration reg;
  reg = ctx->OnDone([&] {
    ++runs;
    reg.Reset();  // must not wait for itself
  });
  ctx->Cancel();
  EXPECT_EQ(runs, 1);
}

TEST(Context, EndingARegistrationWaitsForItsRunningCallback) {
  ContextPtr ctx = WithCancel(Background());
  Event started;
  Event release;
  std::atomic<bool> finished{false};
  ContextRegistration reg = ctx->OnDone([&] {
    started.Set();
    release.Wait();
    finished = true;
  });
  std::jthread canceller([&] { ctx->Cancel(); });
  if (!started.WaitFor(10s)) {
    release.Set();  // lets the canceller finish, so it can be joined
    FAIL() << "the callback did not start";
  }
  BlockingCall<bool> reset([&] {
    reg.Reset();
    return finished.load();  // what the owner sees once Reset returned
  });
  reset.WaitUntilBlocked();
  release.Set();
  const std::optional<bool> finished_before_reset_returned = reset.Result();
  ASSERT_TRUE(finished_before_reset_returned.has_value());
  EXPECT_TRUE(*finished_before_reset_returned) << "Reset returned while its callback still ran";
}

TEST(Context, ContextOutlivedByItsRegistration) {
  bool ran = false;
  ContextRegistration reg;
  {
    ContextPtr ctx = WithCancel(Background());
    reg = ctx->OnDone([&] { ran = true; });
  }
  reg.Reset();  // the context is gone: nothing to do, no crash
  EXPECT_FALSE(ran);
}

TEST(Context, ConcurrentCancelsDeadlinesAndRegistrations) {
  // Many short-lived contexts ending from several sides at once; run under TSan to see races.
  std::atomic<int> woken{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        ContextPtr parent = WithTimeout(Background(), std::chrono::microseconds(50 * (i % 5)));
        ContextPtr child = WithCancel(parent);
        ContextRegistration reg = child->OnDone([&] { ++woken; });
        if ((i + t) % 3 == 0) parent->Cancel();
        if ((i + t) % 3 == 1) child->Cancel();
        if ((i + t) % 3 == 2) reg.Reset();
        if ((i + t) % 3 != 2) {
          EXPECT_TRUE(child->WaitFor(10s));
        }
      }
    });
  }
  threads.clear();
  EXPECT_GT(woken.load(), 0);
}

}  // namespace
}  // namespace kav
