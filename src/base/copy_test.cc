/*
 * Checks that Copy delivers the exact bytes of a file range and that its counters show which path
 * they took: a writer that sends files gets ranges with no buffered read, and one that cannot gets
 * the same bytes through a buffer. Received bytes are compared against a pseudo-random pattern, so
 * a shifted or repeated piece shows. Process totals are read before and after a copy and
 * subtracted, leaving what that copy added.
 */
#include "base/copy.h"

#include <string>

#include <gtest/gtest.h>

#include "base/readers.h"
#include "support/socket_pair_writer.h"
#include "support/temp_file.h"

namespace kav {
namespace {

using testing::SocketPairWriter;
using testing::TempFile;

// Bytes that show any misplaced or repeated piece: not periodic within the sizes used here.
std::string Pattern(size_t size) {
  std::string out(size, '\0');
  uint32_t x = 2463534242u;
  for (char& c : out) {
    // Xorshift steps; each character takes the low byte of the state after one round.
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

const std::string& FileContent() {
  // Built once and shared by every test, so the 3 MiB pattern is not regenerated per case.
  static const std::string content = Pattern(3 * 1024 * 1024 + 123);  // larger than a socket buffer
  return content;
}

TEST(Copy, AFileRangeGoesToASendfileWriterWithoutUserSpaceCopies) {
  TempFile file(FileContent());
  const int64_t size = static_cast<int64_t>(FileContent().size());
  struct Case {
    const char* name;
    int64_t offset, length;
  };
  const Case cases[] = {
      {"whole file", 0, size}, {"middle", 4097, 1000003}, {"tail", size - 10, 10},
      {"one byte", 77, 1},     {"empty", 5, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPairWriter writer(/*sends_files=*/true);
    FileRangeReader reader({file.fd(), c.offset, c.length, nullptr});
    const CopyStats before = ProcessCopyStats();
    CopyStats stats;
    Result<int64_t> copied = Copy(writer, reader, &stats);
    const CopyStats process = ProcessCopyStats() - before;
    ASSERT_TRUE(copied.has_value()) << copied.error().What();
    EXPECT_EQ(*copied, c.length);
    EXPECT_EQ(stats.buffered_bytes, 0);
    EXPECT_EQ(stats.buffered_reads, 0);
    EXPECT_EQ(stats.file_bytes, c.length);
    // The "empty" case passes too: with a zero-length range Copy skips SendFile and returns 0, so
    // no counter moves.
    EXPECT_EQ(process.buffered_reads, 0) << "some copy went through user space";
    ASSERT_EQ(writer.Received().size(), static_cast<size_t>(c.length));
    EXPECT_TRUE(writer.Received() == FileContent().substr(c.offset, c.length)) << "bytes differ";
  }
}

TEST(Copy, AWriterThatCannotSendFilesGetsTheSameBytesThroughTheBuffer) {
  TempFile file(FileContent());
  SocketPairWriter writer(/*sends_files=*/false);
  FileRangeReader reader({file.fd(), 100, 500000, nullptr});
  CopyStats stats;
  ASSERT_EQ(Copy(writer, reader, &stats).value(), 500000);
  EXPECT_EQ(stats.file_sends, 0);
  EXPECT_EQ(stats.buffered_bytes, 500000);
  EXPECT_TRUE(writer.Received() == FileContent().substr(100, 500000));
}

TEST(Copy, AHeadBeforeAFileRangeIsBufferedAndTheRangeStillSentFromTheFile) {
  TempFile file(FileContent());
  SocketPairWriter writer(/*sends_files=*/true);
  FileRangeReader value({file.fd(), 10, 200000, nullptr});
  LimitedReader window(value, 150000, LimitedReader::kExactly);
  PrefixedReader reader("head:", window);
  CopyStats stats;
  // 150005 is the 5 bytes of "head:", read through the buffer first, plus the 150000-byte window,
  // which RemainingFile offers only once the head is consumed.
  ASSERT_EQ(Copy(writer, reader, &stats).value(), 150005);
  EXPECT_EQ(stats.buffered_bytes, 5);
  EXPECT_EQ(stats.file_bytes, 150000);
  EXPECT_TRUE(writer.Received() == "head:" + FileContent().substr(10, 150000));
  char buf[1];
  // Copy calls SkipFile after sending, so the reader is at its end and a further read gives 0
  // bytes.
  EXPECT_EQ(reader.Read(buf).value(), 0u) << "the reader must count the sent range as read";
}

TEST(Copy, AStreamThatEndsBeforeItsLengthFailsOnEitherPath) {
  TempFile file("only ten b");
  for (bool sends_files : {true, false}) {
    SCOPED_TRACE(sends_files ? "sendfile" : "buffered");
    SocketPairWriter writer(sends_files);
    // The file holds 10 bytes, so from offset 4 only 6 of the 100 asked for exist; the reader must
    // fail instead of ending short.
    FileRangeReader reader({file.fd(), 4, 100, nullptr});
    Result<int64_t> copied = Copy(writer, reader);
    ASSERT_FALSE(copied.has_value()) << "a short file must not copy as a short success";
    EXPECT_TRUE(Is(copied.error(), ErrUnexpectedEnd())) << copied.error().What();
  }
}

TEST(Copy, BytesPassThroughTheCallersBuffer) {
  const std::string data = Pattern(100000);
  BytesReader reader(data);
  std::string out;
  StringWriter writer(out);
  char buffer[999];
  CopyStats stats;
  ASSERT_EQ(Copy(writer, reader, buffer, &stats).value(), 100000);
  EXPECT_EQ(out, data);
  // 100000 bytes through 999-byte reads: 100 full reads give 99900, one more gives the last 100,
  // so 101 reads.
  EXPECT_EQ(stats.buffered_reads, (100000 + 998) / 999);

  BytesReader again(data);
  EXPECT_FALSE(Copy(writer, again, std::span<char>()).has_value()) << "an empty buffer cannot copy";
}

TEST(Writer, TheDefaultSendFileReadsTheRangeThroughABuffer) {
  TempFile file("0123456789");
  std::string out;
  StringWriter writer(out);
  const CopyStats before = ProcessCopyStats();
  ASSERT_TRUE(writer.SendFile({file.fd(), 3, 5, nullptr}).has_value());
  EXPECT_EQ(out, "34567");
  // StringWriter cannot send files, so the default SendFile reads the range through a buffer, and
  // those 5 bytes count as buffered in the process totals.
  EXPECT_EQ((ProcessCopyStats() - before).buffered_bytes, 5) << "a user-space copy must be counted";
  // Offset 8 plus length 5 reaches byte 13 of a 10-byte file.
  EXPECT_FALSE(writer.SendFile({file.fd(), 8, 5, nullptr}).has_value()) << "the file ends early";
}

}  // namespace
}  // namespace kav
