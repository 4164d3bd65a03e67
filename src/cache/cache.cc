// The fill's ordering is what keeps invalidations sound without a lock across the cluster: the
// body goes in first, the metadata (the only way to reach the body) last, and the tombstone is read
// both before and after the metadata is written. An invalidation writes its tombstone before it
// deletes, so whichever side finishes second removes the metadata: either the invalidation deletes
// what the fill published, or the fill's second look sees the tombstone and deletes its own work.
#include "cache/cache.h"

#include <array>
#include <chrono>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "base/copy.h"
#include "base/log.h"
#include "base/read_into.h"
#include "base/readers.h"
#include "cache/keys.h"
#include "cache/publish_locks.h"

namespace kav::cache {

namespace {

// Counts what passes through, so that a fill records the length it stored, not the one declared.
class CountingReader final : public Reader {
 public:
  explicit CountingReader(Reader& inner) : inner_(inner) {}
  Result<size_t> Read(std::span<char> buf) override {
    Result<size_t> n = inner_.Read(buf);
    if (n) count_ += static_cast<int64_t>(*n);
    return n;
  }
  int64_t count() const { return count_; }

 private:
  Reader& inner_;
  int64_t count_ = 0;
};

std::string EncodeTimestamp(int64_t nanos) {
  std::string out(8, '\0');
  const auto u = static_cast<uint64_t>(nanos);
  for (int i = 0; i < 8; ++i) out[static_cast<size_t>(i)] = static_cast<char>(u >> (56 - 8 * i));
  return out;
}

// The time a stored tombstone holds; 0 for none, and for a value of another length, which is no
// tombstone of ours.
int64_t TombstoneTime(std::optional<std::string_view> stored) {
  if (!stored || stored->size() != 8) return 0;
  uint64_t u = 0;
  for (char c : *stored) u = (u << 8) | static_cast<uint8_t>(c);
  return static_cast<int64_t>(u);
}

// What the read of an entry goes on to read once it has the metadata, in the same call of the
// client: the object's tombstone when the entry is young, and its body when that is small enough.
// Keeps the metadata it decoded for the reader.
class EntryKeys final : public quarn::common::LinkedKeys {
 public:
  static constexpr size_t kNone = quarn::common::kMaxLinkedKeys;

  EntryKeys(const Cache& cache, std::string_view bucket, std::string_view key, int64_t body_up_to)
      : cache_(cache), bucket_(bucket), key_(key), body_up_to_(body_up_to) {}

  std::span<const std::string> KeysAfter(std::string_view first) override {
    Decode(first);
    size_t count = 0;
    tomb_at_ = body_at_ = kNone;
    if (!*meta_) return {};
    // A fill checks for an invalidation once more after it published, and removes its entry when
    // one came: until it has, a reader must not take the entry. Past kMaxFillAge from its start
    // that check is long over, so only young entries cost the tombstone read.
    fill_start_ = (*meta_)->fill_start * 1000;  // rounded down: a tie reads as a miss
    if (fill_start_ != 0 &&
        cache_.NowUnixNanos() - fill_start_ < std::chrono::nanoseconds(kMaxFillAge).count()) {
      keys_[count] = MakeTombstoneKey(bucket_, key_);
      tomb_at_ = count++;
    }
    const int64_t length = (*meta_)->content_length;
    if (length > 0 && length <= body_up_to_) {
      keys_[count] = MakeBodyKey(bucket_, key_, (*meta_)->body_id);
      body_at_ = count++;
    }
    return std::span<const std::string>(keys_.data(), count);
  }

  // The metadata in `first`, decoded once.
  Result<CachedObjectMeta>& Meta(std::string_view first) {
    if (!meta_) KeysAfter(first);
    return *meta_;
  }
  int64_t FillStart() const { return fill_start_; }
  // Where the tombstone and the body are among the linked values; kNone when not read.
  size_t TombAt() const { return tomb_at_; }
  size_t BodyAt() const { return body_at_; }

 private:
  void Decode(std::string_view first) {
    if (!meta_) meta_.emplace(DecodeMeta(first));
  }

