#include "proxy/write_budget.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace kav::proxy {

void WriteBudget::ForEachKey(std::span<const std::string> keys,
                             const std::function<void(const std::string& key, const Context& bounded)>& invalidate) {
  if (keys.empty()) return;
  const auto began = std::chrono::steady_clock::now();
  // An ended bound still hands every key to the cache, which keeps what it cannot deliver at once.
  const ContextPtr bounded = WithTimeout(parent_, std::max(left_, std::chrono::nanoseconds(0)));
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next.fetch_add(1); i < keys.size(); i = next.fetch_add(1)) invalidate(keys[i], *bounded);
  };
  {
    std::vector<std::jthread> workers;
    const size_t helpers = std::min(keys.size(), kWriteFanOut) - 1;
    workers.reserve(helpers);
    for (size_t i = 0; i < helpers; ++i) workers.emplace_back(work);
    work();
  }  // joined here
  left_ -= std::chrono::steady_clock::now() - began;
}

}  // namespace kav::proxy
