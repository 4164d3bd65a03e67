/*
 * Tests FdCache through its public calls against real files in a temporary directory, using the
 * count of the kernel's open descriptors of each path to see when a shared descriptor opens and
 * closes. Every test makes its own cache over the fixture's FileLockManager, so lock lookups and
 * the final live-lock count see only that test's paths. The metrics counters are process-wide, so
 * tests compare differences against values read before, never absolute values. The last test runs
 * random acquire, release, remove and unlink/recreate on many threads and checks that the cache
 * ends empty.
 */
#include "quarn/storage/io/fd_cache.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quarn/common/metrics.h"
#include "quarn/storage/io/testing/files_testing.h"

namespace quarn::storage {
namespace {

using testing::OpenDescriptorsOf;
using testing::TempDir;
using testing::WriteFile;

class FdCacheTest : public ::testing::Test {
 protected:
  std::string MakeFile(std::string_view name, std::string_view bytes = "value") {
    std::string path = dir_.Join(name);
    WriteFile(path, bytes);
    return path;
  }

  TempDir dir_;
  FileLockManager locks_;
};

TEST_F(FdCacheTest, ConcurrentUsersOfOnePathShareOneDescriptorThatClosesWithTheLast) {
  // Capacity 0 means no bound, so every path here gets a shared entry.
  auto cache = FdCache::Create(0, locks_);
  const std::string path = MakeFile("a");
  common::CacheMetrics& metrics = common::Metrics();
  // Baselines, since other tests in the process also move these counters.
  const double misses = metrics.fd_cache_misses.Value();
  const double hits = metrics.fd_cache_hits.Value();

  kav::Result<FileLease> first = cache->Acquire(path);
  kav::Result<FileLease> second = cache->Acquire(path);
  ASSERT_TRUE(first && second);
  // Equal descriptors show the second Acquire joined the first one's open rather than opening
  // again.
  EXPECT_EQ(first->Fd(), second->Fd());
  EXPECT_EQ(first->Lock(), locks_.GetFileLock(path));
  EXPECT_EQ(OpenDescriptorsOf(path), 1);
  EXPECT_EQ(cache->Size(), 1);
  // The first Acquire misses and opens; the second finds the entry and counts as a hit.
  EXPECT_EQ(metrics.fd_cache_misses.Value() - misses, 1);
  EXPECT_EQ(metrics.fd_cache_hits.Value() - hits, 1);

  first->Reset();
  // One lease still holds the entry, so the descriptor stays open.
  EXPECT_EQ(OpenDescriptorsOf(path), 1);
  *second = FileLease();
  // Move-assigning an empty lease dropped the last reference, which closes the descriptor and
  // uncounts the entry.
  EXPECT_EQ(OpenDescriptorsOf(path), 0);
  EXPECT_EQ(cache->Size(), 0);
}

TEST_F(FdCacheTest, BeyondCapacityEachAcquireGetsAPrivateDescriptor) {
  // With capacity 1, path a takes the only shared place, so each Acquire of b below gets its own
  // private descriptor.
  auto cache = FdCache::Create(1, locks_);
  const std::string a = MakeFile("a");
  const std::string b = MakeFile("b");
  common::CacheMetrics& metrics = common::Metrics();
  const double not_cached = metrics.fd_cache_not_cached.Value();

  kav::Result<FileLease> held_a = cache->Acquire(a);
  ASSERT_TRUE(held_a);
  kav::Result<FileLease> b1 = cache->Acquire(b);
  kav::Result<FileLease> b2 = cache->Acquire(b);
  ASSERT_TRUE(b1 && b2);
  EXPECT_NE(b1->Fd(), b2->Fd());
  EXPECT_EQ(OpenDescriptorsOf(b), 2);
  // Both Acquires of b were counted as not cached.
  EXPECT_EQ(metrics.fd_cache_not_cached.Value() - not_cached, 2);
  // Only a's entry counts; private descriptors never enter Size().
  EXPECT_EQ(cache->Size(), 1);

  b1->Reset();
  b2->Reset();
  // Private descriptors close with their holders.
  EXPECT_EQ(OpenDescriptorsOf(b), 0);
  held_a->Reset();
  // With the place free again, b is shared.
  kav::Result<FileLease> b3 = cache->Acquire(b);
  kav::Result<FileLease> b4 = cache->Acquire(b);
  EXPECT_EQ(b3->Fd(), b4->Fd());
  EXPECT_EQ(cache->Size(), 1);
}

TEST_F(FdCacheTest, AMissingFileFailsAsNotFoundAndLeavesNothingBehind) {
  auto cache = FdCache::Create(10, locks_);
  const std::string path = dir_.Join("later");
  kav::Result<FileLease> missing = cache->Acquire(path);
  ASSERT_FALSE(missing);
  // The open's ENOENT stays readable through ErrnoOf after wrapping.
  EXPECT_EQ(kav::ErrnoOf(missing.error()), ENOENT);
  EXPECT_NE(missing.error().What().find("raw file not found " + path), std::string::npos);
  // The failed open uncounted its entry, leaving the size at 0.
  EXPECT_EQ(cache->Size(), 0);

  // The failure was not remembered: once the file exists it opens.
  MakeFile("later");
  kav::Result<FileLease> present = cache->Acquire(path);
  ASSERT_TRUE(present);
  EXPECT_EQ(cache->Size(), 1);
}

TEST_F(FdCacheTest, RemoveUncountsOnceAndHoldersKeepReading) {
  auto cache = FdCache::Create(10, locks_);
  const std::string path = MakeFile("a", "hello");
  kav::Result<FileLease> held = cache->Acquire(path);
  ASSERT_TRUE(held);
  cache->Remove(path);
  cache->Remove(path);  // nothing left to remove: no second uncount
  EXPECT_EQ(cache->Size(), 0);

  char buf[5];
  // The removed entry's descriptor still reads the five bytes of "hello".
  EXPECT_EQ(::pread(held->Fd(), buf, sizeof buf, 0), 5);
  // A new user opens a fresh shared entry while the old descriptor lives on.
  kav::Result<FileLease> fresh = cache->Acquire(path);
  ASSERT_TRUE(fresh);
  // The descriptors differ because the removed one is still open alongside the fresh one.
  EXPECT_NE(fresh->Fd(), held->Fd());
  EXPECT_EQ(cache->Size(), 1);
  held->Reset();  // the removed entry's last holder: closes without touching the count
  EXPECT_EQ(cache->Size(), 1);
  // The remaining open descriptor is fresh's.
  EXPECT_EQ(OpenDescriptorsOf(path), 1);
  fresh->Reset();
  EXPECT_EQ(cache->Size(), 0);
  EXPECT_EQ(OpenDescriptorsOf(path), 0);
}

TEST_F(FdCacheTest, CleanUpForgetsThePathsLock) {
  auto cache = FdCache::Create(10, locks_);
  const std::string path = MakeFile("a");
  std::shared_ptr<FileLock> before = cache->GetFileLock(path);
  cache->CleanUp(path);
  // After CleanUp the registry makes a new lock for the path, distinct from the one still held in
  // `before`.
  EXPECT_NE(cache->GetFileLock(path), before);
}

TEST_F(FdCacheTest, LeasesOutliveTheirCache) {
  const std::string path = MakeFile("a");
  FileLease lease;
  {
    auto cache = FdCache::Create(10, locks_);
    kav::Result<FileLease> got = cache->Acquire(path);
    ASSERT_TRUE(got);
    // The lease carries a reference to the cache, which keeps the cache alive past this scope.
    lease = std::move(*got);
  }
  // The cache's last outside owner is gone, but the descriptor stays open while the lease lives.
  EXPECT_EQ(OpenDescriptorsOf(path), 1);
  lease.Reset();
  EXPECT_EQ(OpenDescriptorsOf(path), 0);
}

// Random acquire, release and remove over a few paths, some of which come and go on disk: in the
// end nothing is counted, no descriptor is left open and every lease read its own file.
TEST_F(FdCacheTest, RandomisedStressLeavesNothingBehind) {
  constexpr int kPaths = 4;
  constexpr int kThreads = 12;
  constexpr int kOps = 3000;
  auto cache = FdCache::Create(2, locks_);  // small, so shared and private entries mix
  std::vector<std::string> paths;
  // Each file holds the single byte 'A' + i, so reading it back proves the lease points at its own
  // path.
  for (int i = 0; i < kPaths; ++i) paths.push_back(MakeFile("f" + std::to_string(i), std::string(1, char('A' + i))));
  const std::string flaky = dir_.Join("flaky");  // appears and disappears
  paths.push_back(flaky);

  std::atomic<int> wrong_bytes{0};
  {
    // jthreads join when this block ends, so the checks below run after every thread has finished
    // and dropped its held leases.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // Seeded per thread, so each thread's sequence of operations repeats from run to run; the
        // interleaving does not.
        std::mt19937 rng(static_cast<unsigned>(t));
        std::vector<FileLease> held;
        for (int op = 0; op < kOps; ++op) {
          const size_t p = rng() % paths.size();
          switch (rng() % 6) {
            case 0:
            case 1:
            case 2: {
              kav::Result<FileLease> lease = cache->Acquire(paths[p]);
              if (!lease) break;  // only the flaky file may be missing
              char c = 0;
              // The flaky path sits at index kPaths and holds "z", so its bytes are not checked.
              if (p < kPaths && (::pread(lease->Fd(), &c, 1, 0) != 1 || c != char('A' + p))) {
                wrong_bytes.fetch_add(1);
              }
              held.push_back(std::move(*lease));
              break;
            }
            case 3:
              if (!held.empty()) held.erase(held.begin() + static_cast<long>(rng() % held.size()));
              break;
            case 4:
              cache->Remove(paths[p]);
              break;
            case 5:
              // Only thread 0 unlinks or rewrites the flaky file.
              if (t == 0) {
                if (rng() % 2) {
                  ::unlink(flaky.c_str());
                } else {
                  WriteFile(flaky, "z");
                }
              }
              break;
          }
        }
      });
    }
  }
  EXPECT_EQ(wrong_bytes.load(), 0);
  EXPECT_EQ(cache->Size(), 0);
  for (const std::string& path : paths) EXPECT_EQ(OpenDescriptorsOf(path), 0) << path;
  // No lock is still referenced once every lease is gone.
  EXPECT_EQ(locks_.LiveLocks(), 0u);
}

}  // namespace
}  // namespace quarn::storage
