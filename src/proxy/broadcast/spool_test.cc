#include "proxy/broadcast/spool.h"

#include <dirent.h>
#include <fcntl.h>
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
                         [this](int64_t bytes, std::chrono::steady_clock::duration&) {
                           if (held_.load() + bytes > room_.load()) return false;
                           held_ += bytes;
                           return true;
                         },
                     .discard = nullptr,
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

// The spool begins with the first client cut off once the producer asked for one: from that client's
// next byte, with what its queue held, so it finds every byte it had not taken; clients that keep up
// cost no spool at all, and one cut off before anyone asked gets none. A client that goes on from
// the spool is a reader of the fetch until it lets go of it.
TEST(Spool, BeginsWithTheFirstClientCutOffFromItsNextByteAndKeepsTheFetchGoingForIt) {
  kav::testing::LogCapture logs;
  SpoolSiteFixture site;
  std::shared_ptr<Broadcaster> b = NewBroadcaster(4);
  std::optional<Listener> early = b->Subscribe();  // cut off before the spool was asked for
  std::optional<Listener> later = b->Subscribe();  // the first cut off after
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
  // `early` takes nothing and is cut off with its window full; `later` takes what comes for a while,
  // then nothing.
  for (int i = 0; i < 5; ++i) {
    piece();
    ASSERT_TRUE(later->Chunks().TryReceive());
  }
  b->SpoolOnFirstCut(site.Site());
  for (int i = 0; i < 2; ++i) {
    piece();
    ASSERT_TRUE(later->Chunks().TryReceive());
  }
  const int64_t later_at = static_cast<int64_t>(body.size());
  EXPECT_EQ(b->KeptSpool(), nullptr) << "nobody was cut off since";
  EXPECT_EQ(site.Held(), 0) << "clients that keep up cost no spool";
  for (int i = 0; i < 5; ++i) piece();  // `later`'s window fills, and it is cut off

  const auto final_of = [](Listener& listener) {
    std::optional<Error> outcome;
    while (std::optional<Chunk> item = listener.Chunks().TryReceive()) {
      if (item->IsFinal()) outcome = item->err;
    }
    return outcome;
  };
  const std::optional<Error> early_outcome = final_of(*early);
  ASSERT_TRUE(early_outcome && Is(*early_outcome, ErrSlowConsumer()));
  EXPECT_FALSE(early->TakeSpoolAfterCut()) << "no spool was kept when it was cut off";
  const std::optional<Error> later_outcome = final_of(*later);
  ASSERT_TRUE(later_outcome && Is(*later_outcome, ErrSlowConsumer()));
  SpoolReading reading = later->TakeSpoolAfterCut();
  ASSERT_TRUE(reading);
  EXPECT_EQ(reading->Start(), later_at) << "the spool begins at the cut client's next byte";
  EXPECT_EQ(reading->Readers(), 1);

  // The other clients leave; the one that goes on from the spool keeps the fetch going.
  keeping_up.reset();
  early.reset();
  later.reset();
  EXPECT_TRUE(b->HasReaders()) << "a client reading the spool is a reader of its fetch";
  piece();
  b->Complete(std::nullopt);
  const Spool::Extent held = reading->Look(later_at, nullptr);
  EXPECT_TRUE(held.ended);
  EXPECT_FALSE(held.failure.has_value());
  EXPECT_EQ(ReadFrom(*reading.Get(), later_at, 5), body.substr(static_cast<size_t>(later_at)));
  // Cut off with a spool to go on from, so not a slow consumer lost: one warning, for `early`.
  EXPECT_EQ(logs.WithMessage("Disconnecting slow consumer from broadcast (buffer full)").size(), 1u);
  EXPECT_EQ(site.Held(), static_cast<int64_t>(body.size()) - later_at) << "the spool holds only the cut client's rest";

  // The broadcast no longer holds the spool: it goes with its last reader.
  reading = SpoolReading();
  EXPECT_EQ(site.Held(), 0);
}

