#include "quarn/server/operations/operations.h"

#include <gtest/gtest.h>

#include "base/context.h"
#include "quarn/server/operations/operations.h"
#include "quarn/storage/io/testing/files_testing.h"
#include "support/stream_conformance.h"

namespace quarn::server {
namespace {

std::string Bytes(size_t size, int seed) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + (i >> 8) + seed) & 0xff);
  return out;
}

// Values of every kind the store keeps: inline, a raw file (whole, a range to the end, a range in
// the middle: each a file range), and empty. Each is held to the stream contract, file range and zero-copy included.
TEST(StoreStream, HoldsEveryStoredValueToTheStreamContract) {
  storage::testing::TempDir dir;
  storage::StorageConfig config;
  config.disk_path = dir.Path();
  config.metadata_cache_size = 8 << 20;
  auto opened = storage::Storage::NewStorageWithConfig(config);
  ASSERT_TRUE(opened.has_value()) << opened.error().What();
  storage::Storage& store = **opened;
  auto opened_ops = Operations::Open(store, nullptr);
  ASSERT_TRUE(opened_ops.has_value()) << opened_ops.error().What();
  Operations& ops = **opened_ops;
  const auto ctx = kav::Background();

  const std::string small = Bytes(1000, 1);
  const std::string large = Bytes(300 << 10, 2);  // above the inline threshold
  ASSERT_TRUE(ops.PutBytes(*ctx, "small", small, 0).has_value());
  ASSERT_TRUE(ops.PutBytes(*ctx, "large", large, 0).has_value());
  ASSERT_TRUE(ops.PutBytes(*ctx, "empty", "", 0).has_value());

  struct Case {
    std::string key;
    int64_t start;
    std::optional<int64_t> end;  // none: to the end
    std::string want;
    bool file;
  };
  const Case cases[] = {
      {"small", 0, std::nullopt, small, false},
      {"large", 0, std::nullopt, large, true},
      {"large", 1000, std::nullopt, large.substr(1000), true},
      {"large", 10, 99, large.substr(10, 90), true},
      {"empty", 0, std::nullopt, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " " + std::to_string(c.start) + ".." + (c.end ? std::to_string(*c.end) : ""));
    auto open = [&]() -> std::unique_ptr<kav::Reader> {
      auto got = ops.GetLocal(*ctx, c.key, c.start, c.end);
      EXPECT_TRUE(got.has_value() && *got != nullptr);
      return got ? std::move(*got) : nullptr;
    };
    kav::testing::ExpectReaderContract(open, c.want);
    EXPECT_EQ(open()->RemainingFile().has_value(), c.file);
  }
  store.Close();
}

}  // namespace
}  // namespace quarn::server
