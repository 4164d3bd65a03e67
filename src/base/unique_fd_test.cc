#include "base/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace kav {
namespace {

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Ownership follows moves and Release, and the descriptor is closed exactly once by its last owner.
TEST(UniqueFd, ClosesOnceByItsLastOwner) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const int read_end = ends[0];
  {
    UniqueFd first(read_end);
    UniqueFd second(std::move(first));
    EXPECT_FALSE(first.Valid());
    EXPECT_EQ(second.Get(), read_end);
    UniqueFd third;
    third = std::move(second);
    EXPECT_TRUE(IsOpen(read_end));
    ASSERT_TRUE(third.Close());
    EXPECT_FALSE(third.Valid());
    EXPECT_TRUE(third.Close()) << "a second Close is a no-op";
    EXPECT_FALSE(IsOpen(read_end));
  }
  UniqueFd released(ends[1]);
  EXPECT_EQ(released.Release(), ends[1]);
  EXPECT_FALSE(released.Valid());
  EXPECT_TRUE(IsOpen(ends[1])) << "Release gives up ownership without closing";
  ::close(ends[1]);
}

}  // namespace
}  // namespace kav
