// What each operation of the store records on the quarn_storage_* and quarn_errors_total metrics:
// the outcome under the record type's label, the bytes moved, the size and the duration.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <latch>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/metrics/per_thread.h"
#include "base/metrics/registry.h"
#include "quarn/common/metrics.h"
#include "quarn/storage/storage.h"
#include "quarn/storage/testing/storage_testing.h"

namespace quarn::storage {
namespace {

using testing::PatternReader;
using testing::StoreFixture;

// The store records through per-thread stand-ins of these series: each read folds them in first,
// as a scrape does.
double Operations(std::string_view op, std::string_view type, std::string_view status) {
  kav::metrics::FoldPerThreadMetrics();
  return common::Metrics().storage_operations.WithLabelValues(op, type, status).Value();
}
double Bytes(std::string_view op, std::string_view type) {
  kav::metrics::FoldPerThreadMetrics();
  return common::Metrics().storage_bytes.WithLabelValues(op, type).Value();
}
double Errors(std::string_view type, std::string_view op) {
  kav::metrics::FoldPerThreadMetrics();
  return common::Metrics().errors.WithLabelValues(type, op).Value();
}
uint64_t Observations(prometheus::Histogram& histogram) {
  kav::metrics::FoldPerThreadMetrics();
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

// Every sample line of the served exposition, by its name and labels.
std::map<std::string, double> Scrape() {
  std::map<std::string, double> samples;
  std::istringstream text(kav::metrics::RenderText());
  for (std::string line; std::getline(text, line);) {
    if (line.empty() || line[0] == '#') continue;
    const size_t space = line.rfind(' ');
    samples[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return samples;
}

// Reads from many threads at once record into per-thread cells; a scrape must show them exactly
// as if each had been recorded on the series, under the series' own names, labels and buckets.
TEST_F(StorageMetricsTest, ConcurrentReadsScrapeAsTheSeriesWouldCountThem) {
  constexpr int kThreads = 6;
  constexpr int kReads = 50;
  Get("inline");  // every series below exists before the first scrape
  Get("segment");
  const std::map<std::string, double> before = Scrape();
  std::latch start(kThreads);
  {
    std::vector<std::jthread> readers;
    for (int t = 0; t < kThreads; ++t) {
      readers.emplace_back([&] {
        start.arrive_and_wait();
        for (int i = 0; i < kReads; ++i) {
          Get("inline");
          Get("segment");
        }
      });
    }
  }
  const std::map<std::string, double> after = Scrape();

  constexpr double kEach = kThreads * kReads;
  const std::pair<std::string, double> moved[] = {
      {R"(quarn_storage_operations_total{operation="get",status="success",storage_type="INLINE"})", kEach},
      {R"(quarn_storage_operations_total{operation="get",status="success",storage_type="SEGMENT"})", kEach},
      {R"(quarn_storage_bytes_total{operation="get",storage_type="INLINE"})", kEach * 10},
      {R"(quarn_storage_bytes_total{operation="get",storage_type="SEGMENT"})", kEach * 500},
      {R"(quarn_storage_operation_duration_ms_count{operation="get",storage_type="INLINE"})", kEach},
      {R"(quarn_storage_operation_duration_ms_bucket{operation="get",storage_type="SEGMENT",le="+Inf"})", kEach},
      {R"(quarn_object_size_bytes_bucket{operation="get",le="1024"})", 2 * kEach},
      {R"(quarn_object_size_bytes_bucket{operation="get",le="+Inf"})", 2 * kEach},
      {R"(quarn_object_size_bytes_count{operation="get"})", 2 * kEach},
      {R"(quarn_object_size_bytes_sum{operation="get"})", kEach * 510},
  };
  for (const auto& [sample, delta] : moved) {
    SCOPED_TRACE(sample);
    ASSERT_TRUE(before.contains(sample) && after.contains(sample)) << "the series is served";
    EXPECT_EQ(after.at(sample) - before.at(sample), delta);
  }
  // Each slot stands for one series: nothing else of the store's families appeared.
  for (const auto& [sample, value] : after) {
    if (sample.starts_with("quarn_storage_") || sample.starts_with("quarn_object_size_")) {
      EXPECT_TRUE(before.contains(sample)) << "a new series " << sample;
    }
  }
}

}  // namespace
}  // namespace quarn::storage
