#include "quarn/coordinator/coordinator/catch_up.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/clock.h"
#include "support/log_capture.h"
#include "support/wait_until.h"

namespace quarn::coordinator {
namespace {

using namespace std::chrono_literals;

// Stands for the other nodes: counts the times it was asked, and answers only when the test lets it.
class Others {
 public:
  void Ask(const kav::Context& ctx) {
    asked_.fetch_add(1);
    // Declared before the lock, so the lock is released before the registration ends.
    const kav::ContextRegistration wake = ctx.OnDone([this] {
      { std::lock_guard lock(mu_); }
      answered_.notify_all();
    });
    std::unique_lock lock(mu_);
    answered_.wait(lock, [&] { return answer_ || ctx.Done(); });
  }
  void Answer() {
    {
      std::lock_guard lock(mu_);
      answer_ = true;
    }
    answered_.notify_all();
  }
  int Asked() const { return asked_.load(); }

 private:
  std::atomic<int> asked_{0};
  std::mutex mu_;
  std::condition_variable answered_;
  bool answer_ = false;  // guarded by mu_
};

class CatchUpTest : public ::testing::Test {
 protected:
  kav::testing::LogCapture logs_;
  kav::FakeClock clock_;
  Others others_;
  CatchUp catch_up_{clock_, 1s, [this](const kav::Context& ctx) { others_.Ask(ctx); }};
};

TEST_F(CatchUpTest, ANodeWhosePulseCameLateServesNothingUntilTheOthersAnswered) {
  EXPECT_TRUE(catch_up_.Current()) << "before it starts, nothing tells it was away";
  catch_up_.Start();
  EXPECT_TRUE(catch_up_.Current());

  // A pause shorter than the bound (a busy moment) is no absence.
  clock_.Advance(900ms);
  EXPECT_TRUE(catch_up_.Current());

  // Stopped for 14 s: the very first read after it, before the pulse even ran, is not current.
  clock_.Advance(14s);
  EXPECT_FALSE(catch_up_.Current());
  ASSERT_TRUE(kav::testing::WaitUntil([&] { return others_.Asked() == 1; }, 10s,
                                      "the late pulse asks the others for what they kept"));
  EXPECT_FALSE(catch_up_.Current()) << "not current while the others have not answered";
  EXPECT_TRUE(logs_.Contains("This node was away (stopped or starved): it serves no cached copy until "
                             "the others delivered what they kept for it"));

  others_.Answer();
  ASSERT_TRUE(kav::testing::WaitUntil([&] { return catch_up_.Current(); }, 10s,
                                      "current again once the others answered"));
  EXPECT_EQ(others_.Asked(), 1);
}

TEST_F(CatchUpTest, OthersThatNeverAnswerHoldTheNodeForTheWaitOnly) {
  catch_up_.Start();
  clock_.Advance(5s);
  ASSERT_TRUE(kav::testing::WaitUntil([&] { return others_.Asked() == 1; }, 10s, "the others are asked"));
  // The wait is real time: the pulse's task ends the asking after it.
  ASSERT_TRUE(kav::testing::WaitUntil([&] { return catch_up_.Current(); },
                                      CatchUp::kCatchUpWait + 10s, "current again after the wait"));
}

TEST_F(CatchUpTest, StopEndsTheAskingAtOnce) {
  catch_up_.Start();
  clock_.Advance(5s);
  ASSERT_TRUE(kav::testing::WaitUntil([&] { return others_.Asked() == 1; }, 10s, "the others are asked"));
  catch_up_.Stop();  // returns: the asking ended with the task's context
  EXPECT_EQ(others_.Asked(), 1);
}

}  // namespace
}  // namespace quarn::coordinator
