#include "quarn/coordinator/ring/tokens.h"

#include <algorithm>
#include <unordered_set>

namespace quarn::ring {

std::vector<uint32_t> GenerateTokens(int count, const std::vector<uint32_t>& taken,
                                     std::mt19937_64& random) {
  std::vector<uint32_t> tokens;
  if (count <= 0) return tokens;
  tokens.reserve(static_cast<size_t>(count));
  std::unordered_set<uint32_t> used(taken.begin(), taken.end());
  std::uniform_int_distribution<uint32_t> any_token;
  // With at most a few ten thousand tokens taken out of 2^32, a redraw is rare.
  while (tokens.size() < static_cast<size_t>(count)) {
    const uint32_t token = any_token(random);
    if (used.insert(token).second) tokens.push_back(token);
  }
  std::sort(tokens.begin(), tokens.end());
  return tokens;
}

}  // namespace quarn::ring
