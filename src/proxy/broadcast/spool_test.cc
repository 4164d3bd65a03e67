#include "proxy/broadcast/spool.h"

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "proxy/broadcast/broadcaster.h"
#include "support/log_capture.h"

namespace kav::proxy::broadcast {
namespace {

using namespace std::chrono_literals;

// A spool site in a temporary directory whose account the test reads (and can refuse).
class SpoolSiteFixture {
 public:
  SpoolSiteFixture() {
    std::string pattern = (std::filesystem::temp_directory_path() / "spool-test-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    std::filesystem::create_directory(dir_ + "/spool");
  }
  ~SpoolSiteFixture() { std::filesystem::remove_all(dir_); }

  SpoolSite Site() {
    return SpoolSite{.dir = dir_ + "/spool",
                     .claim =
                         [this](int64_t bytes) {
                           if (held_.load() + bytes > room_.load()) return false;
                           held_ += bytes;
                           return true;
                         },
                     .release = [this](int64_t bytes) { held_ -= bytes; }};
  }
  void SetRoom(int64_t bytes) { room_ = bytes; }
  int64_t Held() const { return held_.load(); }
  // Entries in the spool directory: spools leave none, even while they are open.
  int Entries() const {
    int n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir_ + "/spool")) ++n;
    return n;
  }

