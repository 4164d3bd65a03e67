// Reads of keys whose invalidations the store refused, racing the retry that applies them: a read
// that begins after an invalidation was acknowledged never finds what it replaced, whatever order
// its store read and the retry take.
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/log.h"
#include "base/sync.h"
#include "quarn/common/linked_read.h"
#include "quarn/server/operations/testing/kept_node_testing.h"
#include "quarn/storage/testing/small_volume_testing.h"
#include "support/log_capture.h"
#include "support/wait_until.h"

namespace quarn::server {
namespace {

using namespace std::chrono_literals;
using testing::Deferred;
using testing::NodeOnSmallVolume;

constexpr std::chrono::seconds kBound{120};

// The keys of a linked read, asked by the store between its read of the first value and the rest:
// the reader waits there, inside its store read, until `release` is set (or the bound passes, which
// the test's own waits report first). Names no further key.
class HeldInsideTheStoreRead final : public common::LinkedKeys {
 public:
  HeldInsideTheStoreRead(std::atomic<int>& inside, const kav::Event& release) : inside_(inside), release_(release) {}
  std::span<const std::string> KeysAfter(std::string_view) override {
    inside_.fetch_add(1);
    (void)release_.WaitFor(kBound);
    return {};
  }

 private:
  std::atomic<int>& inside_;
  const kav::Event& release_;
};

// Sets an event when the scope ends, so readers held on it are never left waiting by a failed
// assertion.
struct SetOnExit {
  kav::Event& event;
  ~SetOnExit() { event.Set(); }
};

// What a linked read of `key` finds first: its value, nothing, or "<error>".
std::optional<std::string> ReadLinked(Operations& ops, const std::string& key, common::LinkedKeys& next) {
  auto got = ops.GetLinked(*kav::Background(), key, next);
  if (!got) return "<error>";
  if (!got->first) return std::nullopt;
  return std::string(got->first->View());
}

// Whether the retry has applied everything kept and forgotten it, as its last pass logs: `seen`
// the passes logged before.
bool RetryTookEverything(const kav::testing::LogCapture& logs, size_t seen) {
  const std::vector<nlohmann::json> passes = logs.WithMessage("The store took kept invalidations");
  return passes.size() > seen && passes.back().value("left", -1) == 0;
}

size_t RetryPasses(const kav::testing::LogCapture& logs) {
  return logs.WithMessage("The store took kept invalidations").size();
}

std::string Date(int n) { return fmt::format("{:08d}", n); }

class KeptReadsTest : public testing::KeptVolumeTest {
 protected:
  void SetUp() override {
    testing::KeptVolumeTest::SetUp();
    // The retry's passes are what the tests wait for; the reads' own debug records would only
    // fill the capture.
    kav::log::SetLevel(kav::log::Level::kInfo);
  }

  kav::testing::LogCapture logs_;
};

// A read that began after a removal (or a later tombstone) was kept, held inside its store read
// until the retry applied the invalidation and forgot it, finds what the invalidation leaves.
TEST_F(KeptReadsTest, AReadHeldInsideItsStoreReadWhileTheRetryRunsFindsNoOldValue) {
  struct Case {
    std::string_view name;
    std::string key;
    std::string stored;
    std::optional<std::string> marker;  // none: a removal
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"a removal", "k", "old", std::nullopt, std::nullopt},
      {"a later tombstone", "tomb", Date(1), Date(9), Date(9)},
  };
  NodeOnSmallVolume node(volume_);
  ASSERT_TRUE(node.Start());
  for (const Case& c : cases) ASSERT_TRUE(node.Put(c.key, c.stored)) << c.name;
  ASSERT_TRUE(node.RefuseWrites(other_)) << "the flush found room on a full volume";
  for (const Case& c : cases) {
    ASSERT_TRUE(Deferred(c.marker ? node.Mark(c.key, *c.marker) : node.Remove(c.key))) << c.name;
  }

