/*
 * Joins the parts with one NUL between neighbours and none at the end, refusing any part that
 * already holds NUL.
 */
#include "auth/entry_key.h"

namespace kav::auth {

std::optional<std::string> JoinEntryKey(std::initializer_list<std::string_view> parts) {
  std::string key;
  bool first = true;
  for (std::string_view part : parts) {
    if (part.find('\0') != std::string_view::npos) return std::nullopt;
    if (!first) key.push_back('\0');
    key.append(part);
    first = false;
  }
  return key;
}

}  // namespace kav::auth