  const Cache& cache_;
  const std::string_view bucket_, key_;
  const int64_t body_up_to_;
  std::optional<Result<CachedObjectMeta>> meta_;
  std::array<std::string, quarn::common::kMaxLinkedKeys> keys_;
  int64_t fill_start_ = 0;
  size_t tomb_at_ = kNone;
  size_t body_at_ = kNone;
};

// 16 lower-case hex digits of 64 random bits: two fills of one object never share a body key.
std::string NewBodyId() {
  thread_local std::mt19937_64 random{std::random_device{}()};
  return fmt::format("{:016x}", random());
}

}  // namespace

const Error& ErrNotFound() {
  static const Error err("not found in cache");
  return err;
}

const Error& ErrCacheDisabled() {
  static const Error err("cache is disabled");
  return err;
}

Cache Cache::NewCacheWithClient(std::shared_ptr<quarn::embedded::CacheClient> client,
                                const config::CacheConfig* config, const Clock& clock) {
  int64_t ttl = kDefaultTTLSeconds;
  if (config != nullptr && config->ttl > Duration::zero()) {
    ttl = std::chrono::duration_cast<std::chrono::seconds>(config->ttl).count();
  }
  const bool enabled = (config == nullptr || config->IsEnabled()) && client != nullptr;
  return Cache(std::move(client), ttl, enabled, clock);
}

Cache Cache::NewDisabledCache() { return Cache(nullptr, 0, false, SystemClock()); }

Result<std::optional<CachedObjectMeta>> Cache::GetMeta(const Context& ctx, std::string_view bucket,
                                                       std::string_view key) const {
  KAV_ASSIGN_OR_RETURN(std::optional<CachedEntry> entry, GetEntry(ctx, bucket, key, 0));
  if (!entry) return std::nullopt;
  return std::move(entry->meta);
}

Result<std::optional<CachedEntry>> Cache::GetEntry(const Context& ctx, std::string_view bucket,
                                                   std::string_view key, int64_t body_up_to) const {
  if (!enabled_) return std::nullopt;
  EntryKeys next(*this, bucket, key, body_up_to);
  Result<quarn::common::LinkedValues> got = client_->GetLinked(ctx, MakeMetaKey(bucket, key), next);
  if (!got) {
    log::Debug("Cache meta get error", {{"bucket", bucket}, {"key", key}, {"error", got.error()}});
    return std::unexpected(got.error());
  }
  if (!got->first) {
    log::Debug("Cache miss (meta only)", {{"bucket", bucket}, {"key", key}});
    return std::nullopt;
  }
  Result<CachedObjectMeta>& meta = next.Meta(got->first->View());
  if (!meta) {
    log::Debug("Cache meta decode error", {{"bucket", bucket}, {"key", key}, {"error", meta.error()}});
    return std::unexpected(meta.error());
  }
  // A linked value the client did not reach counts as unread.
  auto linked = [&](size_t at) -> Result<std::optional<quarn::common::ValueBytes>>* {
    return at < got->linked_count ? &got->linked[at] : nullptr;
  };
  if (next.TombAt() != EntryKeys::kNone) {
    Result<std::optional<quarn::common::ValueBytes>>* tomb = linked(next.TombAt());
    if (tomb == nullptr) return Fail("tombstone of " + std::string(bucket) + "/" + std::string(key) + " not read");
    if (!*tomb) return std::unexpected(tomb->error());
    const std::optional<std::string_view> stored =
        tomb->value() ? std::optional<std::string_view>((*tomb)->value().View()) : std::nullopt;
    if (TombstoneTime(stored) >= next.FillStart()) {
      log::Debug("Cache miss (entry published over an invalidation)", {{"bucket", bucket}, {"key", key}});
      return std::nullopt;
    }
  }
  CachedEntry entry{std::move(*meta), std::nullopt};
  if (next.BodyAt() != EntryKeys::kNone) {
    Result<std::optional<quarn::common::ValueBytes>>* body = linked(next.BodyAt());
    if (body == nullptr || (*body && !body->value())) {
      log::Debug("Cache miss (body read with meta)", {{"bucket", bucket}, {"key", key}});
      entry.body = Fail(ErrNotFound());
    } else if (!*body) {
      log::Debug("Cache body read error", {{"bucket", bucket}, {"key", key}, {"error", body->error()}});
      entry.body = std::unexpected(body->error());
    } else {
      entry.body = std::move(*body->value());
    }
  }
  log::Debug("Cache hit (meta only)", {{"bucket", bucket}, {"key", key}, {"meta_size", got->first->length},
                                       {"with_body", entry.body.has_value()}});
  return entry;
}

Result<std::unique_ptr<Reader>> Cache::OpenBody(const Context& ctx, const BodyRef& body) const {
  if (!enabled_) return Fail(ErrCacheDisabled());
  Result<std::unique_ptr<Reader>> stream = client_->GetStream(ctx, MakeBodyKey(body.bucket, body.key, body.body_id));
  if (!stream) {
    log::Debug("Cache body stream error", {{"bucket", body.bucket}, {"key", body.key}, {"error", stream.error()}});
    return stream;
  }
  if (*stream == nullptr) {
    log::Debug("Cache miss (body stream)", {{"bucket", body.bucket}, {"key", body.key}});
    return Fail(ErrNotFound());
  }
  return stream;
}

Result<void> Cache::GetBodyStream(const Context& ctx, const BodyRef& body, Writer& out) const {
  Result<std::unique_ptr<Reader>> stream = OpenBody(ctx, body);
  if (!stream) return Fail(stream.error());
  Result<int64_t> copied = Copy(out, **stream);
  if (!copied) {
    log::Debug("Cache body stream error", {{"bucket", body.bucket}, {"key", body.key}, {"error", copied.error()}});
    return std::unexpected(copied.error());
  }
  log::Debug("Cache hit (body streamed)", {{"bucket", body.bucket}, {"key", body.key}});
  return {};
}

Result<void> Cache::ReadBody(const Context& ctx, const BodyRef& body, size_t expected, std::string& into) const {
  into.clear();
  Result<std::unique_ptr<Reader>> stream = OpenBody(ctx, body);
  if (!stream) return Fail(stream.error());
  Result<size_t> read = ReadInto(**stream, into, expected);
  if (!read) {
    log::Debug("Cache body stream error", {{"bucket", body.bucket}, {"key", body.key}, {"error", read.error()}});
    return std::unexpected(read.error());
  }
  log::Debug("Cache hit (body read)", {{"bucket", body.bucket}, {"key", body.key}});
  return {};
}

Result<void> Cache::GetRangeStream(const Context& ctx, const BodyRef& body, int64_t start,
                                   std::optional<int64_t> end, Writer& out) const {
  if (!enabled_) return Fail(ErrCacheDisabled());
  Result<std::unique_ptr<Reader>> stream =
      client_->GetRangeStream(ctx, MakeBodyKey(body.bucket, body.key, body.body_id), start, end);
  if (stream && *stream == nullptr) {
    log::Debug("Cache miss (range)", {{"bucket", body.bucket}, {"key", body.key}});
    return Fail(ErrNotFound());
  }
  Result<int64_t> copied = stream ? Copy(out, **stream) : Result<int64_t>(std::unexpected(stream.error()));
  if (!copied) {
    log::Debug("Cache range get error", {{"bucket", body.bucket},
                                         {"key", body.key},
                                         {"start", start},
                                         {"end", end.value_or(0)},
                                         {"error", copied.error()}});
    return std::unexpected(copied.error());
  }
  // An open range (no end: to the end of the value) is logged with the end its bytes reached.
  log::Debug("Cache hit (range)", {{"bucket", body.bucket},
                                   {"key", body.key},
                                   {"start", start},
                                   {"end", end.value_or(start + *copied - 1)},
                                   {"length", *copied}});
  return {};
}

Result<void> Cache::PutWithMetaStreamTombstoneAware(const Context& ctx, std::string_view bucket,
                                                    std::string_view key, CachedObjectMeta meta, Reader& body,
                                                    int64_t ttl_seconds, int64_t write_start) const {
  if (!enabled_) return {};
  const int64_t ttl = ttl_seconds == 0 ? default_ttl_ : ttl_seconds;
  const std::string meta_key = MakeMetaKey(bucket, key);
  meta.body_id = NewBodyId();
  meta.fill_start = write_start / 1000;
  const std::string body_key = MakeBodyKey(bucket, key, meta.body_id);
  auto remove_body = [&] { (void)client_->Delete(ctx, body_key); };
  // Whether an invalidation at or after the start has been seen. A tombstone that cannot be read
  // counts as one: publishing past an invalidation we failed to see would serve a stale object. So
  // does a fill so old that a tombstone written after its start may already have expired.
  auto invalidated = [&]() -> bool {
    if (NowUnixNanos() - write_start >= std::chrono::nanoseconds(kMaxFillAge).count()) {
      log::Debug("Skipping meta write - fill older than a tombstone's guard",
                 {{"bucket", bucket}, {"key", key}, {"write_start", write_start}});
      return true;
    }
    Result<int64_t> tomb = GetTombstoneTimestamp(ctx, bucket, key);
    if (!tomb) return true;
    const int64_t ts = *tomb;
    if (ts < write_start) return false;
    log::Debug("Skipping meta write - tombstone detected after body stream",
               {{"bucket", bucket}, {"key", key}, {"tombstone_ts", ts}, {"write_start", write_start}});
    return true;
  };

  // A fill that already lost to an invalidation does not store a body at all.
  if (invalidated()) return {};

  CountingReader counted(body);
  if (Result<void> put = client_->PutStream(ctx, body_key, counted, ttl); !put) {
    log::Debug("Cache body put error", {{"bucket", bucket}, {"key", key}, {"error", put.error()}});
    return put;
  }
  if (meta.content_length > 0 && counted.count() != meta.content_length) {
    remove_body();
    return Fail("cached body of " + std::string(bucket) + "/" + std::string(key) + " is " +
                std::to_string(counted.count()) + " bytes, not the declared " +
                std::to_string(meta.content_length));
  }
  meta.content_length = counted.count();
  Result<std::string> json = meta.Encode();
  if (!json) {
    log::Debug("Cache meta encode error", {{"bucket", bucket}, {"key", key}, {"error", json.error()}});
    remove_body();
    return std::unexpected(json.error());
  }

  if (invalidated()) {
    remove_body();
    return {};
  }
  // The entry this one replaces: its body is unreachable once the new metadata is in. Read and
  // replaced in one turn, so that no other fill here replaces the same entry meanwhile, whose
  // body would then be removed twice and the body of one of the two fills never.
  Result<std::optional<std::string>> replaced;
  {
    Result<PublishLocks::Turn> turn = PublishLocks::Process().Lock(ctx, meta_key);
    if (!turn) {
      remove_body();
      return Fail(turn.error());
    }
    replaced = client_->Get(ctx, meta_key);
    if (Result<void> put = client_->Put(ctx, meta_key, *json, ttl); !put) {
      log::Debug("Cache meta put error", {{"bucket", bucket}, {"key", key}, {"error", put.error()}});
      remove_body();
      return put;
    }
  }
  // An invalidation between the check above and the metadata write deleted nothing of ours yet
  // (the metadata was not there); this second look catches it.
  if (invalidated()) {
    (void)client_->Delete(ctx, meta_key);
    remove_body();
    return {};
  }
  // Its id is another fill's: ids are random, so ours cannot be among those removed.
  if (replaced) RemoveBodiesOf(ctx, bucket, key, *replaced);
  // A fill elsewhere that read the entry before ours went in may have replaced ours without
  // knowing it; the one to see that is this fill, which then removes its own body.
  if (!StillNamed(ctx, meta_key, meta.body_id)) {
    log::Debug("Cache entry replaced before its fill ended", {{"bucket", bucket}, {"key", key}});
    remove_body();
    return {};
  }
  log::Debug("Cached object with metadata (streamed, tombstone-aware)",
             {{"bucket", bucket}, {"key", key}, {"ttl", ttl}, {"meta_size", json->size()}});
  return {};
}

bool Cache::StillNamed(const Context& ctx, std::string_view meta_key, std::string_view body_id) const {
  Result<std::optional<std::string>> now = client_->Get(ctx, meta_key);
  if (!now) return true;  // unknown: the body stays, as a body that metadata names must
  if (!*now) return false;
  Result<CachedObjectMeta> decoded = DecodeMeta(**now);
  return !decoded || decoded->body_id == body_id;
}

void Cache::RemoveBodiesOf(const Context& ctx, std::string_view bucket, std::string_view key,
                           const std::optional<std::string>& old_meta) const {
  // The plain key of entries stored before bodies had ids is never written now: removing it is
  // always safe, and frees what an upgraded store still holds there.
  std::vector<std::string> body_ids{std::string()};
  if (old_meta) {
    Result<CachedObjectMeta> decoded = DecodeMeta(*old_meta);
    if (decoded && !decoded->body_id.empty()) body_ids.push_back(std::move(decoded->body_id));
  }
  for (const std::string& id : body_ids) {
    if (Result<void> del = client_->Delete(ctx, MakeBodyKey(bucket, key, id)); !del) {
      log::Debug("Cache body delete error", {{"bucket", bucket}, {"key", key}, {"error", del.error()}});
    }
  }
}

Result<void> Cache::RemoveEntry(const Context& ctx, std::string_view bucket, std::string_view key) const {
  const std::string meta_key = MakeMetaKey(bucket, key);
  Result<std::optional<std::string>> old_meta = client_->Get(ctx, meta_key);
  if (Result<void> del = client_->Delete(ctx, meta_key); !del) {
    log::Debug("Cache meta delete error", {{"bucket", bucket}, {"key", key}, {"error", del.error()}});
    return del;
  }
  RemoveBodiesOf(ctx, bucket, key, old_meta ? *old_meta : std::nullopt);
  return {};
}

Result<void> Cache::DeleteWithMeta(const Context& ctx, std::string_view bucket, std::string_view key,
                                   std::optional<int64_t> tombstone_at) const {
  if (!enabled_) return {};
  Result<void> tomb = WriteTombstone(ctx, bucket, key, tombstone_at);
  if (!tomb) {
    log::Debug("Failed to write tombstone (continuing with delete)",
               {{"bucket", bucket}, {"key", key}, {"error", tomb.error()}});
  }
  Result<void> removed = RemoveEntry(ctx, bucket, key);
  if (!tomb) return tomb;
  if (!removed) return removed;
  log::Debug("Deleted from cache (meta+body)", {{"bucket", bucket}, {"key", key}});
  return {};
}

Result<void> Cache::Remove(const Context& ctx, std::string_view bucket, std::string_view key) const {
  if (!enabled_) return {};
  return RemoveEntry(ctx, bucket, key);
}

int64_t Cache::NowUnixNanos() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->Now().time_since_epoch()).count();
}

