/*
 * Checks RenderText's output as text. The process_* families must appear with TYPE lines and
 * samples, and a labelled counter family must stay out until it gets a series. An unlabelled gauge
 * must show 0 from its definition onward. Registry() is shared by every test in the process, so
 * each test registers names made unique by FreshName.
 */
#include "base/metrics/registry.h"

#include <gtest/gtest.h>

#include <prometheus/counter.h>
#include <prometheus/gauge.h>

#include <string>

namespace kav::metrics {
namespace {

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The registry lives as long as the process, so each run of a test (--gtest_repeat) needs names
// of its own.
std::string FreshName(const std::string& stem) {
  // Counts across every call in the process, so the first call returns the stem followed by 1, the
  // next the stem followed by 2, and so on.
  static int runs = 0;
  return stem + std::to_string(++runs);
}

TEST(RenderText, ShowsTheProcessMetrics) {
  const std::string text = RenderText();
  for (const char* name : {"process_cpu_seconds_total", "process_resident_memory_bytes",
                           "process_virtual_memory_bytes", "process_start_time_seconds",
                           "process_open_fds", "process_max_fds"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(Contains(text, std::string("# TYPE ") + name + " "));
    // The leading newline makes this match only a sample line that starts with the name, not the
    // HELP or TYPE lines that also contain it.
    EXPECT_TRUE(Contains(text, std::string("\n") + name + " "));
  }
  EXPECT_TRUE(Contains(text, "# TYPE process_cpu_seconds_total counter\n"));
}

TEST(RenderText, OmitsALabelledFamilyUntilItsFirstSeries) {
  const std::string name = FreshName("kav_test_requests_") + "_total";
  auto& family =
      prometheus::BuildCounter().Name(name).Help("Requests seen by the test").Register(Registry());
  std::string text = RenderText();
  // The family is registered but has no series yet, so RenderText's erase leaves out even its HELP
  // and TYPE lines.
  EXPECT_FALSE(Contains(text, name)) << text;

  family.Add({{"method", "GET"}}).Increment(3);
  text = RenderText();
  EXPECT_TRUE(Contains(text, "# HELP " + name + " Requests seen by the test\n"));
  EXPECT_TRUE(Contains(text, "# TYPE " + name + " counter\n"));
  // The sample line carries the label given to Add and the value 3 from the single Increment.
  EXPECT_TRUE(Contains(text, name + "{method=\"GET\"} 3"));
}

TEST(RenderText, ShowsAnUnlabelledMetricFromItsDefinition) {
  const std::string name = FreshName("kav_test_ready_");
  prometheus::BuildGauge().Name(name).Help("Whether the test is ready").Register(Registry()).Add({});
  EXPECT_TRUE(Contains(RenderText(), "\n" + name + " 0"));
  EXPECT_EQ(std::string(kTextContentType), "text/plain; version=0.0.4; charset=utf-8");
}

}  // namespace
}  // namespace kav::metrics
