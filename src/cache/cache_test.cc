// The cached-object layer against every CacheClient implementation the list below names. The
// tombstone cases drive an invalidation into every step of a fill through a hook around the client,
// so each interleaving is checked exactly rather than hoped for under load. Cases that expire
// entries need a client that keeps time by the test's clock; others run against any client.
#include "cache/cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <ostream>
#include <thread>
#include <vector>

#include "base/readers.h"
#include "base/sync.h"
#include "cache/keys.h"
#include "cache/publish_locks.h"
#include "quarn/embedded/client.h"
#include "quarn/embedded/testing/fake_cache_client.h"
#include "quarn/embedded/testing/hooked_cache_client.h"
#include "quarn/storage/io/testing/files_testing.h"
#include "support/wait_until.h"

namespace kav::cache {
namespace {

using quarn::embedded::CacheClient;
using quarn::embedded::testing::FakeCacheClient;
using quarn::embedded::testing::HookedCacheClient;
using Op = HookedCacheClient::Op;
using std::chrono::milliseconds;
using std::chrono::seconds;

int64_t Nanos(Clock::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// A client implementation under test: the in-memory fake, and the embedded node (simple mode, a
// temporary directory), which keeps its own time.
struct ClientUnderTest {
  std::string name;
  std::function<std::shared_ptr<CacheClient>(const Clock& clock)> make;
  bool follows_clock;  // expires entries by the clock it is given
};

void PrintTo(const ClientUnderTest& client, std::ostream* os) { *os << client.name; }

// The embedded node in simple mode, on a directory of its own that goes when the client does.
class EmbeddedNode final : public CacheClient {
 public:
  static std::shared_ptr<CacheClient> Open() {
    auto node = std::make_shared<EmbeddedNode>();
    quarn::embedded::Config config;
    config.disk_path = node->dir_.Path();
    config.ttl = std::chrono::hours(1);
    config.node_id = "solo";
    auto client = quarn::embedded::Client::New(config);
    EXPECT_TRUE(client.has_value()) << client.error().What();
    if (!client) return nullptr;
    node->client_ = std::move(*client);
    return node;
  }
  ~EmbeddedNode() override { client_.reset(); }

  Result<std::optional<std::string>> Get(const Context& ctx, std::string_view key) override {
    return client_->Get(ctx, key);
  }
  Result<quarn::common::LinkedValues> GetLinked(const Context& ctx, std::string_view key,
                                                quarn::common::LinkedKeys& next) override {
    return client_->GetLinked(ctx, key, next);
  }
  Result<std::unique_ptr<Reader>> GetStream(const Context& ctx, std::string_view key) override {
    return client_->GetStream(ctx, key);
  }
  Result<std::unique_ptr<Reader>> GetRangeStream(const Context& ctx, std::string_view key, int64_t start,
                                                 std::optional<int64_t> end) override {
    return client_->GetRangeStream(ctx, key, start, end);
  }
  Result<void> Put(const Context& ctx, std::string_view key, std::string_view value, int64_t ttl) override {
    return client_->Put(ctx, key, value, ttl);
  }
  Result<void> PutInvalidation(const Context& ctx, std::string_view key, std::string_view value,
                               int64_t ttl) override {
    return client_->PutInvalidation(ctx, key, value, ttl);
  }
  Result<void> PutStream(const Context& ctx, std::string_view key, Reader& value, int64_t ttl) override {
    return client_->PutStream(ctx, key, value, ttl);
  }
  Result<void> Delete(const Context& ctx, std::string_view key) override { return client_->Delete(ctx, key); }

 private:
  quarn::storage::testing::TempDir dir_;  // outlives the client, which is reset first
  std::shared_ptr<quarn::embedded::Client> client_;
};

std::vector<ClientUnderTest> Clients() {
  return {{"InMemory", [](const Clock& clock) { return std::make_shared<FakeCacheClient>(clock); }, true},
          {"EmbeddedNode", [](const Clock&) { return EmbeddedNode::Open(); }, false}};
}

// A body that runs `on_first_read` once before delivering its bytes.
class HookedBody final : public Reader {
 public:
  HookedBody(std::string data, std::function<void()> on_first_read)
      : data_(std::move(data)), reader_(data_), hook_(std::move(on_first_read)) {}
  Result<size_t> Read(std::span<char> buf) override {
    if (hook_) std::exchange(hook_, nullptr)();
    return reader_.Read(buf);
  }

 private:
  std::string data_;
  BytesReader reader_;
  std::function<void()> hook_;
};

class CacheTest : public ::testing::TestWithParam<ClientUnderTest> {
 protected:
  CachedObjectMeta Meta(int64_t length) {
    CachedObjectMeta m;
    m.bucket = "b";
    m.key = "k";
    m.etag = "\"e\"";
    m.content_length = length;
    m.status_code = 200;
    return m;
  }
  int64_t Now() const { return Nanos(clock_.Now()); }
  // Whether entries expire by clock_, so that a case can let time pass.
  bool ClockFollowed() const { return GetParam().follows_clock; }

  Result<void> Fill(std::string body, int64_t write_start, int64_t declared = -1, int64_t ttl = 0) {
    BytesReader reader(body);
    return cache_.PutWithMetaStreamTombstoneAware(*ctx_, "b", "k",
                                                  Meta(declared < 0 ? static_cast<int64_t>(body.size()) : declared),
                                                  reader, ttl, write_start);
  }
  bool Has(std::string_view key) const {
    Result<std::optional<std::string>> got = client_->Get(*ctx_, key);
    return !got || got->has_value();
  }
  // Whether any body that a fill stored is still there.
  bool BodiesLeft() const {
    std::lock_guard lock(stored_mu_);
    for (const std::string& key : stored_bodies_) {
      if (Has(key)) return true;
    }
    return false;
  }
  // Whether anything of b/k can be read: the metadata, or a body that a reader could reach.
  bool Readable() const {
    Result<std::optional<CachedObjectMeta>> meta = cache_.GetMeta(*ctx_, "b", "k");
    return !meta || meta->has_value() || BodiesLeft();
  }
  // The body that b/k's metadata names now (the metadata is kept for the reference's lifetime).
  BodyRef Ref(std::string_view key = "k") {
    read_meta_ = cache_.GetMeta(*ctx_, "b", key).value().value_or(CachedObjectMeta{});
    return BodyRef::Of("b", key, read_meta_);
  }
  std::string Body() {
    std::string out;
    StringWriter w(out);
    Result<void> got = cache_.GetBodyStream(*ctx_, Ref(), w);
    return got ? out : "<" + got.error().What() + ">";
  }

  FakeClock clock_;
  // Below the test's hook: notes every body key a fill streams in.
  std::shared_ptr<HookedCacheClient> recorder_ = [this] {
    auto recorder = std::make_shared<HookedCacheClient>(GetParam().make(clock_));
    recorder->SetHook([this](Op op, std::string_view key) -> std::optional<Error> {
      if (op != Op::kPutStream) return std::nullopt;
      std::lock_guard lock(stored_mu_);
      stored_bodies_.emplace_back(key);
      return std::nullopt;
    });
    return recorder;
  }();
  std::shared_ptr<HookedCacheClient> client_ = std::make_shared<HookedCacheClient>(recorder_);
  Cache cache_ = Cache::NewCacheWithClient(client_, nullptr, clock_);
  ContextPtr ctx_ = Background();
  CachedObjectMeta read_meta_;
  mutable std::mutex stored_mu_;
  std::vector<std::string> stored_bodies_;  // REQUIRES: stored_mu_ held
};

INSTANTIATE_TEST_SUITE_P(Clients, CacheTest, ::testing::ValuesIn(Clients()),
                         [](const ::testing::TestParamInfo<ClientUnderTest>& info) { return info.param.name; });

TEST_P(CacheTest, FillPublishesMetaAndBody) {
  ASSERT_TRUE(Fill("hello", Now()).has_value());
  Result<std::optional<CachedObjectMeta>> meta = cache_.GetMeta(*ctx_, "b", "k");
  ASSERT_TRUE(meta.has_value() && meta->has_value());
  // The metadata names the body of this fill: 16 hex digits, under a key of its own.
  const std::string body_id = std::exchange((*meta)->body_id, "");
  EXPECT_EQ(std::exchange((*meta)->fill_start, 0), Now() / 1000);
  EXPECT_EQ(**meta, Meta(5));
  EXPECT_EQ(body_id.size(), 16u);
  EXPECT_EQ(body_id.find_first_not_of("0123456789abcdef"), std::string::npos) << body_id;
  EXPECT_TRUE(Has(MakeBodyKey("b", "k", body_id)));
  EXPECT_FALSE(Has(MakeBodyKey("b", "k")));
  EXPECT_EQ(Body(), "hello");
}

TEST_P(CacheTest, MetaAndBodyLiveTheFillsTtl) {
  if (!ClockFollowed()) GTEST_SKIP() << "the client keeps its own time";
  struct Case {
    int64_t ttl_given, lives;
  };
  for (const Case& c : {Case{30, 30}, Case{0, kDefaultTTLSeconds}}) {
    SCOPED_TRACE(c.ttl_given);
    ASSERT_TRUE(Fill("hello", Now(), -1, c.ttl_given).has_value());
    const std::string body_key = MakeBodyKey("b", "k", Ref().body_id);
    clock_.Advance(seconds(c.lives - 1));
    EXPECT_TRUE(Has("meta|b|k"));
    EXPECT_TRUE(Has(body_key));
    clock_.Advance(seconds(1));
    EXPECT_FALSE(Has("meta|b|k"));
    EXPECT_FALSE(Has(body_key));
  }
  config::CacheConfig config;
  config.ttl = std::chrono::minutes(90) + milliseconds(700);  // the fraction is dropped
  EXPECT_EQ(Cache::NewCacheWithClient(client_, &config, clock_).DefaultTTL(), 5400);
}

TEST_P(CacheTest, BodyOfUnknownLengthRecordsItsTrueLength) {
  const std::string body(70000, 'x');
  ASSERT_TRUE(Fill(body, Now(), /*declared=*/0).has_value());
  EXPECT_EQ(cache_.GetMeta(*ctx_, "b", "k").value()->content_length, 70000);
  EXPECT_EQ(Body().size(), 70000u);
}

TEST_P(CacheTest, BodyOfAnotherLengthThanDeclaredIsNotPublished) {
  EXPECT_FALSE(Fill("short", Now(), /*declared=*/100).has_value());
  EXPECT_FALSE(Readable());
}

// An invalidation lands at each client call of a fill; whatever the moment, nothing of the fill
// stays readable.
TEST_P(CacheTest, InvalidationDuringAFillNeverLeavesAReadableEntry) {
  // The fill's calls: tombstone check, body put, tombstone check, read of the entry it replaces,
  // meta put, tombstone check.
  for (int at_call = 1; at_call <= 6; ++at_call) {
    for (bool same_instant : {false, true}) {
      SCOPED_TRACE("invalidation before fill call " + std::to_string(at_call) +
                   (same_instant ? " at the fill's start time" : " 1 ms later"));
      // Each round invalidates a fresh object, so that no tombstone of an earlier round counts.
      const std::string key = "k" + std::to_string(at_call) + (same_instant ? "=" : "+");
      int calls = 0;
      bool fired = false;
      client_->SetHook([&](Op, std::string_view) -> std::optional<Error> {
        if (fired || ++calls != at_call) return std::nullopt;
        fired = true;
        if (!same_instant) clock_.Advance(milliseconds(1));
        (void)cache_.DeleteWithMeta(*Background(), "b", key);
        return std::nullopt;
      });
      BytesReader body("stale");
      ASSERT_TRUE(cache_.PutWithMetaStreamTombstoneAware(*ctx_, "b", key, Meta(5), body, 0, Now()).has_value());
      client_->SetHook(nullptr);
      EXPECT_TRUE(fired);
      EXPECT_FALSE(cache_.GetMeta(*ctx_, "b", key).value().has_value());
      EXPECT_FALSE(BodiesLeft());
    }
  }
}

// An invalidation completes just before the fill publishes (it found no metadata to delete); a
// reader that comes after it, before the fill's last look removed the entry, reads a miss.
TEST_P(CacheTest, AnEntryPublishedOverAnInvalidationIsAMissBeforeItIsRemoved) {
  std::optional<bool> seen_between;
  bool invalidated = false;
  bool reading = false;
  client_->SetHook([&](Op op, std::string_view key) -> std::optional<Error> {
    if (op == Op::kPut && key.starts_with("meta|") && !invalidated) {
      invalidated = true;
      clock_.Advance(milliseconds(1));
      EXPECT_TRUE(cache_.DeleteWithMeta(*Background(), "b", "k").has_value());
    } else if (op == Op::kGet && key.starts_with("tomb|") && invalidated && !seen_between && !reading) {
      // The fill's last look: its metadata is in, and it has not seen the tombstone yet.
      reading = true;
      seen_between = cache_.GetMeta(*Background(), "b", "k").value().has_value();
    }
    return std::nullopt;
  });
  ASSERT_TRUE(Fill("stale", Now()).has_value());
  client_->SetHook(nullptr);
  ASSERT_TRUE(seen_between.has_value());
  EXPECT_FALSE(*seen_between) << "a reader after the invalidation took the entry the fill published over it";
  EXPECT_FALSE(Readable());
}

TEST_P(CacheTest, InvalidationWhileTheBodyStreamsStopsThePublish) {
  HookedBody body("stale bytes", [&] {
    clock_.Advance(milliseconds(1));
    (void)cache_.DeleteWithMeta(*ctx_, "b", "k");
  });
  ASSERT_TRUE(cache_.PutWithMetaStreamTombstoneAware(*ctx_, "b", "k", Meta(11), body, 0, Now()).has_value());
  EXPECT_FALSE(Readable());
}

TEST_P(CacheTest, TombstoneRules) {
  // A fill that began at the tombstone's very time does not publish.
  ASSERT_TRUE(cache_.WriteTombstone(*ctx_, "b", "k").has_value());
  const int64_t tomb = cache_.GetTombstoneTimestamp(*ctx_, "b", "k").value();
  EXPECT_EQ(tomb, Now());
  ASSERT_TRUE(Fill("x", tomb).has_value());
  EXPECT_FALSE(Readable());
  // One that began after it does.
  ASSERT_TRUE(Fill("x", tomb + 1).has_value());
  EXPECT_TRUE(Readable());
  // The tombstone is big-endian nanoseconds.
  const std::string stored = client_->Get(*ctx_, "tomb|b|k").value().value_or("");
  ASSERT_EQ(stored.size(), 8u);
  EXPECT_EQ(static_cast<uint8_t>(stored[0]), static_cast<uint64_t>(tomb) >> 56);
  EXPECT_EQ(static_cast<uint8_t>(stored[7]), static_cast<uint64_t>(tomb) & 0xff);
  // A value of another length is no tombstone.
  ASSERT_TRUE(client_->Put(*ctx_, "tomb|b|k", "1234567", 60).has_value());
  EXPECT_EQ(cache_.GetTombstoneTimestamp(*ctx_, "b", "k").value(), 0);
  ASSERT_TRUE(Fill("x", Now()).has_value());
  EXPECT_TRUE(Readable());
}

// A fill may run for minutes (a large body, a slow upstream): the tombstone of a write that came
// after it began must still be there when it publishes, however late that is.
TEST_P(CacheTest, ATombstoneOutlivesEveryFillItGuards) {
  // The oldest fill that may still publish meets the tombstone.
  ASSERT_TRUE(cache_.WriteTombstone(*ctx_, "b", "k").has_value());
  const int64_t before = Now() - 1;
  clock_.Advance(kMaxFillAge - seconds(1));
  ASSERT_TRUE(Fill("x", before).has_value());
  EXPECT_FALSE(Readable());
  // An older one never publishes, tombstone or not: one written after its start may have expired.
  ASSERT_TRUE(client_->Delete(*ctx_, "tomb|b|k").has_value());
  clock_.Advance(seconds(1));
  ASSERT_TRUE(Fill("x", before).has_value());
  EXPECT_FALSE(Readable());
  ASSERT_TRUE(Fill("x", Now() - 1).has_value());
  EXPECT_TRUE(Readable());

  if (!ClockFollowed()) return;
  ASSERT_TRUE(cache_.WriteTombstone(*ctx_, "b", "k").has_value());
  clock_.Advance(seconds(kTombstoneTTLSeconds - 1));
  EXPECT_GT(cache_.GetTombstoneTimestamp(*ctx_, "b", "k").value(), 0);
  clock_.Advance(seconds(1));
  EXPECT_EQ(cache_.GetTombstoneTimestamp(*ctx_, "b", "k").value(), 0);
}

// Two fills of one object overlap: the older one streams its body after the newer one published.
// Whatever the order, the metadata read is always served with the body of the same fill.
TEST_P(CacheTest, MetadataIsNeverPairedWithAnotherFillsBody) {
  const int64_t old_start = Now();
  clock_.Advance(milliseconds(1));
  bool newer_ran = false;
  bool checking = false;  // the hook's own reads pass through it
  HookedBody old_body("old-old-old", [&] {
    BytesReader newer("new");
    CachedObjectMeta meta = Meta(3);
    meta.etag = "\"new\"";
    ASSERT_TRUE(cache_.PutWithMetaStreamTombstoneAware(*ctx_, "b", "k", meta, newer, 0, Now()).has_value());
    newer_ran = true;
    // A reader now: the newer entry, whole.
    EXPECT_EQ(Body(), "new");
    // And once the older fill stored its body (its next step looks for a tombstone): still the
    // newer entry with its own body, never the older body under the newer metadata.
    client_->SetHook([&](Op op, std::string_view key) -> std::optional<Error> {
      if (checking || op != Op::kGet || !key.starts_with("tomb|")) return std::nullopt;
      checking = true;
      const std::string body = Body();
      EXPECT_EQ(static_cast<int64_t>(body.size()), read_meta_.content_length) << body;
      client_->SetHook(nullptr);
      return std::nullopt;
    });
  });
  ASSERT_TRUE(cache_.PutWithMetaStreamTombstoneAware(*ctx_, "b", "k", Meta(11), old_body, 0, old_start).has_value());
  ASSERT_TRUE(newer_ran);
  // No write came between them: the last to publish holds the entry, with its own body, and the
  // body of the entry it replaced is gone.
  const CachedObjectMeta meta = cache_.GetMeta(*ctx_, "b", "k").value().value();
  EXPECT_EQ(meta.content_length, 11);
  EXPECT_EQ(Body(), "old-old-old");
  int bodies = 0;
  {
    std::lock_guard lock(stored_mu_);
    for (const std::string& key : stored_bodies_) bodies += Has(key) ? 1 : 0;
  }
  EXPECT_EQ(bodies, 1);
  // A reader that still holds the replaced metadata finds no body rather than another one.
  CachedObjectMeta replaced = meta;
  replaced.body_id = "0000000000000000";
  std::string out;
  StringWriter w(out);
  EXPECT_TRUE(Is(cache_.GetBodyStream(*ctx_, BodyRef::Of("b", "k", replaced), w).error(), ErrNotFound()));
}

// Two fills of one object publish at the same time (two anonymous GETs of an uncached object share
// no fetch): the second reads the entry it replaces while the first is writing its metadata. Each
// must remove exactly the body of the entry its metadata replaced, so one body stays: the one the
// metadata names.
TEST_P(CacheTest, RacingFillsOfOneObjectLeaveOneBody) {
  Event first_publishing, go, second_done;
  std::thread::id first_id;
  client_->SetHook([&](Op op, std::string_view key) -> std::optional<Error> {
    if (key == "meta|b|k" && op == Op::kPut && std::this_thread::get_id() == first_id && !first_publishing.IsSet()) {
      first_publishing.Set();
      go.Wait();
    }
    return std::nullopt;
  });
  Result<void> first_filled, second_filled;
  std::thread first([&] {
    first_id = std::this_thread::get_id();
    first_filled = Fill("first", Now());
  });
  const bool paused = first_publishing.WaitFor(seconds(10));
  std::thread second([&] {
    second_filled = Fill("second", Now());
    second_done.Set();
  });
  // The second fill either waits for the first to publish, or publishes all the way meanwhile.
  const ::testing::AssertionResult raced = kav::testing::WaitUntil(
      [&] { return second_done.IsSet() || PublishLocks::Process().Waiting("meta|b|k") > 0; }, seconds(10),
      "the second fill reaches the entry");
  go.Set();
  first.join();
  second.join();
  client_->SetHook(nullptr);
  ASSERT_TRUE(paused) << "the first fill never wrote its metadata";
  ASSERT_TRUE(raced);
  ASSERT_TRUE(first_filled.has_value()) << first_filled.error().What();
  ASSERT_TRUE(second_filled.has_value()) << second_filled.error().What();

  const std::string named = MakeBodyKey("b", "k", Ref().body_id);
  std::vector<std::string> left;
  {
    std::lock_guard lock(stored_mu_);
    for (const std::string& key : stored_bodies_) {
      if (Has(key)) left.push_back(key);
    }
  }
  EXPECT_EQ(left, std::vector<std::string>{named}) << "bodies left beside the one the metadata names";
  EXPECT_EQ(Body(), "second");
}

// A fill on another node read the entry before this fill's metadata went in, and writes its own
// over it before this fill is done: only this fill can tell that its body is no longer named.
TEST_P(CacheTest, AFillWhoseEntryWasReplacedElsewhereRemovesItsOwnBody) {
  CachedObjectMeta elsewhere = Meta(9);
  elsewhere.body_id = "00000000000000e1";
  bool published = false, replaced = false;
  client_->SetHook([&](Op op, std::string_view key) -> std::optional<Error> {
    if (op == Op::kPut && key == "meta|b|k") published = true;
    if (published && !replaced && op == Op::kGet && key.starts_with("tomb|")) {
      replaced = true;
      EXPECT_TRUE(client_->Put(*ctx_, MakeBodyKey("b", "k", elsewhere.body_id), "elsewhere", 0).has_value());
      EXPECT_TRUE(client_->Put(*ctx_, "meta|b|k", elsewhere.Encode().value(), 0).has_value());
    }
    return std::nullopt;
  });
  ASSERT_TRUE(Fill("here", Now()).has_value());
  client_->SetHook(nullptr);
  ASSERT_TRUE(replaced);
  EXPECT_FALSE(BodiesLeft()) << "the fill's body outlived the entry that named it";
  EXPECT_EQ(Body(), "elsewhere");
}

// Entries stored before bodies had ids keep their body under the plain key: they are served, and
// a new fill or an invalidation removes that body with them.
TEST_P(CacheTest, EntriesStoredBeforeBodyIdsAreServedAndRemoved) {
  auto plant = [&] {
    ASSERT_TRUE(client_->Put(*ctx_, "meta|b|k", Meta(6).Encode().value(), 0).has_value());
    ASSERT_TRUE(client_->Put(*ctx_, MakeBodyKey("b", "k"), "legacy", 0).has_value());
  };
  plant();
  EXPECT_EQ(Body(), "legacy");
  ASSERT_TRUE(Fill("fresh", Now()).has_value());
  EXPECT_EQ(Body(), "fresh");
  EXPECT_FALSE(Has(MakeBodyKey("b", "k")));
  plant();
  clock_.Advance(milliseconds(1));
  ASSERT_TRUE(cache_.DeleteWithMeta(*ctx_, "b", "k").has_value());
  EXPECT_FALSE(Has("meta|b|k"));
  EXPECT_FALSE(Has(MakeBodyKey("b", "k")));
}

TEST_P(CacheTest, FailedStepsLeaveNoMetadata) {
  struct Case {
    std::string_view name;
    Op op;
    std::string_view key_prefix;
    std::string_view error;
    bool fill_fails;
  };
  const Case cases[] = {
      {"body put fails", Op::kPutStream, "body@", "injected failure", true},
      {"meta put fails", Op::kPut, "meta|b|k", "injected failure", true},
      // A tombstone that cannot be read may hide an invalidation: the fill must not publish,
      // whatever the error says (a node leaving the ring has "not found" in its text).
      {"tombstone read fails", Op::kGet, "tomb|b|k", "injected failure", false},
      {"tombstone owner not found", Op::kGet, "tomb|b|k", "node not found in ring", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client_->SetHook([&](Op op, std::string_view key) -> std::optional<Error> {
      if (op == c.op && key.starts_with(c.key_prefix)) return Error(std::string(c.error));
      return std::nullopt;
    });
    EXPECT_EQ(Fill("body", Now()).has_value(), !c.fill_fails);
    client_->SetHook(nullptr);
    EXPECT_FALSE(Readable());
  }
}

// An invalidation that could not do its part is reported, so the write can retry it; what it
// could do, it did.
TEST_P(CacheTest, InvalidationReportsWhatItCouldNotDo) {
  struct Case {
    std::string_view name;
    Op op;
    std::string_view key_prefix;
    bool reported;
    bool entry_gone;
  };
  const Case cases[] = {
      {"tombstone not written", Op::kPutInvalidation, "tomb|", true, true},
      // Reported, and still unreadable while it is young: readers see the tombstone after its fill.
      {"metadata not deleted", Op::kDelete, "meta|", true, true},
      {"metadata not read", Op::kGet, "meta|", false, true},
      // Only space until it expires: the metadata that reached it is gone.
      {"body not deleted", Op::kDelete, "body@", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Fill("body", Now()).has_value());
    clock_.Advance(milliseconds(1));
    client_->SetHook([&](Op op, std::string_view key) -> std::optional<Error> {
      if (op == c.op && key.starts_with(c.key_prefix)) return Error("disk full");
      return std::nullopt;
    });
    EXPECT_EQ(cache_.DeleteWithMeta(*ctx_, "b", "k").has_value(), !c.reported);
    client_->SetHook(nullptr);
    EXPECT_EQ(cache_.GetMeta(*ctx_, "b", "k").value().has_value(), !c.entry_gone);
    clock_.Advance(milliseconds(1));
  }
}

TEST_P(CacheTest, Reads) {
  ASSERT_TRUE(Fill("0123456789", Now()).has_value());
  struct Case {
    int64_t start;
    std::optional<int64_t> end;  // none: to the end
    std::string want;
  };
  const Case cases[] = {{0, 0, "0"},         {2, 4, "234"},  {7, std::nullopt, "789"}, {8, 20, "89"},
                        {0, 9, "0123456789"}, {9, 9, "9"},   {7, 0, ""},               {5, 4, ""},
                        {0, std::nullopt, "0123456789"},     {10, std::nullopt, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + "-" + (c.end ? std::to_string(*c.end) : ""));
    std::string out;
    StringWriter w(out);
    ASSERT_TRUE(cache_.GetRangeStream(*ctx_, Ref(), c.start, c.end, w).has_value());
    EXPECT_EQ(out, c.want);
  }

  std::string out;
  StringWriter w(out);
  const BodyRef other{"b", "other", ""};
  EXPECT_TRUE(Is(cache_.GetRangeStream(*ctx_, other, 0, 0, w).error(), ErrNotFound()));
  EXPECT_TRUE(Is(cache_.GetRangeStream(*ctx_, other, 1, 2, w).error(), ErrNotFound()));
  EXPECT_TRUE(Is(cache_.GetBodyStream(*ctx_, other, w).error(), ErrNotFound()));
  EXPECT_TRUE(Is(cache_.ReadBody(*ctx_, other, 10, out).error(), ErrNotFound()));
  EXPECT_FALSE(cache_.GetMeta(*ctx_, "b", "other").value().has_value());

  // A whole body read into a reused string, whatever length the caller expected.
  for (size_t expected : {size_t{10}, size_t{0}, size_t{3}, size_t{100000}}) {
    SCOPED_TRACE(expected);
    std::string into = "left over from the last request";
    ASSERT_TRUE(cache_.ReadBody(*ctx_, Ref(), expected, into).has_value());
    EXPECT_EQ(into, "0123456789");
  }

  // The first byte of an empty body: nothing written, no error.
  ASSERT_TRUE(Fill("", Now()).has_value());
  ASSERT_TRUE(cache_.GetRangeStream(*ctx_, Ref(), 0, 0, w).has_value());
  EXPECT_EQ(out, "");

  // A miss is no value, never an error: every error of the client passes up as it is, whatever its
  // text says.
  const BodyRef body = Ref();
  for (std::string_view text : {"key not found", "node not found in ring", "connection refused"}) {
    SCOPED_TRACE(text);
    client_->SetHook([&](Op, std::string_view) -> std::optional<Error> { return Error(std::string(text)); });
    EXPECT_EQ(cache_.GetMeta(*ctx_, "b", "k").error().What(), text);
    EXPECT_EQ(cache_.GetBodyStream(*ctx_, body, w).error().What(), text);
    EXPECT_EQ(cache_.ReadBody(*ctx_, body, 0, out).error().What(), text);
    EXPECT_EQ(cache_.GetTombstoneTimestamp(*ctx_, "b", "k").error().What(), text);
  }
  client_->SetHook(nullptr);

  ASSERT_TRUE(client_->Put(*ctx_, "meta|b|k", "{broken", 60).has_value());
  EXPECT_FALSE(cache_.GetMeta(*ctx_, "b", "k").has_value());
}

// A small hit takes its body with its metadata, in one call of the client; a body that is not
// small, not asked for, or empty is left to be streamed.
TEST_P(CacheTest, AnEntryReadsItsSmallBodyInTheSameCall) {
  struct Case {
    std::string_view name;
    std::string body;
    int64_t body_up_to;
    std::optional<std::string> want;  // the body read with the metadata
  };
  const Case cases[] = {
      {"small", "hello", 5, "hello"},
      {"just above the limit", "hello!", 5, std::nullopt},
      {"not asked for", "hello", 0, std::nullopt},
      {"empty", "", 100, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Fill(c.body, Now()).has_value());
    const int calls = client_->TotalCalls();
    const int linked_calls = client_->Calls(Op::kGetLinked);
    Result<std::optional<CachedEntry>> entry = cache_.GetEntry(*ctx_, "b", "k", c.body_up_to);
    EXPECT_EQ(client_->TotalCalls() - calls, 1);
    EXPECT_EQ(client_->Calls(Op::kGetLinked) - linked_calls, 1);
    ASSERT_TRUE(entry.has_value() && entry->has_value());
    EXPECT_EQ((*entry)->meta.content_length, static_cast<int64_t>(c.body.size()));
    ASSERT_EQ((*entry)->body.has_value(), c.want.has_value());
    if (c.want) {
      ASSERT_TRUE((*entry)->body->has_value()) << (*entry)->body->error().What();
      EXPECT_EQ((*entry)->body->value().View(), *c.want);
    }
  }

  // The body named by metadata stored before bodies had ids is the plain one.
  ASSERT_TRUE(client_->Put(*ctx_, "meta|b|k", Meta(6).Encode().value(), 0).has_value());
  ASSERT_TRUE(client_->Put(*ctx_, MakeBodyKey("b", "k"), "legacy", 0).has_value());
  Result<std::optional<CachedEntry>> legacy = cache_.GetEntry(*ctx_, "b", "k", 100);
  ASSERT_TRUE(legacy.has_value() && legacy->has_value() && (*legacy)->body && *(*legacy)->body);
  EXPECT_EQ((*legacy)->body->value().View(), "legacy");

  // A body that went after its metadata was written is ErrNotFound beside the metadata, which the
  // caller may still use (to fall back to the upstream).
  ASSERT_TRUE(Fill("hello", Now()).has_value());
  ASSERT_TRUE(client_->Delete(*ctx_, MakeBodyKey("b", "k", Ref().body_id)).has_value());
  Result<std::optional<CachedEntry>> gone = cache_.GetEntry(*ctx_, "b", "k", 100);
  ASSERT_TRUE(gone.has_value() && gone->has_value() && (*gone)->body);
  EXPECT_TRUE(Is((*gone)->body->error(), ErrNotFound()));

  // An entry published over an invalidation is a miss, body or not.
  ASSERT_TRUE(Fill("hello", Now()).has_value());
  ASSERT_TRUE(client_->Put(*ctx_, "tomb|b|k", std::string("\x7f\xff\xff\xff\xff\xff\xff\xff", 8), 60).has_value());
  EXPECT_FALSE(cache_.GetEntry(*ctx_, "b", "k", 100).value().has_value());
}

TEST_P(CacheTest, CompletionAnswers) {
  http::Headers headers{{"Content-Type", "application/xml"}, {"X-Two", "first"}, {"x-two", "second"},
                        {"Empty", ""}};
  ASSERT_TRUE(cache_.PutCompletion(*ctx_, "b", "k", "up1", 200, headers, "<Done/>").has_value());
  Result<std::optional<CompletionEntry>> got = cache_.GetCompletion(*ctx_, "b", "k", "up1");
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->status_code, 200);
  EXPECT_EQ((*got)->body, "<Done/>");
  EXPECT_EQ((*got)->headers.at("X-Two"), "first");
  EXPECT_FALSE(cache_.GetCompletion(*ctx_, "b", "k", "up2").value().has_value());

  ASSERT_TRUE(client_->Put(*ctx_, "complete:b|k|up3", "[]", 5).has_value());
  EXPECT_FALSE(cache_.GetCompletion(*ctx_, "b", "k", "up3").value().has_value());

  if (!ClockFollowed()) return;
  clock_.Advance(seconds(4));
  EXPECT_TRUE(cache_.GetCompletion(*ctx_, "b", "k", "up1").value().has_value());
  clock_.Advance(seconds(1));
  EXPECT_FALSE(cache_.GetCompletion(*ctx_, "b", "k", "up1").value().has_value());
}

// Fills and invalidations of one object at once, on the real clock: whatever survives must come
// from a fill that began after the last invalidation.
TEST_P(CacheTest, NoFillThatBeganBeforeTheLastInvalidationSurvivesIt) {
  const Cache cache = Cache::NewCacheWithClient(GetParam().make(SystemClock()), nullptr);
  constexpr int kFillers = 4;
  constexpr int kFillsEach = 200;
  std::vector<std::vector<int64_t>> starts(kFillers, std::vector<int64_t>(kFillsEach));
  std::atomic<int> running{kFillers};
  std::vector<std::thread> threads;
  for (int t = 0; t < kFillers; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kFillsEach; ++i) {
        const std::string tag = std::to_string(t) + "/" + std::to_string(i);
        CachedObjectMeta meta;
        meta.etag = tag;
        BytesReader body(tag);
        starts[t][i] = Nanos(SystemClock().Now());
        EXPECT_TRUE(cache.PutWithMetaStreamTombstoneAware(*Background(), "b", "k", meta, body, 0, starts[t][i]));
      }
      running.fetch_sub(1);
    });
  }
  int invalidations = 0;
  do {
    EXPECT_TRUE(cache.DeleteWithMeta(*Background(), "b", "k").has_value());
    ++invalidations;
  } while (running.load() > 0 || invalidations < 10);
  for (std::thread& t : threads) t.join();

