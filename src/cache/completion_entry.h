// The stored answer of a completed multipart upload, kept for a few seconds so that a client that
// repeats the completion (having lost the first answer) gets the same answer again.
//
// Stored as JSON: "status_code", "headers" (name to first value), "body" (standard Base64 with
// padding). Plain value type; thread-safe for distinct objects; nothing blocks.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kav::cache {

struct CompletionEntry {
  int status_code = 0;
  std::map<std::string, std::string> headers;
  std::string body;

  Result<std::string> Encode() const;

  friend bool operator==(const CompletionEntry&, const CompletionEntry&) = default;
};

Result<CompletionEntry> DecodeCompletionEntry(std::string_view json);

}  // namespace kav::cache
