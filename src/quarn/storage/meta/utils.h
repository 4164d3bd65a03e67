// Small utilities on stored records: reading one record, checking that a record still points to a
// raw file, hashing keys onto workers. Sentinel errors are compared by identity (kav::Is), also
// through wraps. Thread-safe; GetMetadata blocks on a database read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "quarn/storage/meta/metadata.h"
#include "records.pb.h"

namespace quarn::storage {

const kav::Error& ErrMetadataNotFound();   // "metadata not found"
const kav::Error& ErrAlreadyCompacted();   // "already compacted"
const kav::Error& ErrNotRawFile();         // "not raw file"
const kav::Error& ErrFilePathMismatch();   // "file path mismatch"
const kav::Error& ErrMalformedIndexRow();  // "malformed index row"
const kav::Error& ErrFileNotExist();       // "file does not exist"

// The record stored under `key` (the whole metadata key, prefix included). Fails with the read
// error, ErrMetadataNotFound when there is none, or a decoding error. Expiry is not looked at.
kav::Result<proto::ValueMessage> GetMetadata(MetaDB& meta, std::string_view key);

// Success when `record` (may be null: none stored) is a RAW_FILE record of `file_path`; otherwise
// ErrMetadataNotFound, ErrFilePathMismatch, ErrAlreadyCompacted or ErrNotRawFile, with a debug
// record "stale entry" labelled by `context` and `key`.
kav::Result<void> ValidateFileEntry(const proto::ValueMessage* record, std::string_view file_path,
                                    std::string_view context, std::string_view key);

// True when the record has an expiry and `now_unix_seconds` has reached it.
inline bool IsExpired(const proto::ValueMessage& record, int64_t now_unix_seconds) {
  return record.expiry() > 0 && now_unix_seconds >= record.expiry();
}

// The enumeration name ("INLINE", "RAW_FILE", "SEGMENT"), or the number for an unknown value.
std::string ValueTypeName(int value_type);

// 32-bit FNV-1a of the bytes (offset basis 2166136261, prime 16777619).
uint32_t HashString(std::string_view s);

}  // namespace quarn::storage
