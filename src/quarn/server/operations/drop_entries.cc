#include "quarn/server/operations/drop_entries.h"

#include <string>

namespace quarn::server {

kav::Result<int64_t> DropEveryEntry(const kav::Context& ctx, storage::Storage& store) {
  constexpr int kPage = 1000;
  int64_t dropped = 0;
  std::string after;
  while (true) {
    if (ctx.Done()) return kav::Fail(*ctx.Err());
    // Each page goes on after the last key dropped: starting over at the first key would walk
    // every deletion marker left so far again, quadratic in a large store.
    KAV_ASSIGN_OR_RETURN(storage::ListPage<std::string> page, store.ListKeysWithPagination("", after, kPage));
    for (const std::string& key : page.entries) {
      KAV_RETURN_IF_ERROR(store.DeleteKey(key));
    }
    dropped += static_cast<int64_t>(page.entries.size());
    if (!page.more || page.entries.empty()) break;
    after = page.entries.back();
  }
  return dropped;
}

}  // namespace quarn::server
