// A journal of kept invalidations that is damaged, or cannot be written, never reads as "nothing
// kept": the node starts, reads it as having lost track (every read a miss until the store is
// known current), says what it found, and never serves what a kept invalidation removed.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/unique_fd.h"
#include "quarn/server/operations/kept_journal.h"
#include "quarn/server/operations/testing/kept_node_testing.h"
#include "quarn/storage/io/testing/fault_file_system_testing.h"
#include "quarn/storage/testing/small_volume_testing.h"
#include "support/log_capture.h"
#include "support/wait_until.h"

namespace quarn::server {
namespace {

using namespace std::chrono_literals;
using storage::testing::OtherWriter;
using storage::testing::SmallVolume;
using testing::Deferred;
using testing::NodeOnSmallVolume;

constexpr int64_t kVolumeBytes = 64LL << 20;
constexpr std::string_view kDamaged = "The journal of kept invalidations is damaged";
const std::vector<std::string> kRemoved = {"k/0", "k/1", "k/2"};

off_t Slot(size_t i) { return static_cast<off_t>(KeptJournal::kHeaderSize + i * KeptJournal::kSlotSize); }

void Truncate(const std::string& path, off_t size) { ASSERT_EQ(::truncate(path.c_str(), size), 0) << path; }

void FlipBits(const std::string& path, off_t at, char bits) {
  kav::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  char byte = 0;
  ASSERT_EQ(::pread(fd.Get(), &byte, 1, at), 1) << path;
  byte = static_cast<char>(byte ^ bits);
  ASSERT_EQ(::pwrite(fd.Get(), &byte, 1, at), 1) << path;
}

// The records whose message begins with `text`.
std::vector<nlohmann::json> Said(const kav::testing::LogCapture& logs, std::string_view text) {
  std::vector<nlohmann::json> out;
  for (const std::string& record : logs.Records()) {
    nlohmann::json parsed = nlohmann::json::parse(record, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_object() && parsed.value("message", "").starts_with(text)) out.push_back(std::move(parsed));
  }
  return out;
}

// The node keeps the removals of kRemoved (in slots 0, 1 and 2, in that order) while its store
// refuses writes, and stops. "" when all went so, else what did not.
std::string KeepThreeRemovalsAndStop(NodeOnSmallVolume& node, OtherWriter& other) {
  if (!node.Start()) return "did not start";
  for (const std::string& key : kRemoved) {
    if (!node.Put(key, "old")) return "no put of " + key;
  }
  if (!node.Put("other", "v")) return "no put of other";
  if (!node.RefuseWrites(other)) return "the flush found room on a full volume";
  for (const std::string& key : kRemoved) {
    if (!Deferred(node.Remove(key))) return "the removal of " + key + " was not kept";
  }
  node.Stop();
  return "";
}

using KeptDamageTest = testing::KeptVolumeTest;

TEST_F(KeptDamageTest, ADamagedJournalStartsAsLostTrackAndNeverServesWhatItKept) {
  struct Case {
    std::string_view name;
    std::function<void(const std::string& path)> damage;
  };
  const Case cases[] = {
      {"truncated to nothing", [](const std::string& path) { Truncate(path, 0); }},
      {"truncated to its header", [](const std::string& path) { Truncate(path, Slot(0)); }},
      {"truncated after two slots", [](const std::string& path) { Truncate(path, Slot(2)); }},
      {"a flipped byte in the third record's key",
       [](const std::string& path) { FlipBits(path, Slot(2) + KeptJournal::kRecordHeaderSize + 1, 0x01); }},
      {"a flipped byte in the header's slot count", [](const std::string& path) { FlipBits(path, 13, 0x10); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SmallVolume volume(kVolumeBytes);
    OtherWriter other(volume.Outside("filler"));
    const KeptInvalidations::Options kept{.guard = 1s};
    {
      NodeOnSmallVolume node(volume, kept);
      ASSERT_EQ(KeepThreeRemovalsAndStop(node, other), "");
    }
    other.Free();
    NodeOnSmallVolume node(volume, kept);
    c.damage(node.JournalPath());

    kav::testing::LogCapture logs;
    std::string why;
    if (!node.Start(&why)) {
      ADD_FAILURE() << "did not start: " << why;
      continue;
    }
    for (const std::string& key : kRemoved) EXPECT_EQ(node.Read(key), std::nullopt) << key << " served";
    const bool lost_track = node.Read("other") == std::nullopt;
    EXPECT_TRUE(lost_track) << "served an entry while what was kept is unknown";
    const std::vector<nlohmann::json> said = Said(logs, kDamaged);
    EXPECT_EQ(said.size(), 1u) << logs.All();
    if (!lost_track || said.size() != 1) continue;
    EXPECT_EQ(said[0].value("level", ""), "error");
    EXPECT_EQ(said[0].value("path", ""), node.JournalPath());
    EXPECT_NE(said[0].value("found", ""), "");

    // No operator needed: once the store took what was left and every entry went, it serves again.
    ASSERT_TRUE(kav::testing::WaitUntil([&] { return logs.Contains("This node serves cached entries again"); },
                                        120s, "the node serves again after the lost track"));
    for (const std::string& key : kRemoved) EXPECT_EQ(node.Read(key), std::nullopt) << key << " served";
    EXPECT_TRUE(node.Put("k/0", "new"));
    EXPECT_EQ(node.Read("k/0"), "new");
  }
}

// A journal whose writes fail: the removal is neither in it nor, for the header cannot be written
// either, recorded as an overflow there. The node serves no entry at once, and a restart, with
// nothing written since, still serves nothing the removal replaced.
TEST_F(KeptDamageTest, AJournalThatCannotBeWrittenLosesTrackAcrossARestart) {
  auto fs = std::make_shared<storage::testing::FaultFileSystem>();
  kav::testing::LogCapture logs;
  NodeOnSmallVolume node(volume_, KeptInvalidations::Options{.guard = 1s, .file_system = fs});
  ASSERT_TRUE(node.Start());
  ASSERT_TRUE(node.Put("k", "old"));
  ASSERT_TRUE(node.Put("other", "v"));
  ASSERT_TRUE(node.RefuseWrites(other_)) << "the flush found room on a full volume";
  fs->Inject(storage::testing::FaultRule(storage::testing::FsOp::kWrite, EIO).On("kept-invalidations"));

  EXPECT_FALSE(node.Remove("k").has_value()) << "the store took a removal while refusing writes";
  EXPECT_EQ(node.Read("k"), std::nullopt);
  EXPECT_EQ(node.Read("other"), std::nullopt) << "an entry served after the journal lost an invalidation";
  node.Stop();
  EXPECT_GT(fs->Injected(), 0) << "no write of the journal was failed";

  other_.Free();
  fs->ClearFaults();
  NodeOnSmallVolume again(volume_, KeptInvalidations::Options{.guard = 1s});
  std::string why;
  ASSERT_TRUE(again.Start(&why)) << why;
  EXPECT_EQ(again.Read("k"), std::nullopt) << "the removal the journal could not keep was lost";
  EXPECT_EQ(again.Read("other"), std::nullopt) << "an entry served while what was kept is unknown";
  EXPECT_TRUE(logs.Contains(kDamaged)) << logs.All();
}

}  // namespace
}  // namespace quarn::server
