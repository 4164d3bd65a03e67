#include "quarn/coordinator/ring/snapshot_cell.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace quarn::ring {
namespace {

// A value whose two halves must always agree, and that counts the copies alive.
struct Versioned {
  explicit Versioned(int64_t v, std::atomic<int>& live) : first(v), second(v), live(live) { ++live; }
  ~Versioned() { --live; }
  int64_t first;
  int64_t second;
  std::atomic<int>& live;
};

// Readers race a writer that replaces the value many times: every read is whole, no reader goes
// back to an older value, and nothing leaks. Run under ThreadSanitizer this also shows the
// hand-over free of data races.
TEST(SnapshotCell, ReadersSeeWholeValuesInOrderWhileAWriterReplacesThem) {
  constexpr int64_t kStores = 20'000;
  constexpr int kReaders = 4;
  std::atomic<int> live{0};
  {
    SnapshotCell<Versioned> cell(std::make_shared<const Versioned>(0, live));
    std::atomic<bool> done{false};
    std::atomic<int64_t> reads{0};
    std::vector<std::jthread> readers;
    for (int r = 0; r < kReaders; ++r) {
      readers.emplace_back([&] {
        int64_t last = 0;
        while (!done.load()) {
          std::shared_ptr<const Versioned> value = cell.Load();
          ASSERT_EQ(value->first, value->second);
          ASSERT_GE(value->first, last);
          last = value->first;
          ++reads;
        }
      });
    }
    while (reads.load() < kReaders) std::this_thread::yield();  // the readers are running
    for (int64_t v = 1; v <= kStores; ++v) cell.Store(std::make_shared<const Versioned>(v, live));
    done = true;
    readers.clear();
    EXPECT_EQ(cell.Load()->first, kStores);
    EXPECT_EQ(live.load(), 2) << "the cell keeps the current and the previous value only";
  }
  EXPECT_EQ(live.load(), 0);
}

}  // namespace
}  // namespace quarn::ring
