// The linked read of Operations: one call of the store when the keys live here.
#include <algorithm>
#include <array>
#include <chrono>
#include <optional>

#include "base/log.h"
#include "quarn/server/operations/operations.h"
#include "quarn/server/operations/outcome.h"
#include "quarn/storage/io/retry.h"

namespace quarn::server {
namespace {

namespace retry = storage::retry;

// Hands the store only the linked keys this node owns, and remembers where the others go, so that
// they are read from their owners once the store's call returned.
class OwnedKeys final : public common::LinkedKeys {
 public:
  OwnedKeys(const Operations& ops, common::LinkedKeys& next) : ops_(ops), next_(next) {}

  std::span<const std::string> KeysAfter(std::string_view first) override {
    const std::span<const std::string> keys = next_.KeysAfter(first);
    count_ = std::min(keys.size(), common::kMaxLinkedKeys);
    owned_count_ = 0;
    for (size_t i = 0; i < count_; ++i) {
      all_[i] = keys[i];
      owned_at_[i] = ops_.IsLocal(keys[i]);
      if (owned_at_[i]) owned_[owned_count_++] = keys[i];
    }
    return std::span<const std::string>(owned_.data(), owned_count_);
  }

  // Puts the values the store read for the owned keys where KeysAfter named them, and reads the
  // others through `read`.
  template <typename Read>
  void Complete(common::LinkedValues& found, Read read) const {
    std::array<kav::Result<std::optional<common::ValueBytes>>, common::kMaxLinkedKeys> owned;
    std::move(found.linked.begin(), found.linked.begin() + owned_count_, owned.begin());
    size_t next_owned = 0;
    for (size_t i = 0; i < count_; ++i) {
      found.linked[i] = owned_at_[i] ? std::move(owned[next_owned++]) : read(all_[i]);
    }
    found.linked_count = count_;
  }

 private:
  const Operations& ops_;
  common::LinkedKeys& next_;
  std::array<std::string, common::kMaxLinkedKeys> all_;
  std::array<bool, common::kMaxLinkedKeys> owned_at_{};
  std::array<std::string, common::kMaxLinkedKeys> owned_;
  size_t count_ = 0;
  size_t owned_count_ = 0;
};

// Remembers the keys the store was last asked to read after the first value, to match its values
// to their keys, and what was kept for each when it was asked: before the store read them.
class RecordedKeys final : public common::LinkedKeys {
 public:
  RecordedKeys(common::LinkedKeys& next, const KeptInvalidations& kept) : next_(next), kept_(kept) {}
  std::span<const std::string> KeysAfter(std::string_view first) override {
    asked_ = next_.KeysAfter(first);
    for (size_t i = 0; i < std::min(asked_.size(), common::kMaxLinkedKeys); ++i) kept_for_[i] = kept_.Lookup(asked_[i]);
    return asked_;
  }
  std::span<const std::string> Asked() const { return asked_; }
  const std::optional<router::Invalidation>& KeptFor(size_t i) const { return kept_for_[i]; }

 private:
  common::LinkedKeys& next_;
  const KeptInvalidations& kept_;
  std::span<const std::string> asked_;
  std::array<std::optional<router::Invalidation>, common::kMaxLinkedKeys> kept_for_;
};

// Passes what the store found through `kept` (KeptInvalidations::Overlay).
void Overlay(const router::Invalidation& kept, std::optional<common::ValueBytes>& value) {
  std::optional<std::string> stored;
  if (value) stored.emplace(value->View());
  KeptInvalidations::Overlay(kept, stored);
  value.reset();
  if (stored) value = common::ValueBytes::Whole(std::move(*stored));
}

}  // namespace

kav::Result<common::LinkedValues> Operations::GetLinked(const kav::Context& ctx,
                                                        std::string_view key,
                                                        common::LinkedKeys& next) {
  const auto began = std::chrono::steady_clock::now();
  kav::log::Debug("Operations.GetLinked called", {{"key", key}});
  if (!IsCurrent()) return common::LinkedValues{};
  auto result = IsLocal(key) ? GetLinkedLocal(ctx, key, next) : GetLinkedRemote(ctx, key, next);
  RecordResult("Operations.Get", began, result);
  return result;
}

kav::Result<common::LinkedValues> Operations::GetLinkedLocal(const kav::Context& ctx,
                                                             std::string_view key,
                                                             common::LinkedKeys& next) {
  // In simple mode every key is this node's: the caller's keys go to the store as they are.
  std::optional<OwnedKeys> owned;
  common::LinkedKeys* owned_keys = &next;
  if (routing_ != nullptr) owned_keys = &owned.emplace(*this, next);
  // What is kept is looked up before the store reads each key (KeptInvalidations::Lookup): the
  // first key's here, the linked keys' when the store names them.
  const std::optional<router::Invalidation> first_kept = kept_->Lookup(key);
  RecordedKeys keys(*owned_keys, *kept_);
  common::LinkedValues found;
  KAV_RETURN_IF_ERROR(
      retry::DoWithKey(ctx, retry::DefaultConfig(), "Get", key, [&]() -> kav::Result<void> {
        KAV_ASSIGN_OR_RETURN(found, storage_.GetLinked(key, keys));
        return {};
      }));
  // Past the cap of kept invalidations, any entry may be one a lost invalidation removed.
  if (kept_->Overflowed()) return common::LinkedValues{};
  // What this node's store refused to remove (or mark) is read as removed (or marked).
  if (first_kept) {
    Overlay(*first_kept, found.first);
    if (!found.first) return common::LinkedValues{};
  }
  const std::span<const std::string> asked = keys.Asked();
  for (size_t i = 0; i < std::min(found.linked_count, asked.size()); ++i) {
    if (found.linked[i] && keys.KeptFor(i)) Overlay(*keys.KeptFor(i), *found.linked[i]);
  }
  if (owned && found.first)
    owned->Complete(found, [&](const std::string& k) { return ReadValue(ctx, k); });
  return found;
}

kav::Result<common::LinkedValues> Operations::GetLinkedRemote(const kav::Context& ctx,
                                                              std::string_view key,
                                                              common::LinkedKeys& next) {
  // The owner of the first key answers it alone; each linked key then goes where it lives.
  common::LinkedValues found;
  KAV_ASSIGN_OR_RETURN(found.first, ReadValue(ctx, key));
  if (!found.first) return found;
  const std::span<const std::string> keys = next.KeysAfter(found.first->View());
  found.linked_count = std::min(keys.size(), common::kMaxLinkedKeys);
  for (size_t i = 0; i < found.linked_count; ++i) found.linked[i] = ReadValue(ctx, keys[i]);
  return found;
}

kav::Result<std::optional<common::ValueBytes>> Operations::ReadValue(const kav::Context& ctx,
                                                                     std::string_view key) {
  KAV_ASSIGN_OR_RETURN(std::optional<std::string> value, ReadWhole(ctx, key, 0, std::nullopt));
  if (!value) return std::nullopt;
  return common::ValueBytes::Whole(std::move(*value));
}

}  // namespace quarn::server
