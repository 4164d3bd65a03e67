#include "quarn/storage/io/disk_space.h"

#include <gtest/gtest.h>

namespace quarn::storage {
namespace {

constexpr int64_t kMiB = 1 << 20;

TEST(DiskSpace, ClaimsStopAtTheReserveAndAddUpBetweenReadings) {
  int probes = 0;
  DiskSpace space("/data", 8 * kMiB, [&](const std::string& path) -> kav::Result<VolumeSpace> {
    EXPECT_EQ(path, "/data");
    ++probes;
    return VolumeSpace{64 * kMiB, 20 * kMiB};
  });
  EXPECT_TRUE(space.Claim(5 * kMiB));
  EXPECT_TRUE(space.Claim(5 * kMiB));
  // 10 MiB left: 3 more would leave 7, below the 8 MiB reserve.
  EXPECT_FALSE(space.Claim(3 * kMiB));
  EXPECT_TRUE(space.Claim(2 * kMiB));
  EXPECT_TRUE(space.AboveReserve());
  EXPECT_FALSE(space.Claim(1));
  EXPECT_EQ(probes, 1) << "the volume is read once per period, not per claim";
}

TEST(DiskSpace, AVolumeThatCannotBeMeasuredRefusesNothing) {
  DiskSpace space("/data", 8 * kMiB,
                  [](const std::string&) -> kav::Result<VolumeSpace> { return kav::Fail("no"); });
  EXPECT_TRUE(space.Claim(1LL << 40));
}

TEST(DiskSpace, ReserveCoversTheDatabaseMemtables) {
  EXPECT_EQ(FreeSpaceReserve(1 * kMiB), 8 * kMiB);
  EXPECT_EQ(FreeSpaceReserve(64 * kMiB), 512 * kMiB);
}

}  // namespace
}  // namespace quarn::storage
