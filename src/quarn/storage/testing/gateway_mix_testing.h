// The gateway's traffic as the store meets it, for the disk-budget test and benchmark: writers fill
// objects of 0 B to 20 MiB the way the cache layer does (a body under a fresh "body@<id>|" key,
// then the object's metadata naming it, then the replaced body removed), overwrite, copy and
// delete them (each an invalidation: a small tombstone, the metadata and the body removed) and
// complete multipart uploads (a completion record, then a fill of a large object), while readers
// read metadata and stream whole bodies. A sampler measures what the whole data directory takes on
// disk (allocated blocks, as du counts them) at a fixed period.
//
// RunGatewayMix blocks for the run; it starts its own threads and joins them before it returns.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/readers.h"
#include "quarn/storage/storage.h"

namespace quarn::storage::testing {

// Allocated bytes of every file under `dir`, as du counts them; what vanishes during the walk is
// skipped.
inline int64_t AllocatedBytesUnder(const std::string& dir) {
  int64_t total = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      total += static_cast<int64_t>(st.st_blocks) * 512;
    }
  }
  return total;
}

// One sample of the data directory.
struct DirectorySample {
  int64_t files = 0;
  int64_t segments = 0;
  int64_t database = 0;
  int64_t Total() const { return files + segments + database; }
};

inline DirectorySample SampleDataDirectory(const std::string& data_dir) {
  const std::filesystem::path root(data_dir);
  return {AllocatedBytesUnder((root / "files").string()),
          AllocatedBytesUnder((root / "segments").string()),
          AllocatedBytesUnder((root / "rocksdb").string())};
}

struct GatewayMixOptions {
  int64_t budget = 64 << 20;
  int writers = 8;
  int readers = 8;
  int64_t max_object = 20 << 20;
  std::chrono::milliseconds run_for{4000};
  std::chrono::milliseconds sample_every{100};
};

struct GatewayMixResult {
  std::vector<DirectorySample> samples;
  int64_t fills = 0;          // bodies and metadata stored
  int64_t filled_bytes = 0;   // body bytes of those fills
  int64_t refused = 0;        // puts refused (a cache takes that as a miss)
  int64_t reads = 0;          // bodies read whole

  DirectorySample Peak() const {
    DirectorySample peak;
    for (const DirectorySample& s : samples) {
      if (s.Total() > peak.Total()) peak = s;
    }
    return peak;
  }
  double MeanTotal() const {
    if (samples.empty()) return 0;
    double sum = 0;
    for (const DirectorySample& s : samples) sum += static_cast<double>(s.Total());
    return sum / static_cast<double>(samples.size());
  }
};

namespace gateway_mix {

// Yields `size` bytes (never held whole) in pieces such as an upstream response arrives in.
class BodyReader final : public Reader {
 public:
  BodyReader(uint64_t seed, int64_t size) : seed_(seed), left_(size) {}
  kav::Result<size_t> Read(std::span<char> buf) override {
    const size_t n = static_cast<size_t>(
        std::min<int64_t>({static_cast<int64_t>(buf.size()), left_, int64_t{256} << 10}));
    std::memset(buf.data(), static_cast<int>(seed_ & 0xff), n);  // the store never looks at them
    left_ -= static_cast<int64_t>(n);
    return n;
  }

 private:
  const uint64_t seed_;
  int64_t left_;
};

// Object sizes as a gateway sees them: most small, some of megabytes, a few up to `max`.
inline int64_t ObjectSize(std::mt19937_64& rng, int64_t max) {
  const uint64_t pick = rng() % 100;
  auto within = [&](int64_t lo, int64_t hi) {
    hi = std::min(hi, max);
    lo = std::min(lo, hi);
    return lo + static_cast<int64_t>(rng() % static_cast<uint64_t>(hi - lo + 1));
  };
  if (pick < 40) return within(0, 64 << 10);
  if (pick < 70) return within(64 << 10, 1 << 20);
  if (pick < 90) return within(1 << 20, 8 << 20);
  return within(8 << 20, max);
}

inline std::string MetaKey(int object) { return "meta|bucket|obj" + std::to_string(object); }
inline std::string TombKey(int object) { return "tomb|bucket|obj" + std::to_string(object); }
inline std::string BodyKey(int object, uint64_t id) {
  return "body@" + std::to_string(id) + "|bucket|obj" + std::to_string(object);
}

// Metadata of a few hundred bytes, as the cache layer's JSON, naming the body by its id.
inline std::string EncodeMeta(uint64_t id, int64_t size) {
  std::string meta = std::to_string(id) + " " + std::to_string(size) + " ";
  meta.resize(320, 'm');
  return meta;
}

inline uint64_t BodyIdOf(std::string_view meta) {
  uint64_t id = 0;
  std::from_chars(meta.data(), meta.data() + meta.size(), id);
  return id;
}

inline std::optional<std::string> ReadWhole(Storage& store, const std::string& key) {
  auto got = store.Get(key);
  if (!got || !*got) return std::nullopt;
  auto all = kav::ReadAll(**got, size_t{1} << 30);
  if (!all) return std::nullopt;
  return std::move(*all);
}

inline bool PutString(Storage& store, const std::string& key, std::string_view value) {
  kav::StringReader reader{std::string(value)};
  return store.Put(key, reader, 0).has_value();
}

class Driver {
 public:
  Driver(Storage& store, const GatewayMixOptions& options)
      : store_(store), options_(options), objects_(ObjectCount(options)) {}

