#include "quarn/storage/meta/inline_record.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include <limits>

namespace quarn::storage {

namespace {

using google::protobuf::internal::WireFormatLite;
using google::protobuf::io::CodedInputStream;

// Merges the fields encoded in `bytes` into `record`; false when they do not parse.
bool MergeFields(std::string_view bytes, proto::ValueMessage& record) {
  if (bytes.empty()) return true;
  CodedInputStream in(reinterpret_cast<const uint8_t*>(bytes.data()),
                      static_cast<int>(bytes.size()));
  return record.MergePartialFromCodedStream(&in) && in.ConsumedEntireMessage();
}

}  // namespace

bool ParseRecordAroundData(std::string_view encoded, proto::ValueMessage& record,
                           InlineData& data) {
  record.Clear();
  data = {};
  if (encoded.size() > static_cast<size_t>(std::numeric_limits<int>::max())) return false;
  // The fields around each occurrence of the value are parsed by protobuf itself, one stretch at a
  // time (merging, as a stream of concatenated fields is read); the value's own bytes are skipped.
  constexpr uint32_t kDataTag = WireFormatLite::MakeTag(proto::ValueMessage::kDataFieldNumber,
                                                        WireFormatLite::WIRETYPE_LENGTH_DELIMITED);
  CodedInputStream in(reinterpret_cast<const uint8_t*>(encoded.data()),
                      static_cast<int>(encoded.size()));
  size_t stretch_start = 0;
  while (true) {
    const auto field_start = static_cast<size_t>(in.CurrentPosition());
    const uint32_t tag = in.ReadTag();
    if (tag == 0) {
      // The end of the bytes, or a tag the general parser refuses too.
      if (field_start != encoded.size()) return false;
      break;
    }
    if (tag != kDataTag) {
      if (!WireFormatLite::SkipField(&in, tag)) return false;
      continue;
    }
    uint32_t length = 0;
    if (!in.ReadVarint32(&length)) return false;
    const auto value_start = static_cast<size_t>(in.CurrentPosition());
    if (length > encoded.size() - value_start || !in.Skip(static_cast<int>(length))) return false;
    if (!MergeFields(encoded.substr(stretch_start, field_start - stretch_start), record))
      return false;
    data = {value_start, length};
    stretch_start = value_start + length;
  }
  return MergeFields(encoded.substr(stretch_start), record);
}

}  // namespace quarn::storage
