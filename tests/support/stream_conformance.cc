/*
 * Checks that a Reader keeps its contract. ExpectReaderContract calls `open` for a fresh reader in
 * each of three checks: reading to the end in pieces of several sizes; the file range and
 * SkipFile, when the reader has a range; and a Copy into a SocketPairWriter that takes file
 * ranges. Each check compares the result with `want` and records failures under a SCOPED_TRACE
 * label.
 */
#include "support/stream_conformance.h"

#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/copy.h"
#include "support/socket_pair_writer.h"

namespace kav::testing {

namespace {

// Reads to the end in pieces of at most `piece` bytes; nothing on a read error.
std::optional<std::string> Drain(Reader& reader, size_t piece) {
  std::string out;
  // The buffer holds exactly `piece` bytes, so a reader that reports more than that is caught
  // below.
  std::vector<char> buffer(piece);
  for (;;) {
    Result<size_t> n = reader.Read(buffer);
    if (!n) {
      ADD_FAILURE() << "read failed: " << n.error().Detail();
      return std::nullopt;
    }
    // A read of 0 bytes marks the end of the stream.
    if (*n == 0) return out;
    if (*n > piece) {
      ADD_FAILURE() << "read returned " << *n << " bytes into a buffer of " << piece;
      return std::nullopt;
    }
    out.append(buffer.data(), *n);
  }
}

// pread leaves the descriptor's offset where it was. A short file or an error gives fewer bytes,
// and a negative length gives an empty string.
std::string PreadAll(const FileRange& range) {
  std::string out(static_cast<size_t>(std::max<int64_t>(range.length, 0)), '\0');
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(range.fd, out.data() + done, out.size() - done,
                              static_cast<off_t>(range.offset + static_cast<int64_t>(done)));
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  out.resize(done);
  return out;
}

void CheckReads(const std::function<std::unique_ptr<Reader>()>& open, std::string_view want) {
  // Piece sizes run from one byte, through an odd size and 4096, up to 1 MiB.
  for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}, size_t{1} << 20}) {
    SCOPED_TRACE(::testing::Message() << "reads of at most " << piece << " bytes");
    std::unique_ptr<Reader> reader = open();
    ASSERT_NE(reader, nullptr);
    char none[1];
    // A zero-length read must return 0 without ending the stream, since the drain right after it
    // still expects every byte.
    Result<size_t> empty = reader->Read(std::span<char>(none, 0));
    ASSERT_TRUE(empty.has_value()) << empty.error().Detail();
    EXPECT_EQ(*empty, 0u) << "an empty buffer must read nothing";
    std::optional<std::string> got = Drain(*reader, piece);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->size(), want.size());
    EXPECT_TRUE(*got == want) << "the bytes differ";
    // Reads after the end must keep returning 0 rather than failing.
    for (int again = 0; again < 2; ++again) {
      Result<size_t> end = reader->Read(none);
      ASSERT_TRUE(end.has_value()) << "a read after the end failed: " << end.error().Detail();
      EXPECT_EQ(*end, 0u) << "a read after the end returned bytes";
    }
  }
}

void CheckFileRange(const std::function<std::unique_ptr<Reader>()>& open, std::string_view want) {
  std::unique_ptr<Reader> reader = open();
  std::optional<FileRange> range = reader->RemainingFile();
  // A reader without a file range must refuse SkipFile, even a skip of zero bytes.
  if (!range) {
    EXPECT_FALSE(reader->SkipFile(0).has_value()) << "SkipFile without a file range";
    return;
  }
  ASSERT_EQ(range->length, static_cast<int64_t>(want.size())) << "the range is not the stream";
  EXPECT_TRUE(PreadAll(*range) == want) << "the file range holds other bytes";
  // Skips of length+1 and of -1 must fail, and must leave the range as it was, since the offsets
  // checked below start from the original range.
  EXPECT_FALSE(reader->SkipFile(range->length + 1).has_value()) << "skipped past the range";
  EXPECT_FALSE(reader->SkipFile(-1).has_value()) << "skipped backwards";
  // For a 10-byte stream the skip is 3, so the remaining range starts 3 bytes later, is 7 bytes
  // long, and reads return want from its fourth byte on.
  const int64_t skip = range->length / 3;
  ASSERT_TRUE(reader->SkipFile(skip).has_value());
  std::optional<FileRange> rest = reader->RemainingFile();
  ASSERT_TRUE(rest.has_value()) << "the range vanished after a skip";
  EXPECT_EQ(rest->offset, range->offset + skip);
  EXPECT_EQ(rest->length, range->length - skip);
  std::optional<std::string> got = Drain(*reader, 4096);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(*got == want.substr(static_cast<size_t>(skip))) << "reads after a skip differ";
}

void CheckCopy(const std::function<std::unique_ptr<Reader>()>& open, std::string_view want) {
  std::unique_ptr<Reader> reader = open();
  // Asked before the copy, since Copy consumes the reader.
  const bool whole_file = reader->RemainingFile().has_value();
  SocketPairWriter writer(/*sends_files=*/true);
  CopyStats stats;
  Result<int64_t> copied = Copy(writer, *reader, &stats);
  ASSERT_TRUE(copied.has_value()) << copied.error().Detail();
  EXPECT_EQ(*copied, static_cast<int64_t>(want.size()));
  EXPECT_TRUE(writer.Received() == want) << "the copied bytes differ";
  // When the reader has a file range, Copy must hand it to sendfile; any buffered bytes mean it
  // went through a user-space buffer.
  if (whole_file) {
    EXPECT_EQ(stats.buffered_bytes, 0) << "a file range went through user space";
  }
}

}  // namespace

void ExpectReaderContract(const std::function<std::unique_ptr<Reader>()>& open,
                          std::string_view want) {
  {
    SCOPED_TRACE("reads");
    CheckReads(open, want);
  }
  {
    SCOPED_TRACE("file range");
    CheckFileRange(open, want);
  }
  {
    SCOPED_TRACE("copy");
    CheckCopy(open, want);
  }
}

}  // namespace kav::testing
