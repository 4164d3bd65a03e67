#include "proxy/broadcast/spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/sync.h"
#include "proxy/broadcast/broadcaster.h"
#include "support/log_capture.h"
#include "support/wait_until.h"

namespace kav::proxy::broadcast {
namespace {

using kav::testing::WaitUntil;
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
                     .wrote = nullptr,
                     .give_back = [this](int64_t bytes) { held_ -= bytes; },
                     .discard = nullptr,
                     .release = [this](int64_t bytes) { held_ -= bytes; },
                     .run = nullptr};
  }
  // As Site, with claims that answer only once `room_answers` is set (a site slow to make room).
  SpoolSite SiteWhoseRoomWaitsFor(const Event& room_answers) {
    SpoolSite site = Site();
    site.claim = [&room_answers, claim = site.claim](int64_t bytes) {
      room_answers.Wait();
      return claim(bytes);
    };
    return site;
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

// `bytes` as a chunk of the process's pool.
ChunkData Bytes(std::string_view bytes) { return ChunkPool::Process().Copy(bytes); }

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
  Result<std::shared_ptr<Spool>> opened = Spool::Open(site.Site(), 100, 11);
  ASSERT_TRUE(opened.has_value()) << opened.error().What();
  Spool& spool = **opened;

  std::atomic<int> wakes{0};
  Spool::Extent at = spool.Look(100, [&] { ++wakes; });
  EXPECT_EQ(at.end, 100);
  EXPECT_FALSE(at.ended);
  spool.Append(Bytes("hello "));
  EXPECT_EQ(site.Entries(), 0) << "an open spool lies on the volume with no name";
  EXPECT_EQ(wakes.load(), 1) << "a reader waiting for more is woken once more came";
  spool.Append(Bytes("world"));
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
  spool.Append(Bytes("more"));
  EXPECT_EQ(spool.Look(111, nullptr).end, 111) << "nothing is kept after the end";
  EXPECT_EQ(site.Held(), 11) << "the whole rest was claimed, and written";
  opened->reset();
  EXPECT_EQ(site.Held(), 0) << "what a spool claimed is given back when it goes";
}

TEST(Spool, ARangeKeepsItsSpoolAliveAfterEveryOtherHolderLetGo) {
  SpoolSiteFixture site;
  Result<std::shared_ptr<Spool>> opened = Spool::Open(site.Site(), 0, 10);
  ASSERT_TRUE(opened.has_value()) << opened.error().What();
  (*opened)->Append(Bytes("kept bytes"));
  const FileRange range = (*opened)->RangeFrom(5, 10, 100);
  opened->reset();
  EXPECT_EQ(ReadRange(range), "bytes");
  EXPECT_EQ(site.Held(), 10);
}