// A client cut off while nobody else reads its fetch any more than the spool: once it lets go, the
// fetch has no reader left.
TEST(Spool, AFetchWhoseSpoolReaderLeftHasNoReaders) {
  SpoolSiteFixture site;
  std::shared_ptr<Broadcaster> b = NewBroadcaster(2);
  std::optional<Listener> client = b->Subscribe();
  ASSERT_TRUE(client);
  b->SetHeaders(200, {});
  b->SpoolOnFirstCut(site.Site());
  for (int i = 0; i < 3; ++i) b->Broadcast("x");  // its window of two fills: cut off
  while (std::optional<Chunk> item = client->Chunks().TryReceive()) {
  }
  SpoolReading reading = client->TakeSpoolAfterCut();
  ASSERT_TRUE(reading);
  EXPECT_EQ(reading->Start(), 0);
  client.reset();
  EXPECT_TRUE(b->HasReaders());
  reading = SpoolReading();
  EXPECT_FALSE(b->HasReaders());
  b->Complete(std::nullopt);
}

// Where the spool finds no room, the fetch's fill gives way: a client's answer comes before the
// cache's copy of it.
TEST(Spool, AFillGivesWayToASpoolThatFindsNoRoom) {
  kav::testing::LogCapture logs;
  SpoolSiteFixture site;
  std::shared_ptr<Broadcaster> b = NewBroadcaster(2);
  std::optional<Listener> client = b->Subscribe();
  std::optional<Listener> fill = b->SubscribeFill(64);
  ASSERT_TRUE(client && fill);
  b->SetHeaders(200, {});
  // The volume has room once the fill went (as its store gives up its file), not before.
  bool fill_cut = false;
  SpoolSite spool_site = site.Site();
  spool_site.claim = [&](int64_t, std::chrono::steady_clock::duration&) {
    while (std::optional<Chunk> item = fill->Chunks().TryReceive()) {
      if (item->IsFinal() && item->err && Is(*item->err, ErrSlowConsumer())) fill_cut = true;
    }
    return fill_cut;
  };
  b->SpoolOnFirstCut(spool_site);
  b->Broadcast("aa");
  b->Broadcast("bb");
  b->Broadcast("cc");  // the client's window is full: cut off, and the spool begins
  b->Broadcast("dd");
  b->Complete(std::nullopt);
  EXPECT_TRUE(fill_cut);
  EXPECT_EQ(logs.WithMessage("Cache fill gave way to a client's spool: the volume has no room for both").size(), 1u);
  while (std::optional<Chunk> item = client->Chunks().TryReceive()) {
  }
  SpoolReading reading = client->TakeSpoolAfterCut();
  ASSERT_TRUE(reading);
  EXPECT_EQ(ReadFrom(*reading.Get(), 0, 100), "aabbccdd");
  EXPECT_FALSE(reading->Look(8, nullptr).failure.has_value()) << "the spool found room";
}

// Whoever drops a spool's last holder, its file is closed by the site's discard (a thread of its
// own in the gateway), never where it was dropped, and its bytes are given back only then.
TEST(Spool, ItsFileIsClosedByTheSitesDiscardNotWhereItsLastHolderWent) {
  SpoolSiteFixture site;
  SpoolSite spool_site = site.Site();
  int discarded_fd = -1;
  int64_t discarded_bytes = 0;
  UniqueFd kept;
  spool_site.discard = [&](UniqueFd file, int64_t claimed) {
    discarded_fd = file.Get();
    discarded_bytes = claimed;
    kept = std::move(file);
  };
  Result<std::shared_ptr<Spool>> opened = Spool::Open(spool_site, 0);
  ASSERT_TRUE(opened.has_value()) << opened.error().What();
  (*opened)->Append("twelve bytes");
  const int fd = (*opened)->RangeFrom(0, 12, 12).fd;
  opened->reset();
  EXPECT_EQ(discarded_fd, fd);
  EXPECT_EQ(discarded_bytes, 12);
  EXPECT_GE(::fcntl(fd, F_GETFD), 0) << "the file is still open: the discard closes it";
  EXPECT_EQ(site.Held(), 12) << "given back by the discard, once the file is closed";
}

}  // namespace
}  // namespace kav::proxy::broadcast
