#include "base/task_group.h"

#include <atomic>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/sync.h"
#include "support/log_capture.h"
#include "support/thread_wait.h"
#include "support/wait_until.h"

namespace kav {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::WaitUntil;

TEST(TaskGroup, DestructorStopsAndJoins) {
  std::atomic<bool> stopped{false};
  {
    TaskGroup group;
    ASSERT_TRUE(group.Spawn([&](const Context& ctx) {
      ctx.Wait();
      stopped = true;
    }));
  }
  EXPECT_TRUE(stopped.load());
}

TEST(TaskGroup, StopCancelsTheContextEveryTaskWaitsOn) {
  std::atomic<int> woke{0};
  TaskGroup group;
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(group.Spawn([&](const Context& ctx) {
      if (ctx.WaitFor(1h)) ++woke;  // true: woken by the cancellation, not the hour
    }));
  }
  EXPECT_FALSE(group.Ctx()->Done());
  group.Stop();
  EXPECT_EQ(woke.load(), 4) << "Stop returned before every task had ended";
  EXPECT_TRUE(group.Ctx()->Done());
  group.Stop();  // idempotent
  EXPECT_FALSE(group.Spawn([&](const Context&) { ++woke; }))
      << "a stopped group must refuse new tasks";
  EXPECT_EQ(woke.load(), 4);
}

TEST(TaskGroup, EndingTheParentEndsTheTasksContext) {
  ContextPtr parent = WithCancel(Background());
  Event woke;  // before the group: its task uses it until joined
  TaskGroup group({.name = "child", .parent = parent});
  ASSERT_TRUE(group.Spawn([&](const Context& ctx) {
    ctx.Wait();
    woke.Set();
  }));
  parent->Cancel();
  EXPECT_TRUE(woke.WaitFor(10s));
}

TEST(TaskGroup, ConcurrentStopsAllReturnOnlyAfterTheTasksEnded) {
  std::atomic<bool> ended{false};
  TaskGroup group;
  ASSERT_TRUE(group.Spawn([&](const Context& ctx) {
    ctx.Wait();
    // Widens the window in which a second Stop could return early.
    std::this_thread::sleep_for(20ms);
    ended = true;
  }));
  std::atomic<int> saw_running{0};
  std::vector<std::jthread> stoppers;
  for (int i = 0; i < 4; ++i) {
    stoppers.emplace_back([&] {
      group.Stop();
      if (!ended.load()) ++saw_running;
    });
  }
  stoppers.clear();
  EXPECT_EQ(saw_running.load(), 0) << "a Stop returned while a task still ran";
  EXPECT_FALSE(group.Spawn([](const Context&) {})) << "a stopped group must refuse new tasks";
}

TEST(TaskGroup, StopFromInsideATaskCancelsWithoutJoiningItself) {
  Event other_woke;
  Event stopped_inside;
  TaskGroup group;
  ASSERT_TRUE(group.Spawn([&](const Context& ctx) {
    ctx.Wait();
    other_woke.Set();
  }));
  ASSERT_TRUE(group.Spawn([&](const Context&) {
    group.Stop();  // would deadlock if it joined
    stopped_inside.Set();
  }));
  EXPECT_TRUE(stopped_inside.WaitFor(10s));
  EXPECT_TRUE(other_woke.WaitFor(10s));
  group.Stop();
}

TEST(TaskGroup, AnOverdueJoinWarnsAndKeepsWaitingInsteadOfDetaching) {
  LogCapture log;
  Event release;
  std::atomic<bool> ended{false};
  auto group = std::make_unique<TaskGroup>(TaskGroup::Options{
      .name = "stubborn", .overdue_message = "stubborn: shutdown timed out", .join_budget = 10ms});
  ASSERT_TRUE(group->Spawn([&](const Context&) {
    release.Wait();  // ignores the cancellation
    ended = true;
  }));
  std::jthread stopper([&] { group.reset(); });
  ASSERT_TRUE(WaitUntil([&] { return log.WithMessage("stubborn: shutdown timed out").size() >= 2; },
                        10s, "two overdue warnings"));
  const nlohmann::json warning = log.WithMessage("stubborn: shutdown timed out").front();
  EXPECT_EQ(warning["level"], "warn");
  EXPECT_EQ(warning["group"], "stubborn");
  EXPECT_EQ(warning["running"], 1);
  EXPECT_FALSE(ended.load());
  release.Set();
  stopper.join();
  EXPECT_TRUE(ended.load()) << "the group was destroyed before its task ended";
}

TEST(TaskGroup, ABoundedStopReturnsInTimeAndTellsWhetherEveryTaskEnded) {
  TaskGroup group;
  Event release;
  std::atomic<bool> stubborn_ended{false};
  ASSERT_TRUE(group.Spawn([](const Context& ctx) { ctx.Wait(); }));  // ends at the cancellation
  ASSERT_TRUE(group.Spawn([&](const Context&) {
    release.Wait();  // ignores it
    stubborn_ended = true;
  }));
  EXPECT_FALSE(group.StopWithin(50ms)) << "a task still runs";
  EXPECT_FALSE(group.Spawn([](const Context&) {})) << "a stopping group starts nothing";
  EXPECT_EQ(group.Running(), 1);
  release.Set();
  EXPECT_TRUE(group.StopWithin(10s));
  EXPECT_TRUE(stubborn_ended.load());
  EXPECT_EQ(group.Running(), 0);
  EXPECT_TRUE(group.StopWithin(0ms)) << "idempotent";
}