// A spool claims the room for the whole rest before its first write: without that room free it
// holds nothing and ends at once; a body that goes past its length, or a fetch that fails, ends it
// where it stood. Readers learn why, and what was claimed and never written goes back at its end.
TEST(Spool, ARefusedClaimOrAFailureEndsItWhereItStoodAndReadersLearnWhy) {
  struct Case {
    std::string_view name;
    int64_t room;
    int64_t length;
    std::optional<Error> fetch_outcome;
    std::string_view why;
    int64_t end;          // held up to here
    int64_t held_at_end;  // claimed bytes still held once it ended
  };
  const Case cases[] = {
      {"no room for the rest", 50, 100, std::nullopt, "no room on the cache's volume", 0, 0},
      {"the fetch failed", INT64_MAX, 100, Error("upstream reset"), "upstream reset", 9, 9},
      {"the body went past its length", INT64_MAX, 8, std::nullopt, "past the length", 8, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpoolSiteFixture site;
    site.SetRoom(c.room);
    Result<std::shared_ptr<Spool>> opened = Spool::Open(site.Site(), 0, c.length);
    ASSERT_TRUE(opened.has_value()) << opened.error().What();
    Spool& spool = **opened;
    std::atomic<int> wakes{0};
    ASSERT_EQ(spool.Look(0, [&] { ++wakes; }).end, 0);
    spool.Append(Bytes("12345678"));
    spool.Append(Bytes("9"));
    spool.End(c.fetch_outcome);
    const Spool::Extent at = spool.Look(c.end, nullptr);
    EXPECT_EQ(wakes.load(), 1);
    EXPECT_TRUE(at.ended);
    ASSERT_TRUE(at.failure.has_value());
    EXPECT_NE(at.failure->What().find(c.why), std::string::npos) << at.failure->What();
    EXPECT_EQ(at.end, c.end);
    EXPECT_EQ(ReadFrom(spool, 0, 3), std::string("123456789").substr(0, static_cast<size_t>(c.end)));
    EXPECT_EQ(site.Held(), c.held_at_end);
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
  b->SpoolOnFirstCut(site.Site(), 1 << 20);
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
  b->SpoolOnFirstCut(site.Site(), 4);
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

// Where the spool finds no room free for the rest of the body, it holds nothing and nothing gives
// way to it: the fill goes on and stores the body, and the client cut off learns that the spool
// failed (its answer goes on another way).
TEST(Spool, ASpoolWithoutRoomTakesNothingAndTheFillGoesOn) {
  SpoolSiteFixture site;
  site.SetRoom(4);
  std::shared_ptr<Broadcaster> b = NewBroadcaster(2);
  std::optional<Listener> client = b->Subscribe();
  std::optional<Listener> fill = b->SubscribeFill(64);
  ASSERT_TRUE(client && fill);
  b->SetHeaders(200, {});
  b->SpoolOnFirstCut(site.Site(), 8);
  for (std::string_view piece : {"aa", "bb", "cc", "dd"}) b->Broadcast(piece);  // the client is cut at "cc"
  ASSERT_NE(b->KeptSpool(), nullptr);
  const Spool::Extent held = b->KeptSpool()->Look(0, nullptr);
  EXPECT_TRUE(held.ended);
  ASSERT_TRUE(held.failure.has_value());
  EXPECT_TRUE(Is(*held.failure, ErrNoSpoolRoom())) << held.failure->What();
  b->Complete(std::nullopt);
  std::string stored;
  std::optional<Error> fill_outcome = Error("no final item");
  while (std::optional<Chunk> item = fill->Chunks().TryReceive()) {
    if (item->IsFinal()) fill_outcome = item->err;
    stored += item->Bytes();
  }
  EXPECT_FALSE(fill_outcome.has_value()) << fill_outcome->What();
  EXPECT_EQ(stored, "aabbccdd") << "the fill gave way to a spool";
  std::optional<Error> client_outcome;
  while (std::optional<Chunk> item = client->Chunks().TryReceive()) {
    if (item->IsFinal()) client_outcome = item->err;
  }
  ASSERT_TRUE(client_outcome && Is(*client_outcome, ErrSlowConsumer()));
  EXPECT_FALSE(client->TakeSpoolAfterCut()) << "a spool that failed is no place to go on from";
  EXPECT_EQ(site.Held(), 0);
}

// A spool's writer claims the room, makes the file and writes on a task of its site's: whoever
// hands it bytes (the producer, or a cut on another fetch's thread) never waits for the disk or the
// room, even where the site takes long to answer.
TEST(Spool, ItsWriterClaimsAndWritesOffTheThreadsThatHandItBytes) {
  SpoolSiteFixture site;
  Event room_answers;
  SpoolSite spool_site = site.SiteWhoseRoomWaitsFor(room_answers);
  std::function<void(const Context&)> writer;
  spool_site.run = [&](std::function<void(const Context&)> task) {
    writer = std::move(task);
    return true;
  };
  Result<std::shared_ptr<Spool>> opened = Spool::Open(spool_site, 0, 6);
  ASSERT_TRUE(opened.has_value()) << opened.error().What();
  ASSERT_TRUE(writer) << "the writer runs on the site's task";
  (*opened)->Append(Bytes("abc"));
  (*opened)->Append(Bytes("def"));
  (*opened)->End(std::nullopt);
  EXPECT_EQ((*opened)->Look(0, nullptr).end, 0) << "nothing was written on the thread that handed the bytes";

  std::thread writing([&] { writer(*Background()); });
  room_answers.Set();
  writing.join();
  const Spool::Extent held = (*opened)->Look(0, nullptr);
  EXPECT_TRUE(held.ended);
  EXPECT_FALSE(held.failure.has_value());
  EXPECT_EQ(ReadFrom(**opened, 0, 100), "abcdef");
}

// A chunk taken for another fetch at the pool's bound cuts off this fetch's reader that fell behind,
// which begins its spool: the chunk is not held up while the spool's site makes room (it used to
// wait for it, under a lock the cut takes).
TEST(Spool, AnotherFetchsChunkIsNotHeldUpByASpoolWaitingForRoom) {
  SpoolSiteFixture site;
  Event room_answers;
  SpoolSite spool_site = site.SiteWhoseRoomWaitsFor(room_answers);
  std::vector<std::thread> writers;
  spool_site.run = [&](std::function<void(const Context&)> task) {
    writers.emplace_back([task = std::move(task)] { task(*Background()); });
    return true;
  };
  ChunkPool pool(64 * kDefaultChunkSize);  // a window of 8 chunks, a lead of 2
  std::shared_ptr<Broadcaster> paused = NewBroadcaster(BroadcastLimits{.channel_buffer = 16, .pool = &pool});
  std::optional<Listener> leader = paused->Subscribe();
  std::optional<Listener> behind = paused->Subscribe();
  ASSERT_TRUE(leader && behind);
  paused->SetHeaders(200, {});
  paused->SpoolOnFirstCut(spool_site, 64 * kDefaultChunkSize);
  // `behind` takes nothing while `leader` keeps up: it falls behind the pace, within its window.
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(paused->WaitForPace(*Background()));
    paused->Broadcast(ShareChunk(pool.TakeChunkBuf(kDefaultChunkSize)));
    while (leader->Chunks().TryReceive()) {
    }
  }

  // Another fetch's chunk at the bound: its thread cuts `behind` off, beginning the spool.
  std::atomic<bool> taken{false};
  std::thread other([&] {
    ChunkBuf buf = pool.TakeChunkBuf(60 * kDefaultChunkSize);
    taken = true;
  });
  const bool in_time = static_cast<bool>(WaitUntil([&] { return taken.load(); }, std::chrono::seconds(30),
                                 "another fetch's chunk is taken while the spool waits for room"));
  room_answers.Set();
  other.join();
  EXPECT_TRUE(in_time);
  EXPECT_EQ(pool.GetStats().cut_offs, 1);
  while (std::optional<Chunk> item = behind->Chunks().TryReceive()) {
  }
  EXPECT_TRUE(behind->TakeSpoolAfterCut()) << "the reader cut off goes on from the spool";
  paused->Complete(std::nullopt);
  for (std::thread& writer : writers) writer.join();
}

// Whoever drops a spool's last holder, its file is closed by the site's discard (a thread of its
// own in the gateway), never where it was dropped, and its bytes are given back only then.
TEST(Spool, ItsFileIsClosedByTheSitesDiscardNotWhereItsLastHolderWent) {
  SpoolSiteFixture site;
  SpoolSite spool_site = site.Site();
  int discarded_fd = -1;
  int64_t discarded_bytes = 0;
  UniqueFd kept;
  spool_site.discard = [&](UniqueFd file, int64_t written) {
    discarded_fd = file.Get();
    discarded_bytes = written;
    kept = std::move(file);
  };
  Result<std::shared_ptr<Spool>> opened = Spool::Open(spool_site, 0, 12);
  ASSERT_TRUE(opened.has_value()) << opened.error().What();
  (*opened)->Append(Bytes("twelve bytes"));
  const int fd = (*opened)->RangeFrom(0, 12, 12).fd;
  opened->reset();
  EXPECT_EQ(discarded_fd, fd);
  EXPECT_EQ(discarded_bytes, 12);
  EXPECT_GE(::fcntl(fd, F_GETFD), 0) << "the file is still open: the discard closes it";
  EXPECT_EQ(site.Held(), 12) << "given back by the discard, once the file is closed";
}

}  // namespace
}  // namespace kav::proxy::broadcast
