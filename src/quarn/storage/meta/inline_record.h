// Reading a stored value record without copying its inline value.
//
// A record carries a small value inline (its `data` field). The general protobuf parser copies
// that value into the message; a reader that only hands the value on can leave it where the
// database read it instead: ParseRecordAroundData parses every other field and tells where the
// value lies in the encoded record. Free functions; thread-safe; never block.
#pragma once

#include <cstddef>
#include <string_view>

#include "records.pb.h"

namespace quarn::storage {

// Where the inline value lies in an encoded record: bytes [offset, offset + length).
struct InlineData {
  size_t offset = 0;
  size_t length = 0;
  bool operator==(const InlineData&) const = default;
};

// Parses `encoded` into `record` (cleared first) except the `data` field, whose place it returns
// (the last occurrence, as the general parser keeps; empty when there is none). False for bytes the
// general parser would refuse.
bool ParseRecordAroundData(std::string_view encoded, proto::ValueMessage& record, InlineData& data);

}  // namespace quarn::storage
