// Series of a labelled metric family for label values the code knows in advance, so that a hot
// path records without building a label map and taking the family's mutex.
//
// Each label dimension is a fixed list of names (LabelSet); a combination of positions in those
// lists picks one slot. A slot is resolved on its first use, not at construction: a labelled
// family shows in the exposition only from the first selection of a series on, and that stays so.
// A value outside its list has no slot; the caller selects its series through the family.
//
// A slot keeps, instead of the series, a per-thread stand-in bound to it
// (kav::metrics::PerThreadCounter, PerThreadHistogram): recording then touches no lock and no
// atomic shared with other threads, and a scrape folds what was recorded into the series, so the
// exposition is the same as with the series themselves.
//
// Thread-safe: slots are atomic pointers to stand-ins of series the process-wide registry owns for
// the life of the process. Two threads resolving one slot at once both select the same series
// (selecting a series is idempotent); of the two stand-ins they make, one is kept and the other
// dropped before anything was recorded into it. Stand-ins are never destroyed (threads
// may record while the process exits). Never blocks but on a slot's first use.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

namespace quarn::common {

// The names one label may take on a hot path, in a fixed order.
template <size_t N>
class LabelSet {
 public:
  constexpr explicit LabelSet(std::array<std::string_view, N> names) : names_(names) {}

  static constexpr size_t size() { return N; }
  constexpr std::string_view Name(size_t i) const { return names_[i]; }
  // The position of `value`, or nothing for a name outside the list.
  constexpr std::optional<size_t> IndexOf(std::string_view value) const {
    for (size_t i = 0; i < N; ++i) {
      if (names_[i] == value) return i;
    }
    return std::nullopt;
  }

 private:
  std::array<std::string_view, N> names_;
};

// The slot of a pair of positions, the second in a list of `inner_size` names; nothing when either
// position is missing.
constexpr std::optional<size_t> PairSlot(std::optional<size_t> outer, std::optional<size_t> inner,
                                         size_t inner_size) {
  if (!outer || !inner) return std::nullopt;
  return *outer * inner_size + *inner;
}

// `Count` lazily made per-thread stand-ins of type Standin (constructed from the series and
// `args`), one per slot.
template <typename Standin, size_t Count>
class PerThreadSlots {
 public:
  // The stand-in of slot `i`; `select` (returning the series) and `args` make it on first use.
  template <typename Select, typename... Args>
  Standin& Get(size_t i, Select&& select, const Args&... args) {
    Standin* standin = slots_[i].load(std::memory_order_acquire);
    if (standin != nullptr) return *standin;
    auto made = std::make_unique<Standin>(select(), args...);
    if (slots_[i].compare_exchange_strong(standin, made.get(), std::memory_order_acq_rel,
                                          std::memory_order_acquire)) {
      return *made.release();  // kept for the life of the process
    }
    return *standin;  // another thread's came first
  }

  // Calls `record` with the stand-in of slot `i`, or, without a slot (a label value outside the
  // known lists), with the series `select` returns. `record` takes either (a generic lambda).
  template <typename Select, typename Recorder, typename... Args>
  void Record(std::optional<size_t> i, Select&& select, Recorder&& record, const Args&... args) {
    if (i) {
      record(Get(*i, select, args...));
    } else {
      record(select());
    }
  }

 private:
  std::array<std::atomic<Standin*>, Count> slots_{};
};

}  // namespace quarn::common
