// RocksDB's info log, routed into the process's own log instead of a LOG file in the database
// directory: a file the store does not account for, and one RocksDB writes even on a full volume,
// where its own error path then fails.
//
// RocksDB's info and header records become debug records, its warnings warnings and its errors
// (fatal ones too) errors, each tagged "component":"rocksdb". Thread-safe: RocksDB logs from its
// own threads. Never blocks beyond the process log's own write.
#pragma once

#include <memory>

#include <rocksdb/env.h>

namespace quarn::storage {

std::shared_ptr<rocksdb::Logger> NewRocksLogger();

}  // namespace quarn::storage
