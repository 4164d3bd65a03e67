// How the process's allocator keeps memory it was given back, tuned for the cache's traffic:
// values move in buffers of up to a few MiB (a remote get receives 1 MiB messages into buffers
// gRPC allocates and frees per message). With glibc's defaults, the free of such a burst at the
// top of a heap hands its pages back to the kernel, and the next message faults every page in
// again; on virtual machines, where page faults and TLB flushes are costly, that took most of a
// remote get's CPU time.
//
// Call once, at the start of main, before other threads start. Not meant for libraries or tests.
#pragma once

#include <cstddef>

namespace quarn::common {

// Up to this many free bytes at the top of a heap are kept for reuse instead of being returned.
inline constexpr size_t kHeapTrimThreshold = size_t{8} << 20;
// Blocks below this size come from the heaps (and are reused); larger ones are mapped on their
// own and unmapped on free, so a rare large block never stays resident.
inline constexpr size_t kHeapMmapThreshold = size_t{4} << 20;

// Sets both thresholds, unless the operator set the allocator's own tunables (GLIBC_TUNABLES
// naming glibc.malloc), which then win. Returns whether they were set. A no-op where the C
// library is not glibc.
bool KeepFreedMemoryForReuse();

}  // namespace quarn::common