  // A key space of three times the budget at the mean object size (of about 2.5 MiB).
  static int ObjectCount(const GatewayMixOptions& options) {
    return static_cast<int>(std::max<int64_t>(3 * options.budget / (int64_t{5} << 19), 16));
  }

  void Write(uint64_t seed) {
    std::mt19937_64 rng(seed);
    while (!stop_.load()) {
      const int object = static_cast<int>(rng() % static_cast<uint64_t>(objects_));
      const uint64_t pick = rng() % 100;
      if (pick < 45) {
        Fill(object, ObjectSize(rng, options_.max_object), rng());  // a miss filled
      } else if (pick < 70) {
        Invalidate(object);  // an overwrite: the next read fills it again
        Fill(object, ObjectSize(rng, options_.max_object), rng());
      } else if (pick < 80) {
        Invalidate(object);  // a delete
      } else if (pick < 90) {
        Invalidate(object);  // a copy onto it, filled from its source's size
        const int source = static_cast<int>(rng() % static_cast<uint64_t>(objects_));
        auto meta = ReadWhole(store_, MetaKey(source));
        Fill(object, meta ? ObjectSize(rng, options_.max_object) : 0, rng());
      } else {
        // A multipart upload completed: its record, then the assembled object is filled.
        PutString(store_, "complete:bucket|obj" + std::to_string(object) + "|" +
                              std::to_string(rng()), std::string(200, 'c'));
        Invalidate(object);
        Fill(object, std::min<int64_t>(options_.max_object, int64_t{5} << 20) +
                         static_cast<int64_t>(rng() % (int64_t{1} << 20)), rng());
      }
    }
  }

  void Read(uint64_t seed) {
    std::mt19937_64 rng(seed);
    while (!stop_.load()) {
      const int object = static_cast<int>(rng() % static_cast<uint64_t>(objects_));
      auto meta = ReadWhole(store_, MetaKey(object));
      if (!meta) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      auto body = store_.Get(BodyKey(object, BodyIdOf(*meta)));
      if (!body || !*body) continue;
      std::string buf(256 << 10, '\0');
      for (;;) {
        auto n = (*body)->Read(buf);
        if (!n || *n == 0) break;
      }
      reads_.fetch_add(1);
    }
  }

  GatewayMixResult Run() {
    std::vector<std::jthread> threads;
    for (int w = 0; w < options_.writers; ++w) {
      threads.emplace_back([this, w] { Write(static_cast<uint64_t>(w) + 1); });
    }
    for (int r = 0; r < options_.readers; ++r) {
      threads.emplace_back([this, r] { Read(static_cast<uint64_t>(r) + 1001); });
    }
    GatewayMixResult result;
    const auto end = std::chrono::steady_clock::now() + options_.run_for;
    auto next = std::chrono::steady_clock::now();
    while (next < end) {
      next += options_.sample_every;
      std::this_thread::sleep_until(next);
      result.samples.push_back(SampleDataDirectory(store_.Config().disk_path));
    }
    stop_.store(true);
    threads.clear();
    result.fills = fills_.load();
    result.filled_bytes = filled_bytes_.load();
    result.refused = refused_.load();
    result.reads = reads_.load();
    return result;
  }

 private:
  // What the cache layer does for a miss: the body under a fresh id, then the metadata naming it,
  // then the body of the entry it replaced removed.
  void Fill(int object, int64_t size, uint64_t id) {
    if (auto tomb = ReadWhole(store_, TombKey(object)); tomb) {
      (void)store_.DeleteKey(TombKey(object));  // stands in for the tombstone's expiry
    }
    BodyReader body(id, size);
    const std::string body_key = BodyKey(object, id);
    if (!store_.Put(body_key, body, 0)) {
      refused_.fetch_add(1);
      return;
    }
    auto replaced = ReadWhole(store_, MetaKey(object));
    if (!PutString(store_, MetaKey(object), EncodeMeta(id, size))) {
      refused_.fetch_add(1);
      (void)store_.DeleteKey(body_key);
      return;
    }
    if (replaced) (void)store_.DeleteKey(BodyKey(object, BodyIdOf(*replaced)));
    fills_.fetch_add(1);
    filled_bytes_.fetch_add(size);
  }

  void Invalidate(int object) {
    PutString(store_, TombKey(object), std::to_string(object));
    auto meta = ReadWhole(store_, MetaKey(object));
    (void)store_.DeleteKey(MetaKey(object));
    if (meta) (void)store_.DeleteKey(BodyKey(object, BodyIdOf(*meta)));
  }

  Storage& store_;
  const GatewayMixOptions options_;
  const int objects_;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> fills_{0};
  std::atomic<int64_t> filled_bytes_{0};
  std::atomic<int64_t> refused_{0};
  std::atomic<int64_t> reads_{0};
};

}  // namespace gateway_mix

// Runs the mix against `store` (opened with options.budget as its disk budget) for
// options.run_for, sampling its data directory every options.sample_every.
inline GatewayMixResult RunGatewayMix(Storage& store, const GatewayMixOptions& options) {
  gateway_mix::Driver driver(store, options);
  return driver.Run();
}

}  // namespace quarn::storage::testing