TEST(TaskGroup, CountsRunningTasksAndKeepsStartingAfterManyEnded) {
  TaskGroup group;
  Event release;
  ASSERT_TRUE(group.Spawn([&](const Context&) { release.Wait(); }));
  for (int i = 0; i < 500; ++i) {  // a task per connection: ended ones are joined as new start
    ASSERT_TRUE(group.Spawn([](const Context&) {}));
  }
  ASSERT_TRUE(WaitUntil([&] { return group.Running() == 1; }, 10s, "the short tasks end"));
  release.Set();
  ASSERT_TRUE(WaitUntil([&] { return group.Running() == 0; }, 10s, "the last task ends"));
  group.Stop();
}

TEST(TaskGroup, PeriodicTasksTickUntilStoppedAndStopWithoutWaitingAPeriod) {
  TaskGroup group;
  std::atomic<int> fast_ticks{0};
  std::atomic<int> slow_ticks{0};
  ASSERT_TRUE(group.SpawnPeriodic(1ms, [&](const Context&) { ++fast_ticks; }));
  ASSERT_TRUE(group.SpawnPeriodic(1h, [&](const Context&) { ++slow_ticks; }));
  EXPECT_FALSE(group.SpawnPeriodic(0ms, [](const Context&) {})) << "a zero period would spin";
  ASSERT_TRUE(WaitUntil([&] { return fast_ticks.load() >= 3; }, 10s, "three ticks"));
  group.Stop();  // returns at once although the slow task waits an hour
  const int after_stop = fast_ticks.load();
  EXPECT_EQ(slow_ticks.load(), 0);
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(fast_ticks.load(), after_stop) << "a tick ran after Stop returned";
}

// Threads kept waiting for the next task: tasks one after another run on the same few threads; a
// task's captures are gone once it no longer counts as running; Stop ends the waiting threads.
TEST(TaskGroup, WaitingThreadsTakeTheNextTasksAndEndWithTheGroup) {
  std::thread([] {}).join();  // a sanitizer starts a thread of its own with the process's first
  const size_t threads_before = kav::testing::ProcessThreadCount();
  TaskGroup group({.idle_threads = 2});
  std::set<pid_t> ran_on;
  for (int i = 0; i < 20; ++i) {
    Event done;
    pid_t tid = 0;
    auto captured = std::make_shared<int>(i);
    std::weak_ptr<int> watch = captured;
    ASSERT_TRUE(group.Spawn([&, captured = std::move(captured)](const Context&) {
      tid = kav::testing::CurrentThreadId();
      done.Set();
    }));
    ASSERT_TRUE(done.WaitFor(10s));
    ASSERT_TRUE(WaitUntil([&] { return group.Running() == 0; }, 10s, "the task ends"));
    EXPECT_TRUE(watch.expired()) << "task " << i << " still held its captures after it ended";
    ran_on.insert(tid);
  }
  EXPECT_LE(ran_on.size(), 2u) << "every task started a thread of its own";
  group.Stop();
  EXPECT_FALSE(group.Spawn([](const Context&) {}));
  EXPECT_TRUE(WaitUntil([&] { return kav::testing::ProcessThreadCount() <= threads_before; }, 10s,
                        "the waiting threads end with the group"));
}

// A waiting thread that no task reaches within the idle time ends; the group starts a new one later.
TEST(TaskGroup, AWaitingThreadEndsAfterTheIdleTime) {
  std::thread([] {}).join();  // a sanitizer starts a thread of its own with the process's first
  const size_t threads_before = kav::testing::ProcessThreadCount();
  TaskGroup group({.idle_threads = 4, .idle_timeout = 20ms});
  Event release;
  std::atomic<int> ran{0};
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(group.Spawn([&](const Context&) {
      release.Wait();
      ++ran;
    }));
  }
  release.Set();
  ASSERT_TRUE(WaitUntil([&] { return kav::testing::ProcessThreadCount() <= threads_before; }, 10s,
                        "the idle threads end"));
  ASSERT_TRUE(group.Spawn([&](const Context&) { ++ran; }));
  ASSERT_TRUE(WaitUntil([&] { return ran.load() == 5; }, 10s, "a task after the idle threads ended runs"));
  group.Stop();
}

// Stop waits for a task handed to a waiting thread just as for one on a new thread.
TEST(TaskGroup, StopWaitsForTasksOnWaitingThreads) {
  TaskGroup group({.idle_threads = 1});
  Event first;
  ASSERT_TRUE(group.Spawn([&](const Context&) { first.Set(); }));
  ASSERT_TRUE(first.WaitFor(10s));
  ASSERT_TRUE(WaitUntil([&] { return group.Running() == 0; }, 10s, "the first task ends"));
  std::atomic<bool> ended{false};
  ASSERT_TRUE(group.Spawn([&](const Context& ctx) {
    ctx.Wait();
    std::this_thread::sleep_for(20ms);  // widens the window in which Stop could return early
    ended = true;
  }));
  group.Stop();
  EXPECT_TRUE(ended.load()) << "Stop returned while a handed-over task still ran";
}

}  // namespace
}  // namespace kav