  const int64_t last_invalidation = cache.GetTombstoneTimestamp(*Background(), "b", "k").value();
  ASSERT_GT(last_invalidation, 0);
  std::optional<CachedObjectMeta> survivor = cache.GetMeta(*Background(), "b", "k").value();
  if (survivor) {
    const size_t slash = survivor->etag.find('/');
    const int t = std::stoi(survivor->etag.substr(0, slash));
    const int i = std::stoi(survivor->etag.substr(slash + 1));
    EXPECT_GT(starts[t][i], last_invalidation) << "fill " << survivor->etag << " outlived a later invalidation";
  }
}

TEST(DisabledCache, MissesEveryReadAndIgnoresEveryWriteWithoutTouchingTheClient) {
  auto client = std::make_shared<HookedCacheClient>(std::make_shared<FakeCacheClient>());
  config::CacheConfig off;
  off.SetEnabled(false);
  for (const Cache& cache : {Cache::NewDisabledCache(), Cache::NewCacheWithClient(client, &off)}) {
    const Context& ctx = *Background();
    EXPECT_FALSE(cache.IsEnabled());
    EXPECT_FALSE(cache.GetMeta(ctx, "b", "k").value().has_value());
    std::string out;
    StringWriter w(out);
    const BodyRef stored{"b", "k", ""};
    EXPECT_TRUE(Is(cache.GetBodyStream(ctx, stored, w).error(), ErrCacheDisabled()));
    EXPECT_TRUE(Is(cache.ReadBody(ctx, stored, 1, out).error(), ErrCacheDisabled()));
    EXPECT_TRUE(Is(cache.GetRangeStream(ctx, stored, 0, 5, w).error(), ErrCacheDisabled()));
    HookedBody body("x", [] { ADD_FAILURE() << "a disabled cache read the body"; });
    EXPECT_TRUE(cache.PutWithMetaStreamTombstoneAware(ctx, "b", "k", {}, body, 0, 1).has_value());
    EXPECT_TRUE(cache.DeleteWithMeta(ctx, "b", "k").has_value());
    EXPECT_TRUE(cache.Remove(ctx, "b", "k").has_value());
    EXPECT_TRUE(cache.WriteTombstone(ctx, "b", "k").has_value());
    EXPECT_EQ(cache.GetTombstoneTimestamp(ctx, "b", "k").value(), 0);
    EXPECT_FALSE(cache.GetCompletion(ctx, "b", "k", "u").value().has_value());
    EXPECT_TRUE(cache.PutCompletion(ctx, "b", "k", "u", 200, {}, "x").has_value());
  }
  EXPECT_EQ(client->TotalCalls(), 0);
}

TEST(CacheKeys, FamiliesStayApart) {
  EXPECT_EQ(MakeMetaKey("b", "a/b|c"), "meta|b|a/b|c");
  EXPECT_EQ(MakeBodyKey("b", ""), "body|b|");
  EXPECT_EQ(MakeBodyKey("b", "k", "00ff"), "body@00ff|b|k");
  // A plain body key can never name a fill's body: "body|" and "body@" differ at the family.
  EXPECT_NE(MakeBodyKey("b", "k|00ff"), MakeBodyKey("b", "k", "00ff"));
  EXPECT_EQ(MakeTombstoneKey("b", "k"), "tomb|b|k");
  EXPECT_EQ(MakeCompletionKey("b", "k", "u1"), "complete:b|k|u1");
}

}  // namespace
}  // namespace kav::cache
