/*
 * Feeds ReadInto a table of stream lengths, length hints and per-read piece sizes through a reader
 * that hands out a letter pattern in bounded pieces. Each case must return the full length and
 * leave `out` equal to the stream, whatever the hint. A second test makes the reader fail at its
 * end and checks that `out` keeps every byte delivered before the failure.
 */
#include "base/read_into.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

namespace kav {
namespace {

// Hands out `data` at most `piece` bytes per read, then fails with "disk gone" when `fail_at_end`
// is set instead of reporting the end.
class PiecewiseReader final : public Reader {
 public:
  PiecewiseReader(std::string data, size_t piece, bool fail_at_end)
      : data_(std::move(data)), piece_(piece), fail_at_end_(fail_at_end) {}
  Result<size_t> Read(std::span<char> buf) override {
    // Zero once the data is used up, and also for an empty buf, which the failing variant then
    // reports as a failure.
    const size_t n = std::min({buf.size(), piece_, data_.size() - at_});
    if (n == 0 && fail_at_end_) return Fail("disk gone");
    std::copy_n(data_.data() + at_, n, buf.data());
    at_ += n;
    return n;
  }

 private:
  const std::string data_;
  const size_t piece_;
  const bool fail_at_end_;
  size_t at_ = 0;
};

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  // The letters repeat every 23 bytes, so a chunk copied to an offset that is not a multiple of 23
  // shows up as a mismatch.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 23);
  return s;
}

TEST(ReadInto, ReadsTheWholeStreamWhateverItsLengthAgainstTheExpectedOne) {
  struct Case {
    std::string name;
    size_t length;
    size_t expected;
    size_t piece;  // bytes per read at most
  };
  // Hints that are huge after a signed-to-unsigned cast, such as 2^64 - 1 from -1, must still read
  // the 100 bytes without allocating the hinted size.
  const Case cases[] = {
      {"empty", 0, 0, 1 << 20},
      {"empty, something expected", 0, 4096, 1 << 20},
      {"as expected", 4096, 4096, 1 << 20},
      {"shorter than expected", 100, 4096, 1 << 20},
      {"longer than expected: the room doubles", 300000, 10, 1 << 20},
      {"one byte per read", 1000, 1000, 1},
      {"nothing expected, odd pieces", 70001, 0, 777},
      {"exactly the first room", 256, 0, 1 << 20},
      // Lengths read from a damaged record: a hint, never an allocation of their size.
      {"a length of -2 from a stored record", 100, static_cast<size_t>(int64_t{-2}), 1 << 20},
      {"a length of -1 from a stored record", 100, static_cast<size_t>(int64_t{-1}), 1 << 20},
      {"far more expected than memory holds", 100, size_t{1} << 62, 1 << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string want = Pattern(c.length);
    PiecewiseReader reader(want, c.piece, false);
    // Starting non-empty shows that the old content is replaced, not appended to.
    std::string out = "what the string held before";
    Result<size_t> n = ReadInto(reader, out, c.expected);
    ASSERT_TRUE(n.has_value()) << n.error().What();
    EXPECT_EQ(*n, c.length);
    EXPECT_EQ(out, want);
  }
}

TEST(ReadInto, AFailedReadKeepsWhatCameBeforeIt) {
  const std::string data = Pattern(5000);
  // Five reads of 1000 bytes deliver everything; only the sixth read fails.
  PiecewiseReader reader(data, 1000, true);
  std::string out;
  Result<size_t> n = ReadInto(reader, out, 100);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().What(), "disk gone");
  EXPECT_EQ(out, data);
}

}  // namespace
}  // namespace kav
