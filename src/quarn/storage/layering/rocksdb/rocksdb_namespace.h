// Shadows RocksDB's own namespace header for the io/ and segment/ layers, which sit below the
// metadata database: every public RocksDB header includes this one, so a file of those layers that
// reaches for RocksDB fails to build here instead of growing a dependency the layering forbids.
#pragma once

#error "io/ and segment/ must not include RocksDB: metadata belongs to quarn/storage/meta"
