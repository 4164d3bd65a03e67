#include "quarn/common/heap_tuning.h"

#include <cstdlib>
#include <string_view>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace quarn::common {

// These are glibc's own figures once its adaptive rule has seen a 4 MiB block freed (it raises
// the mmap threshold to the size of the block and the trim threshold to twice that); fixing them
// from the start keeps the rule from lowering the trim threshold back to where every burst of
// frees is trimmed.
bool KeepFreedMemoryForReuse() {
#if defined(__GLIBC__)
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  if (tunables != nullptr && std::string_view(tunables).find("glibc.malloc.") != std::string_view::npos) {
    return false;
  }
  return mallopt(M_MMAP_THRESHOLD, static_cast<int>(kHeapMmapThreshold)) == 1 &&
         mallopt(M_TRIM_THRESHOLD, static_cast<int>(kHeapTrimThreshold)) == 1;
#else
  return false;
#endif
}

}  // namespace quarn::common
