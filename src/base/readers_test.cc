/*
 * Checks each reader: LimitedReader's bounds and its short-stream error, StringReader's clipped
 * window, PrefixedReader's order, ReadAll's cap and how much past it ReadAll reads, and
 * FileRangeReader over temp files. It also checks how RemainingFile and SkipFile pass through the
 * wrappers, and runs every reader through the shared contract helper. DripReader delivers one byte
 * per read, so callers are seen to loop over short reads.
 */
#include "base/readers.h"

#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "support/stream_conformance.h"
#include "support/temp_file.h"

namespace kav {
namespace {

// Delivers at most one byte per Read, to show that callers loop over short reads.
class DripReader final : public Reader {
 public:
  explicit DripReader(std::string_view data) : inner_(data) {}
  Result<size_t> Read(std::span<char> buf) override {
    // An empty buf stays empty, so an end-of-stream answer is not faked.
    return inner_.Read(buf.first(std::min<size_t>(buf.size(), 1)));
  }

 private:
  BytesReader inner_;
};

// The 1 MiB cap is far above any test stream here.
Result<std::string> Drain(Reader& reader) { return ReadAll(reader, 1 << 20); }

TEST(LimitedReader, StopsAtItsBoundAndReportsAShortInnerStreamWhenExact) {
  struct Case {
    std::string_view data;
    int64_t limit;
    LimitedReader::Bound bound;
    std::optional<std::string_view> want;  // nothing: ErrUnexpectedEnd
  };
  // A limit of -3 is clamped to 0. An empty inner stream with a limit of 1 under kExactly must
  // fail on its first read.
  const Case cases[] = {
      {"abcdef", 0, LimitedReader::kExactly, ""},
      {"abcdef", -3, LimitedReader::kAtMost, ""},
      {"abcdef", 4, LimitedReader::kAtMost, "abcd"},
      {"abcdef", 4, LimitedReader::kExactly, "abcd"},
      {"abcdef", 6, LimitedReader::kExactly, "abcdef"},
      {"abcdef", 7, LimitedReader::kAtMost, "abcdef"},
      // One byte short: never a short success.
      {"abcdef", 7, LimitedReader::kExactly, std::nullopt},
      {"", 1, LimitedReader::kExactly, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.data << " limit " << c.limit << " bound " << c.bound);
    // One byte per read reaches the limit, or the inner end, one step at a time.
    DripReader inner(c.data);
    LimitedReader limited(inner, c.limit, c.bound);
    Result<std::string> got = Drain(limited);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error().What();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(Is(got.error(), ErrUnexpectedEnd())) << got.error().What();
    }
  }
}

TEST(LimitedReader, NeverReadsPastTheLimitOfItsInnerStream) {
  BytesReader inner("0123456789");
  LimitedReader limited(inner, 4);
  char buf[64];
  ASSERT_EQ(ReadFull(limited, buf).value(), 4u);
  EXPECT_EQ(inner.Remaining(), "456789") << "the rest stays for the inner stream's next reader";
  // At the limit, Read answers 0 without touching the inner stream.
  EXPECT_EQ(limited.Read(buf).value(), 0u);
}

TEST(StringReader, ServesTheWindowClippedToTheString) {
  struct Case {
    size_t offset, length;
    std::string_view want;
  };
  // An offset equal to the string's length, or beyond it, gives an empty window instead of
  // throwing.
  const Case cases[] = {
      {0, std::string::npos, "hello world"},
      {6, 5, "world"},
      {6, 100, "world"},
      {11, 1, ""},
      {50, 1, ""},
      {0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.offset << "+" << c.length);
    StringReader reader("hello world", c.offset, c.length);
    EXPECT_EQ(Drain(reader).value(), c.want);
  }
}

TEST(PrefixedReader, YieldsTheHeadThenTheRest) {
  DripReader rest("world");
  PrefixedReader reader("hello ", rest);
  EXPECT_EQ(Drain(reader).value(), "hello world");
}

TEST(ReadAll, HoldsAtMostItsCap) {
  struct Case {
    size_t size, cap;
    bool fits;
  };
  // A cap of 0 still allows a 1-byte read, which exposes a 1-byte stream. The 200000-byte cases
  // span several 64 KiB steps. A cap of size_t's maximum checks the room + 1 path.
  const Case cases[] = {
      {0, 0, true},
      {10, 10, true},
      {11, 10, false},
      {1, 0, false},
      {200000, 200000, true},
      {200001, 200000, false},
      {10, std::numeric_limits<size_t>::max(), true},  // no overflow of cap + 1
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.size << " bytes, cap " << c.cap);
    const std::string data(c.size, 'x');
    BytesReader reader(data);
    Result<std::string> got = ReadAll(reader, c.cap);
    if (c.fits) {
      ASSERT_TRUE(got.has_value()) << got.error().What();
      EXPECT_EQ(*got, data);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(Is(got.error(), ErrStreamTooLong()));
      // Bytes left in the reader plus cap + 1 must cover the whole size, so ReadAll consumed at
      // most cap + 1 bytes.
      EXPECT_GE(reader.Remaining().size() + c.cap + 1, c.size) << "read more than cap + 1 bytes";
    }
  }
}