  std::atomic<int> inside{0};
  kav::Event release;
  std::vector<std::optional<std::string>> found(cases.size());
  std::vector<std::jthread> readers;
  SetOnExit released{release};
  for (size_t i = 0; i < cases.size(); ++i) {
    readers.emplace_back([&, i] {
      HeldInsideTheStoreRead held(inside, release);
      found[i] = ReadLinked(node.Ops(), cases[i].key, held);
    });
  }
  ASSERT_TRUE(kav::testing::WaitUntil([&] { return inside.load() == static_cast<int>(cases.size()); }, kBound,
                                      "every reader is inside its store read"));
  other_.Free();
  ASSERT_TRUE(kav::testing::WaitUntil([&] { return RetryTookEverything(logs_, 0); }, kBound,
                                      "the retry applies what was kept and forgets it"));
  release.Set();
  readers.clear();
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(found[i], cases[i].want) << cases[i].name << ": the read found what the invalidation replaced";
    EXPECT_EQ(node.Stored(cases[i].key), cases[i].want) << cases[i].name;
  }
}

// Eight readers race the retry round after round, reading a removed key and a re-marked tombstone
// again and again: half of them begin with a read held inside its store read until the retry is
// done, the others read freely throughout. No read finds what an invalidation acknowledged before
// it began replaced.
TEST_F(KeptReadsTest, EightReadersRacingTheRetryFindNoOldValue) {
  constexpr int kRounds = 20;
  constexpr int kReaders = 8;
  constexpr int kReadsAfterRelease = 20;
  NodeOnSmallVolume node(volume_);
  std::mutex mu;
  std::vector<std::string> stale;  // guarded by mu
  int reads = 0;                   // guarded by mu

  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const std::string key = "k/" + std::to_string(round);
    const std::string before = Date(2 * round + 1), after = Date(2 * round + 2);
    // A database that recovered from a full volume flushes in its own time: each round opens it
    // anew, so what the round puts stays unflushed until the volume is full.
    ASSERT_TRUE(node.Start());
    ASSERT_TRUE(node.Put(key, "old"));
    ASSERT_TRUE(node.Mark("tomb", before).has_value());
    ASSERT_TRUE(node.RefuseWrites(other_)) << "the flush found room on a full volume";
    ASSERT_TRUE(Deferred(node.Remove(key)));
    ASSERT_TRUE(Deferred(node.Mark("tomb", after)));
    const size_t passes = RetryPasses(logs_);

    std::atomic<int> inside{0};
    kav::Event release;
    std::vector<std::jthread> readers;
    SetOnExit released{release};
    for (int r = 0; r < kReaders; ++r) {
      readers.emplace_back([&, r] {
        HeldInsideTheStoreRead held(inside, release);
        const bool holds = r % 2 == 1;
        int after_release = 0;
        for (int n = 0; after_release < kReadsAfterRelease; ++n) {
          if (release.IsSet()) ++after_release;
          const bool removed = (n + r / 2) % 2 == 0;
          const std::string& read_key = removed ? key : std::string("tomb");
          const std::optional<std::string> got =
              holds ? ReadLinked(node.Ops(), read_key, held) : node.Read(read_key);
          const bool old = removed ? got.has_value() : (!got || *got != after);
          std::lock_guard lock(mu);
          ++reads;
          if (old) stale.push_back(fmt::format("{} read {}", read_key, got.value_or("nothing")));
        }
      });
    }
    ASSERT_TRUE(kav::testing::WaitUntil([&] { return inside.load() >= kReaders / 2; }, kBound,
                                        "the holding readers are inside their store reads"));
    other_.Free();
    ASSERT_TRUE(kav::testing::WaitUntil([&] { return RetryTookEverything(logs_, passes); }, kBound,
                                        "the retry applies what was kept and forgets it"));
    release.Set();
    readers.clear();
    ASSERT_EQ(node.Stored(key), std::nullopt);
    ASSERT_EQ(node.Stored("tomb"), after);
    node.Stop();
  }
  std::lock_guard lock(mu);
  EXPECT_TRUE(stale.empty()) << stale.size() << " of " << reads << " reads found a replaced value, the first: "
                             << stale.front();
}

}  // namespace
}  // namespace quarn::server
