/*
 * Masks an access key as "..." plus its last four characters, or as "..." alone for keys of four
 * or fewer.
 */
#include "auth/redact.h"

namespace kav::auth {

std::string MaskAccessKey(std::string_view access_key) {
  constexpr size_t kShown = 4;
  std::string out = "...";
  if (access_key.size() > kShown) out.append(access_key.substr(access_key.size() - kShown));
  return out;
}

}  // namespace kav::auth
