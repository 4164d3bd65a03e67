// Series handles of a labelled metric family for label values the code knows in advance, so that a
// hot path increments a counter without building a label map and taking the family's mutex.
//
// Each label dimension is a fixed list of names (LabelSet); a combination of positions in those
// lists picks one slot. A slot is resolved on its first use, not at construction: a labelled
// family shows in the exposition only from the first selection of a series on, and that stays so.
// A value outside its list has no slot; the caller selects its series through the family.
//
// Thread-safe: slots are atomic pointers to series the process-wide registry owns for the life
// of the process. Two threads resolving one slot at once both get the same series (selecting a
// series is idempotent), so the race is harmless. Never blocks but on a slot's first use.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <optional>
#include <string_view>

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

// `Count` lazily resolved handles of series of type T.
template <typename T, size_t Count>
class SeriesSlots {
 public:
  // The series of slot `i`; `select` (returning T&) makes it on the slot's first use.
  template <typename Select>
  T& Get(size_t i, Select&& select) {
    T* series = slots_[i].load(std::memory_order_acquire);
    if (series == nullptr) {
      series = &select();
      slots_[i].store(series, std::memory_order_release);
    }
    return *series;
  }

 private:
  std::array<std::atomic<T*>, Count> slots_{};
};

}  // namespace quarn::common
