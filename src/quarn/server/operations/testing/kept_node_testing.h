// A node (its store and operations) on a small volume of its own, for the tests of invalidations
// its store refuses: the volume can be filled from outside so the database stops taking writes,
// and the node stopped and started again on the same directory.
// Not thread-safe, except that Read, Ops and Stored may run on any number of threads between
// Start and Stop.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/read_into.h"
#include "quarn/server/operations/operations.h"
#include "quarn/storage/storage.h"
#include "quarn/storage/testing/small_volume_testing.h"
#include "quarn/storage/testing/storage_internals.h"

namespace quarn::server::testing {

class NodeOnSmallVolume {
 public:
  explicit NodeOnSmallVolume(const storage::testing::SmallVolume& volume, KeptInvalidations::Options kept = {})
      : NodeOnSmallVolume(volume.Path(), std::move(kept)) {}
  explicit NodeOnSmallVolume(std::string data_dir, KeptInvalidations::Options kept = {})
      : path_(std::move(data_dir)), kept_(std::move(kept)) {}
  ~NodeOnSmallVolume() { Stop(); }

  // Opens the store and the operations; false (with a message in `why`) on failure.
  bool Start(std::string* why = nullptr) {
    storage::StorageConfig config;
    config.disk_path = path_;
    config.metadata_cache_size = 8 << 20;
    auto opened = storage::Storage::NewStorageWithConfig(config);
    if (!opened) return Failed(why, opened.error());
    store_ = std::move(*opened);
    auto ops = Operations::Open(*store_, nullptr, kept_);
    if (!ops) return Failed(why, ops.error());
    ops_ = std::move(*ops);
    return true;
  }
  void Stop() {
    ops_.reset();
    if (store_) store_->Close();
    store_.reset();
  }

  // Makes the database refuse writes: the volume is filled from outside, then a flush fails.
  bool RefuseWrites(storage::testing::OtherWriter& other) {
    return other.FillVolume() && !storage::StorageInternals(*store_).Meta().Flush();
  }

  Operations& Ops() { return *ops_; }
  // The journal of kept invalidations where Operations::Open puts it by default.
  std::string JournalPath() const { return path_ + "/kept-invalidations"; }

  bool Put(const std::string& key, const std::string& value) {
    return ops_->PutBytes(*kav::Background(), key, value, 3600).has_value();
  }
  kav::Result<void> Remove(const std::string& key) {
    return ops_->Invalidate(*kav::Background(), router::Invalidation{key, std::nullopt, 0});
  }
  kav::Result<void> Mark(const std::string& key, const std::string& date) {
    return ops_->Invalidate(*kav::Background(), router::Invalidation{key, date, 60});
  }
  // What a read of `key` finds ("<error>" when it fails).
  std::optional<std::string> Read(const std::string& key) {
    auto got = ops_->GetBytes(*kav::Background(), key);
    return got ? *got : std::optional<std::string>("<error>");
  }
  // What the store itself holds.
  std::optional<std::string> Stored(const std::string& key) {
    auto reader = store_->Get(key);
    if (!reader || *reader == nullptr) return std::nullopt;
    std::string out;
    if (!kav::ReadInto(**reader, out)) return "<error>";
    return out;
  }

 private:
  static bool Failed(std::string* why, const kav::Error& err) {
    if (why != nullptr) *why = err.What();
    return false;
  }

  const std::string path_;
  const KeptInvalidations::Options kept_;
  std::unique_ptr<storage::Storage> store_;
  std::unique_ptr<Operations> ops_;
};

// Whether an invalidation was kept for later (the store refused it): acknowledged, not applied.
inline bool Deferred(const kav::Result<void>& result) {
  return !result && kav::Is(result.error(), router::ErrInvalidationDeferred());
}

// The fixture of those tests: a 64 MiB volume, and a writer that can fill it from outside; skipped
// where no tmpfs can be mounted.
class KeptVolumeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!volume_.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << volume_.Refused();
  }

  storage::testing::SmallVolume volume_{64LL << 20};
  storage::testing::OtherWriter other_{volume_.Outside("filler")};
};

}  // namespace quarn::server::testing
