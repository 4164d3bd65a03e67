/*
 * Routes RocksDB's info log into the process log: a rocksdb::Logger subclass maps each record's
 * level with LevelOf, skips records whose level is disabled before formatting them, and writes the
 * text with the component tag. NewRocksLogger returns a new one behind a shared_ptr.
 */
#include "quarn/storage/meta/rocks_logger.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "base/log.h"

namespace quarn::storage {
namespace {

namespace log = kav::log;

log::Level LevelOf(rocksdb::InfoLogLevel level) {
  switch (level) {
    case rocksdb::InfoLogLevel::WARN_LEVEL:
      return log::Level::kWarn;
    case rocksdb::InfoLogLevel::ERROR_LEVEL:
    case rocksdb::InfoLogLevel::FATAL_LEVEL:
      return log::Level::kError;
    default:
      return log::Level::kDebug;
  }
}

class RocksLogger final : public rocksdb::Logger {
 public:
  RocksLogger() : rocksdb::Logger(rocksdb::InfoLogLevel::INFO_LEVEL) {}

  using rocksdb::Logger::Logv;
  void Logv(const char* format, va_list ap) override {
    Logv(rocksdb::InfoLogLevel::INFO_LEVEL, format, ap);
  }
  void Logv(const rocksdb::InfoLogLevel level, const char* format, va_list ap) override {
    const log::Level ours = LevelOf(level);
    if (!log::Enabled(ours)) return;
    char buf[1024];
    va_list copy;
    // Formats from a copy because ap is read again below when the text overflows the buffer;
    // reading ap itself would leave it spent.
    va_copy(copy, ap);
    const int n = std::vsnprintf(buf, sizeof buf, format, copy);
    va_end(copy);
    if (n < 0) return;
    std::string text;
    if (static_cast<size_t>(n) < sizeof buf) {
      text.assign(buf, static_cast<size_t>(n));
    } else {
      // n does not count the terminator: a 1500-byte record needs 1501 bytes to format, then the
      // string is cut back to 1500.
      text.resize(static_cast<size_t>(n) + 1);
      std::vsnprintf(text.data(), text.size(), format, ap);
      text.resize(static_cast<size_t>(n));
    }
    log::Log(ours, text, {{"component", "rocksdb"}});
  }
};

}  // namespace

std::shared_ptr<rocksdb::Logger> NewRocksLogger() { return std::make_shared<RocksLogger>(); }

}  // namespace quarn::storage