using testing::TempFile;

TEST(FileRangeReader, ReadsItsRangeAndReportsAFileThatEndsEarly) {
  TempFile file("0123456789");
  {
    // Offset 2 and length 5 of "0123456789" give "23456".
    FileRangeReader reader({file.fd(), 2, 5, nullptr});
    EXPECT_EQ(Drain(reader).value(), "23456");
  }
  {
    FileRangeReader reader({file.fd(), 6, 10, nullptr});  // 4 bytes exist, 10 promised
    char buf[64];
    // The 4 bytes from offset 6 to the file's end arrive as a success; only the next read fails.
    EXPECT_EQ(reader.Read(buf).value(), 4u);
    Result<size_t> next = reader.Read(buf);
    ASSERT_FALSE(next.has_value()) << "a file that ends early must not read as a short success";
    EXPECT_TRUE(Is(next.error(), ErrUnexpectedEnd()));
  }
}

TEST(FileRangeReader, SkipMovesWithinTheRangeOnly) {
  TempFile file("0123456789");
  FileRangeReader reader({file.fd(), 1, 6, nullptr});
  ASSERT_TRUE(reader.SkipFile(2).has_value());
  // Offset 1 plus 2 skipped gives 3, and length 6 minus 2 gives 4.
  EXPECT_EQ(reader.RemainingFile()->offset, 3);
  EXPECT_EQ(reader.RemainingFile()->length, 4);
  // 5 exceeds the 4 bytes left. This failure and the negative one leave the position unchanged, as
  // the final drain shows.
  EXPECT_FALSE(reader.SkipFile(5).has_value());
  EXPECT_FALSE(reader.SkipFile(-1).has_value());
  EXPECT_EQ(Drain(reader).value(), "3456");
}

TEST(StreamFileRanges, ComposeThroughLimitedAndPrefixedReaders) {
  TempFile file("0123456789");
  FileRangeReader inner({file.fd(), 0, 10, nullptr});
  LimitedReader limited(inner, 4, LimitedReader::kExactly);
  // The 10-byte file range is clipped to the limit of 4.
  EXPECT_EQ(limited.RemainingFile()->length, 4) << "clipped to the limit";
  PrefixedReader prefixed("head", limited);
  EXPECT_FALSE(prefixed.RemainingFile().has_value()) << "the head is not in the file";
  // While the head is unread, SkipFile uses the base failure.
  EXPECT_FALSE(prefixed.SkipFile(1).has_value());

  FileRangeReader short_inner({file.fd(), 8, 2, nullptr});
  LimitedReader exact(short_inner, 4, LimitedReader::kExactly);
  // Only 2 of the 4 exact bytes exist, so no range is shown.
  EXPECT_FALSE(exact.RemainingFile().has_value()) << "a short range must go through Read's check";

  BytesReader bytes("abc");
  EXPECT_FALSE(bytes.RemainingFile().has_value());
  // Even a zero-byte skip fails without a file range.
  EXPECT_FALSE(bytes.SkipFile(0).has_value());
}

TEST(Readers, KeepTheStreamContract) {
  std::string content(300000, '\0');
  // Varied byte values, including zeros, repeating every 251 bytes, so a chunk at a wrong offset
  // differs.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 131 % 251);
  TempFile file(content);
  const std::string_view all = content;
  struct Case {
    const char* name;
    // The helper gets a factory rather than a single reader.
    std::function<std::unique_ptr<Reader>()> open;
    std::string want;
  };
  const Case cases[] = {
      {"bytes", [&] { return std::make_unique<BytesReader>(all.substr(5, 70000)); },
       content.substr(5, 70000)},
      {"empty bytes", [] { return std::make_unique<BytesReader>(""); }, ""},
      {"string window", [&] { return std::make_unique<StringReader>(content, 100, 5000); },
       content.substr(100, 5000)},
      {"file range",
       [&] {
         return std::make_unique<FileRangeReader>(FileRange{file.fd(), 1000, 200000, nullptr});
       },
       content.substr(1000, 200000)},
      {"limited file range",
       [&] {
         // Built with the owning constructor. The 250000-byte range is longer than the limit, so
         // kExactly succeeds.
         return std::make_unique<LimitedReader>(
             std::make_unique<FileRangeReader>(FileRange{file.fd(), 7, 250000, nullptr}), 123457,
             LimitedReader::kExactly);
       },
       content.substr(7, 123457)},
      {"limited bytes, at most",
       [&] {
         // kAtMost with a limit of 50 over 10 bytes ends quietly after 10.
         return std::make_unique<LimitedReader>(std::make_unique<BytesReader>(all.substr(0, 10)),
                                                50);
       },
       content.substr(0, 10)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ExpectReaderContract(c.open, c.want);
  }
}

}  // namespace
}  // namespace kav
