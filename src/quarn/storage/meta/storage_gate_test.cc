// The gate in front of the store: Close waits for every admitted operation, wherever it leaves,
// and nothing is admitted once it closed, even when operations and the close race.
#include "quarn/storage/meta/storage_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "support/wait_until.h"

namespace quarn::storage {
namespace {

using namespace std::chrono_literals;

TEST(OperationGate, CloseWaitsForAnOperationThatLeavesOnAnotherThread) {
  OperationGate gate;
  ASSERT_TRUE(gate.Enter());
  std::atomic<bool> closed{false};
  std::atomic<int> slow_calls{0};
  std::thread closer([&] {
    gate.CloseAndWait(1ms, [&] { slow_calls.fetch_add(1); });
    closed.store(true);
  });
  ASSERT_TRUE(kav::testing::WaitUntil([&] { return slow_calls.load() == 1; }, 10s, "the close reports it waits"));
  EXPECT_FALSE(closed.load()) << "closed with an operation still admitted";
  EXPECT_FALSE(gate.Enter()) << "admitted after the close began";
  std::thread([&] { gate.Leave(); }).join();
  closer.join();
  EXPECT_TRUE(closed.load());
  EXPECT_TRUE(gate.Closed());
  EXPECT_EQ(slow_calls.load(), 1);
}

TEST(OperationGate, NoOperationRunsOnceCloseReturns) {
  for (int round = 0; round < 20; ++round) {
    OperationGate gate;
    std::atomic<int> inside{0};
    std::atomic<bool> close_returned{false};
    std::atomic<int> after_close{0};  // operations seen running after CloseAndWait returned
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t) {
      workers.emplace_back([&] {
        while (true) {
          GateTicket ticket(gate);
          if (!ticket.Admitted()) return;
          inside.fetch_add(1);
          if (close_returned.load()) after_close.fetch_add(1);
          inside.fetch_sub(1);
        }
      });
    }
    gate.CloseAndWait(10s, [] { ADD_FAILURE() << "the close waited 10 s"; });
    close_returned.store(true);
    EXPECT_EQ(inside.load(), 0);
    for (std::thread& w : workers) w.join();
    EXPECT_EQ(after_close.load(), 0) << "round " << round;
  }
}

}  // namespace
}  // namespace quarn::storage
