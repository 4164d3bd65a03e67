#include "quarn/storage/io/disk_space.h"

#include <gtest/gtest.h>

#include <thread>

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

// Room claimed ahead (a spool's whole length, before its bytes are written) stays taken across
// readings, which see only what was written: it is never claimed twice. Written bytes are counted
// by the readings from then on; what is given back is free again.
TEST(DiskSpace, RoomClaimedAheadStaysTakenUntilWrittenOrGivenBack) {
  int64_t used = 0;  // what the volume reports as written
  DiskSpace space("/data", 8 * kMiB, [&](const std::string&) -> kav::Result<VolumeSpace> {
    return VolumeSpace{64 * kMiB, 40 * kMiB - used};
  });
  EXPECT_TRUE(space.ClaimAhead(20 * kMiB));
  EXPECT_FALSE(space.ClaimAhead(20 * kMiB)) << "12 MiB are free beside the first claim";
  std::this_thread::sleep_for(DiskSpace::kRefreshPeriod);  // a new reading, which sees nothing written
  EXPECT_FALSE(space.Claim(13 * kMiB)) << "a new reading forgot the room claimed ahead";
  space.Wrote(10 * kMiB);
  used = 10 * kMiB;
  std::this_thread::sleep_for(DiskSpace::kRefreshPeriod);  // the next reading sees the bytes written
  EXPECT_FALSE(space.Claim(13 * kMiB));
  space.GiveBack(10 * kMiB);
  EXPECT_TRUE(space.Claim(13 * kMiB)) << "the room given back is free again";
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
