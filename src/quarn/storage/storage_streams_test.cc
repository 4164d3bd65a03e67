// The streams Get hands out, held to the one stream contract: inline, raw-file and segment values,
// whole and as a window, and a stored file value copied to a socket without user-space copies.
#include <gtest/gtest.h>

#include <string>

#include "base/copy.h"
#include "quarn/storage/testing/storage_testing.h"
#include "support/socket_pair_writer.h"
#include "support/stream_conformance.h"

namespace quarn::storage {
namespace {

using testing::PatternBytes;

class StoredStreamTest : public testing::StoreFixture {
 protected:
  static constexpr int64_t kLarge = 300 << 10;  // above the inline threshold

  void SetUp() override {
    OpenWithEveryValueKind(kLarge);
    ASSERT_EQ(Record("inline")->value_type(), proto::INLINE);
    ASSERT_EQ(Record("raw")->value_type(), proto::RAW_FILE);
    ASSERT_EQ(Record("segment")->value_type(), proto::SEGMENT);
  }
};

TEST_F(StoredStreamTest, EveryKindOfValueKeepsTheStreamContract) {
  struct Case {
    std::string key;
    uint64_t seed;
    int64_t start;
    std::optional<int64_t> end;  // none: to the end
    int64_t offset, length;      // the bytes of the pattern expected
    bool file;                   // whether the stream offers its bytes as a file range
  };
  const Case cases[] = {
      {"inline", 1, 0, std::nullopt, 0, 1000, false},
      {"inline", 1, 10, 99, 10, 90, false},
      {"raw", 2, 0, std::nullopt, 0, kLarge, true},
      {"raw", 2, 1000, std::nullopt, 1000, kLarge - 1000, true},
      {"raw", 2, 10, 99, 10, 90, true},
      {"segment", 3, 0, std::nullopt, 0, kLarge, true},
      {"segment", 3, 5000, 70000, 5000, 65001, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " " + std::to_string(c.start) + ".." + (c.end ? std::to_string(*c.end) : ""));
    auto open = [&] { return GetStream(c.key, c.start, c.end); };
    kav::testing::ExpectReaderContract(
        open, PatternBytes(c.seed, static_cast<uint64_t>(c.offset), static_cast<size_t>(c.length)));
    auto stream = open();
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(stream->RemainingFile().has_value(), c.file);
  }
}

// A file range keeps the file alive past its stream: the bytes read back after the stream is gone.
TEST_F(StoredStreamTest, AFileRangeOutlivesItsStream) {
  auto stream = GetStream("raw");
  ASSERT_NE(stream, nullptr);
  std::optional<kav::FileRange> range = stream->RemainingFile();
  ASSERT_TRUE(range);
  stream.reset();
  ASSERT_TRUE(store_->DeleteKey("raw"));
  kav::FileRangeReader reader(*range);
  auto bytes = kav::ReadAll(reader, static_cast<size_t>(kLarge));
  ASSERT_TRUE(bytes) << bytes.error().What();
  EXPECT_EQ(*bytes, PatternBytes(2, 0, static_cast<size_t>(kLarge)));
}

TEST_F(StoredStreamTest, CopyToASocketSendsFileValuesWithoutUserSpaceCopies) {
  for (const std::string key : {"raw", "segment"}) {
    SCOPED_TRACE(key);
    const uint64_t seed = key == "raw" ? 2 : 3;
    auto stream = GetStream(key, 100);
    ASSERT_NE(stream, nullptr);
    kav::testing::SocketPairWriter socket(/*sends_files=*/true);
    kav::CopyStats stats;
    auto copied = kav::Copy(socket, *stream, &stats);
    ASSERT_TRUE(copied) << copied.error().What();
    EXPECT_EQ(*copied, kLarge - 100);
    EXPECT_EQ(stats.buffered_bytes, 0);
    EXPECT_EQ(stats.file_bytes, kLarge - 100);
    EXPECT_EQ(socket.Received(), PatternBytes(seed, 100, static_cast<size_t>(kLarge - 100)));
  }
}

}  // namespace
}  // namespace quarn::storage