Result<void> Cache::WriteTombstone(const Context& ctx, std::string_view bucket, std::string_view key,
                                   std::optional<int64_t> at) const {
  if (!enabled_) return {};
  return client_->PutInvalidation(ctx, MakeTombstoneKey(bucket, key), EncodeTimestamp(at.value_or(NowUnixNanos())),
                                  kTombstoneTTLSeconds);
}

Result<int64_t> Cache::GetTombstoneTimestamp(const Context& ctx, std::string_view bucket, std::string_view key) const {
  if (!enabled_) return 0;
  KAV_ASSIGN_OR_RETURN(std::optional<std::string> tomb, client_->Get(ctx, MakeTombstoneKey(bucket, key)));
  return TombstoneTime(tomb);
}

Result<std::optional<CompletionEntry>> Cache::GetCompletion(const Context& ctx, std::string_view bucket,
                                                            std::string_view key,
                                                            std::string_view upload_id) const {
  if (!enabled_) return std::nullopt;
  const std::string completion_key = MakeCompletionKey(bucket, key, upload_id);
  Result<std::optional<std::string>> got = client_->Get(ctx, completion_key);
  if (!got) return std::unexpected(got.error());
  if (!got->has_value()) return std::nullopt;
  Result<CompletionEntry> entry = DecodeCompletionEntry(**got);
  if (!entry) {
    log::Debug("Completion cache decode error", {{"key", completion_key}, {"error", entry.error()}});
    return std::nullopt;
  }
  log::Debug("Completion cache hit", {{"bucket", bucket}, {"uploadId", upload_id}});
  return std::move(*entry);
}

Result<void> Cache::PutCompletion(const Context& ctx, std::string_view bucket, std::string_view key,
                                  std::string_view upload_id, int status_code, const http::Headers& headers,
                                  std::string_view body) const {
  if (!enabled_) return {};
  CompletionEntry entry;
  entry.status_code = status_code;
  for (const http::Headers::Field& field : headers) entry.headers.emplace(field.name, field.value);
  entry.body = std::string(body);
  Result<std::string> json = entry.Encode();
  if (!json) return std::unexpected(json.error());
  const std::string completion_key = MakeCompletionKey(bucket, key, upload_id);
  Result<void> put = client_->Put(ctx, completion_key, *json, kCompletionCacheTTLSeconds);
  if (!put) {
    log::Debug("Completion cache put error", {{"key", completion_key}, {"error", put.error()}});
    return put;
  }
  log::Debug("Completion cached", {{"bucket", bucket}, {"uploadId", upload_id}});
  return {};
}

}  // namespace kav::cache
