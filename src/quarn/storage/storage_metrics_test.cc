// What each operation of the store records on the quarn_storage_* and quarn_errors_total metrics:
// the outcome under the record type's label, the bytes moved, the size and the duration.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "quarn/common/metrics.h"
#include "quarn/storage/storage.h"
#include "quarn/storage/testing/storage_testing.h"

namespace quarn::storage {
namespace {

using testing::PatternReader;
using testing::StoreFixture;

double Operations(std::string_view op, std::string_view type, std::string_view status) {
  return common::Metrics().storage_operations.WithLabelValues(op, type, status).Value();
}
double Bytes(std::string_view op, std::string_view type) {
  return common::Metrics().storage_bytes.WithLabelValues(op, type).Value();
}
double Errors(std::string_view type, std::string_view op) {
  return common::Metrics().errors.WithLabelValues(type, op).Value();
}
uint64_t Observations(prometheus::Histogram& histogram) {
  return histogram.Collect().histogram.sample_count;
}
uint64_t Durations(std::string_view op, std::string_view type) {
  return Observations(common::Metrics().storage_operation_duration.WithLabelValues(op, type));
}
uint64_t Sizes(std::string_view op) {
  return Observations(common::Metrics().object_size.WithLabelValues(op));
}

// A body that fails at once.
class BrokenReader final : public Reader {
 public:
  kav::Result<size_t> Read(std::span<char>) override { return kav::Fail("connection reset"); }
};

class StorageMetricsTest : public StoreFixture {
 protected:
  void SetUp() override {
    // Written above the compaction threshold, the raw values get no compaction row; raised
    // afterwards, the threshold makes the missing file one that compaction might still move, so
    // reading it is an error rather than a purge.
    StorageConfig config = Config();
    config.compact_threshold = 100000;
    Open(config);
    PutPattern("raw", 1, 150000);
    PutPattern("raw-gone", 4, 150000);
    ASSERT_EQ(::unlink(Record("raw-gone")->raw_file_path().c_str()), 0);
    config.compact_threshold = 200000;
    Open(config);
    PutPattern("inline", 2, 10);
    PutSegmentValue("segment", 3, 500);
  }

  void Get(const std::string& key) { (void)store_->Get(key); }
};

TEST_F(StorageMetricsTest, EachOutcomeIsCountedUnderItsLabels) {
  struct Case {
    std::string name;
    std::function<void()> act;
    std::string op, type, status;
    double bytes;            // added to quarn_storage_bytes_total {op, type}
    bool sized;              // observed on quarn_object_size_bytes {op}
    std::string error_type;  // counted on quarn_errors_total {error_type, op}, when set
  };
  const std::vector<Case> cases = {
      {"put inline", [&] { PutPattern("new-inline", 5, 100); }, "put", "inline", "success", 100,
       true, ""},
      {"put raw", [&] { PutPattern("new-raw", 6, 150000); }, "put", "raw_file", "success", 150000,
       true, ""},
      {"put broken body",
       [&] {
         BrokenReader body;
         EXPECT_FALSE(store_->Put("broken", body, 0));
       },
       "put", "unknown", "error", 0, false, "io"},
      {"get absent", [&] { Get("absent"); }, "get", "unknown", "not_found", 0, false, ""},
      {"get inline", [&] { Get("inline"); }, "get", "INLINE", "success", 10, true, ""},
      {"get raw", [&] { Get("raw"); }, "get", "RAW_FILE", "success", 150000, true, ""},
      {"get segment", [&] { Get("segment"); }, "get", "SEGMENT", "success", 500, true, ""},
      {"get raw without its file", [&] { Get("raw-gone"); }, "get", "RAW_FILE", "error", 0, false,
       "RAW_FILE"},
      {"delete absent", [&] { EXPECT_TRUE(store_->DeleteKey("absent")); }, "delete", "unknown",
       "not_found", 0, false, ""},
      {"delete segment", [&] { EXPECT_TRUE(store_->DeleteKey("segment")); }, "delete", "SEGMENT",
       "success", 0, true, ""},
      {"list keys", [&] { EXPECT_TRUE(store_->ListKeysWithPagination("", "", 0)); },
       "list_paginated", "unknown", "success", 0, false, ""},
      // The key-value listing is labelled with the type of the last record it decoded.
      {"list values", [&] { EXPECT_TRUE(store_->ListKeyValuesWithPagination("raw", "", 1)); },
       "list_kv_paginated", "RAW_FILE", "success", 0, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const double ops = Operations(c.op, c.type, c.status);
    const double bytes = Bytes(c.op, c.type);
    const uint64_t durations = Durations(c.op, c.type);
    const uint64_t sizes = Sizes(c.op);
    const double errors = c.error_type.empty() ? 0 : Errors(c.error_type, c.op);
    c.act();
    EXPECT_EQ(Operations(c.op, c.type, c.status) - ops, 1);
    EXPECT_EQ(Bytes(c.op, c.type) - bytes, c.bytes);
    EXPECT_EQ(Durations(c.op, c.type) - durations, 1u)
        << "the duration is observed on every way out";
    EXPECT_EQ(Sizes(c.op) - sizes, c.sized ? 1u : 0u);
    if (!c.error_type.empty()) {
      EXPECT_EQ(Errors(c.error_type, c.op) - errors, 1);
    }
  }
}

}  // namespace
}  // namespace quarn::storage