 private:
  std::string dir_;
  std::atomic<int64_t> held_{0};
  std::atomic<int64_t> room_{INT64_MAX};
};

// The bytes a range of the spool's file holds.
std::string ReadRange(const FileRange& range) {
  std::string bytes(static_cast<size_t>(range.length), '\0');
  const ssize_t n = ::pread(range.fd, bytes.data(), bytes.size(), range.offset);
  bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return bytes;
}

// Everything a spool holds from `from` on, as a reader takes it: ranges of at most `most` bytes.
std::string ReadFrom(Spool& spool, int64_t from, int64_t most) {
  std::string got;
  for (;;) {
    const Spool::Extent held = spool.Look(from, nullptr);
    if (held.end <= from) return got;
    const FileRange range = spool.RangeFrom(from, held.end, most);
    got += ReadRange(range);
    from += range.length;
  }
}

TEST(Spool, HoldsTheBodyFromItsStartAndWakesReadersAsItGrowsAndEnds) {
  SpoolSiteFixture site;
  Result<std::shared_ptr<Spool>> opened = Spool::Open(site.Site(), 100);
  ASSERT_TRUE(opened.has_value()) << opened.error().What();
  Spool& spool = **opened;
  EXPECT_EQ(site.Entries(), 0) << "an open spool lies on the volume with no name";

  std::atomic<int> wakes{0};
  Spool::Extent at = spool.Look(100, [&] { ++wakes; });
  EXPECT_EQ(at.end, 100);
  EXPECT_FALSE(at.ended);
  spool.Append("hello ");
  EXPECT_EQ(wakes.load(), 1) << "a reader waiting for more is woken once more came";
  spool.Append("world");
  EXPECT_EQ(wakes.load(), 1) << "a wake is called once";
  EXPECT_EQ(ReadFrom(spool, 100, 4), "hello world");
  EXPECT_EQ(ReadFrom(spool, 106, 1 << 20), "world");
  // A reader with bytes to take is not kept waiting.
  EXPECT_EQ(spool.Look(103, [&] { ++wakes; }).end, 111);
  spool.End(std::nullopt);
  EXPECT_EQ(wakes.load(), 1);

  at = spool.Look(111, [&] { ++wakes; });
  EXPECT_TRUE(at.ended);
  EXPECT_FALSE(at.failure.has_value());
  spool.Append("more");
  EXPECT_EQ(spool.Look(111, nullptr).end, 111) << "nothing is kept after the end";
  EXPECT_EQ(site.Held(), 11);
  opened->reset();
  EXPECT_EQ(site.Held(), 0) << "what a spool claimed is given back when it goes";
}

TEST(Spool, ARangeKeepsItsSpoolAliveAfterEveryOtherHolderLetGo) {
  SpoolSiteFixture site;
  Result<std::shared_ptr<Spool>> opened = Spool::Open(site.Site(), 0);
  ASSERT_TRUE(opened.has_value()) << opened.error().What();
  (*opened)->Append("kept bytes");
  const FileRange range = (*opened)->RangeFrom(5, 10, 100);
  opened->reset();
  EXPECT_EQ(ReadRange(range), "bytes");
  EXPECT_EQ(site.Held(), 10);
}

TEST(Spool, ARefusedClaimOrAFailureEndsItWhereItStoodAndReadersLearnWhy) {
  struct Case {
    std::string_view name;
    int64_t room;
    std::optional<Error> fetch_outcome;
    std::string_view why;
  };
  const Case cases[] = {
      {"no room on the volume", 8, std::nullopt, "no room on the cache's volume"},
      {"the fetch failed", INT64_MAX, Error("upstream reset"), "upstream reset"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpoolSiteFixture site;
    site.SetRoom(c.room);
    Result<std::shared_ptr<Spool>> opened = Spool::Open(site.Site(), 0);
    ASSERT_TRUE(opened.has_value()) << opened.error().What();
    Spool& spool = **opened;
    std::atomic<int> wakes{0};
    spool.Append("12345678");
    ASSERT_EQ(spool.Look(8, [&] { ++wakes; }).end, 8);
    spool.Append("9");
    if (c.fetch_outcome) spool.End(c.fetch_outcome);
    const Spool::Extent at = spool.Look(8, nullptr);
    EXPECT_EQ(wakes.load(), 1);
    EXPECT_TRUE(at.ended);
    ASSERT_TRUE(at.failure.has_value());
    EXPECT_NE(at.failure->What().find(c.why), std::string::npos) << at.failure->What();
    EXPECT_EQ(at.end, c.fetch_outcome ? 9 : 8);
    EXPECT_EQ(ReadFrom(spool, 0, 3), c.fetch_outcome ? "123456789" : "12345678");
  }
}

// Readers cut off for any reason once the producer keeps a spool get it with their final item, and
// it holds every byte they had not taken; a reader that keeps up gets none and the broadcast's
// memory is what it was.
TEST(Spool, EveryReaderCutOffAfterTheSpoolBeganFindsInItWhatItHadNotTaken) {
  kav::testing::LogCapture logs;
  SpoolSiteFixture site;
  std::shared_ptr<Broadcaster> b = NewBroadcaster(4);
  std::optional<Listener> early = b->Subscribe();  // cut off before the spool began
  std::optional<Listener> later = b->Subscribe();  // cut off after it began
  std::optional<Listener> keeping_up = b->Subscribe();
  ASSERT_TRUE(early && later && keeping_up);
  b->SetHeaders(200, {});
  std::string body;
  int piece_no = 0;
  const auto piece = [&] {
    const std::string bytes = "piece-" + std::to_string(piece_no++) + ";";
    body += bytes;
    b->Broadcast(bytes);
    while (keeping_up->Chunks().TryReceive()) {
    }
  };
  // `early` takes nothing and is cut off with its window full; `later` takes what comes until the
  // spool begins, then nothing.
  for (int i = 0; i < 5; ++i) {
    piece();
    ASSERT_TRUE(later->Chunks().TryReceive());
  }
  const int64_t later_at = static_cast<int64_t>(body.size());
  ASSERT_TRUE(b->StartSpool(site.Site()));
  EXPECT_EQ(b->BytesBroadcast(), later_at);
  for (int i = 0; i < 5; ++i) piece();  // `later`'s window fills, and it is cut off
  b->Complete(std::nullopt);

  const auto final_of = [](Listener& listener) {
    std::optional<Error> outcome;
    while (std::optional<Chunk> item = listener.Chunks().TryReceive()) {
      if (item->IsFinal()) outcome = item->err;
    }
    return outcome;
  };
  const std::optional<Error> early_outcome = final_of(*early);
  ASSERT_TRUE(early_outcome && Is(*early_outcome, ErrSlowConsumer()));
  EXPECT_EQ(early->SpoolAfterCut(), nullptr) << "no spool was kept when it was cut off";
  const std::optional<Error> later_outcome = final_of(*later);
  ASSERT_TRUE(later_outcome && Is(*later_outcome, ErrSlowConsumer()));
  std::shared_ptr<Spool> spool = later->SpoolAfterCut();
  ASSERT_NE(spool, nullptr);
  EXPECT_FALSE(final_of(*keeping_up).has_value());
  EXPECT_EQ(keeping_up->SpoolAfterCut(), nullptr);

  EXPECT_EQ(spool->Start(), later_at);
  const Spool::Extent held = spool->Look(later_at, nullptr);
  EXPECT_TRUE(held.ended);
  EXPECT_FALSE(held.failure.has_value());
  EXPECT_EQ(ReadFrom(*spool, later_at, 5), body.substr(static_cast<size_t>(later_at)));
  // Cut off with a spool to go on from, so not a slow consumer lost: one warning, for `early`.
  EXPECT_EQ(logs.WithMessage("Disconnecting slow consumer from broadcast (buffer full)").size(), 1u);

  // The broadcast no longer holds the spool: it goes with its last reader.
  spool.reset();
  later.reset();
  EXPECT_EQ(site.Held(), 0);
}

}  // namespace
}  // namespace kav::proxy::broadcast
