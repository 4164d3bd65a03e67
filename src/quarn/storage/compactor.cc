/*
 * Builds the compactor from its config and makes compaction index rows. Start and Close have empty
 * bodies, so the destructor's Close does nothing.
 */
#include "quarn/storage/compactor.h"

#include "quarn/storage/keys.h"

namespace quarn::storage {

std::unique_ptr<Compactor> Compactor::NewCompactorWithConfig(const CompactorConfig& config) {
  return std::unique_ptr<Compactor>(new Compactor(config));
}

Compactor::Compactor(const CompactorConfig& config) : config_(config) {}

Compactor::~Compactor() { Close(); }

void Compactor::Start() {}

void Compactor::Close() {}

CompactionRowEntry PrepareEntryForCompaction(std::string_view user_key,
                                             std::string_view raw_file_path, int64_t now_ns) {
  // The key is built by MakeCompactionKey from the time and the user key, and the value is a copy
  // of the raw file path.
  return {MakeCompactionKey(now_ns, user_key), std::string(raw_file_path)};
}

}  // namespace quarn::storage
