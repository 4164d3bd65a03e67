/*
 * Defines the store's sentinel errors and its record helpers. GetMetadata reads and decodes one
 * record, ValidateFileEntry judges a record against the raw file a caller expected, ValueTypeName
 * names a record type, and HashString hashes keys. Each sentinel is a function-local static made
 * once per text, so every call returns the same object for kav::Is to match by identity.
 */
#include "quarn/storage/meta/utils.h"

#include <algorithm>

#include "base/log.h"

namespace quarn::storage {
namespace {

// One error per text, made once: sentinels are compared by identity.
template <size_t N>
struct Text {
  // Text is a literal class type, so a string literal can be a template argument; N counts the
  // terminating null, and copy_n copies it too.
  constexpr Text(const char (&s)[N]) { std::copy_n(s, N, chars); }
  char chars[N];
};
template <Text text>
const kav::Error& Sentinel() {
  // Each distinct text instantiates its own Sentinel with its own static, built on the first call;
  // the language makes that first initialisation safe under concurrent callers.
  static const kav::Error err(text.chars);
  return err;
}

}  // namespace

const kav::Error& ErrMetadataNotFound() { return Sentinel<"metadata not found">(); }
const kav::Error& ErrAlreadyCompacted() { return Sentinel<"already compacted">(); }
const kav::Error& ErrNotRawFile() { return Sentinel<"not raw file">(); }
const kav::Error& ErrFilePathMismatch() { return Sentinel<"file path mismatch">(); }
const kav::Error& ErrMalformedIndexRow() { return Sentinel<"malformed index row">(); }
const kav::Error& ErrFileNotExist() { return Sentinel<"file does not exist">(); }

kav::Result<proto::ValueMessage> GetMetadata(MetaDB& meta, std::string_view key) {
  KAV_ASSIGN_OR_RETURN(std::optional<std::string> value, meta.Get(key));
  // A missing key is not a failure of Get, so it is turned here into the sentinel that callers can
  // tell apart from read errors.
  if (!value) return kav::Fail(ErrMetadataNotFound());
  proto::ValueMessage record;
  if (!record.ParseFromString(*value)) {
    // A fresh error, not a sentinel: a record that cannot be decoded must not match
    // ErrMetadataNotFound and be taken for a missing one.
    return kav::Fail("proto: cannot parse invalid wire-format data");
  }
  return record;
}

kav::Result<void> ValidateFileEntry(const proto::ValueMessage* record, std::string_view file_path,
                                    std::string_view context, std::string_view key) {
  if (record == nullptr) {
    kav::log::Debug("stale entry", {{"context", context},
                                    {"key", key},
                                    {"filepath", file_path},
                                    {"reason", "metadata not found"}});
    return kav::Fail(ErrMetadataNotFound());
  }
  // Only a RAW_FILE record naming exactly file_path succeeds. A raw record naming another path
  // means the key was written again, and a segment means it was compacted. Any other type, inline
  // included, is not a raw file.
  switch (record->value_type()) {
    case proto::RAW_FILE:
      if (record->raw_file_path() == file_path) return {};
      kav::log::Debug("stale entry", {{"context", context},
                                      {"key", key},
                                      {"old_file", file_path},
                                      {"new_file", record->raw_file_path()},
                                      {"reason", "metadata updated"}});
      return kav::Fail(ErrFilePathMismatch());
    case proto::SEGMENT:
      kav::log::Debug("stale entry", {{"context", context},
                                      {"key", key},
                                      {"file", file_path},
                                      {"reason", "already compacted"}});
      return kav::Fail(ErrAlreadyCompacted());
    default:
      kav::log::Debug("stale entry", {{"context", context},
                                      {"key", key},
                                      {"filepath", file_path},
                                      {"value_type", ValueTypeName(record->value_type())},
                                      {"reason", "not raw file"}});
      return kav::Fail(ErrNotRawFile());
  }
}

std::string ValueTypeName(int value_type) {
  // The names of the types every read meets without the descriptor lookup (a read labels its
  // metrics with them), spelled as the descriptor spells them.
  switch (value_type) {
    case proto::INLINE: return "INLINE";
    case proto::RAW_FILE: return "RAW_FILE";
    case proto::SEGMENT: return "SEGMENT";
    default: break;
  }
  // Types outside the three above still get their enumeration name when the value is defined;
  // otherwise the number is returned as text.
  if (proto::ValueType_IsValid(value_type)) {
    return proto::ValueType_Name(static_cast<proto::ValueType>(value_type));
  }
  return std::to_string(value_type);
}

uint32_t HashString(std::string_view s) {
  uint32_t h = 2166136261u;
  // Each byte is XORed in before the multiply (the FNV-1a order). The uint32_t product wraps
  // modulo 2^32, and the empty string returns the offset basis unchanged.
  for (unsigned char c : s) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

}  // namespace quarn::storage
