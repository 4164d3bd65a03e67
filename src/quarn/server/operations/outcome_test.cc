// RecordOutcome counts into the same series whether its method's series are kept resolved (the
// operations' own methods) or selected on each call (any other method), and a second call after
// the first finds the series the first one made.
#include "quarn/server/operations/outcome.h"

#include <gtest/gtest.h>

#include <string>

#include "base/metrics/per_thread.h"
#include "quarn/common/metrics.h"

namespace quarn::server {
namespace {

// The kept methods record through per-thread stand-ins: each read folds them in first, as a
// scrape does.
double Requests(std::string_view method, std::string_view status) {
  kav::metrics::FoldPerThreadMetrics();
  return common::Metrics().rpc_requests.WithLabelValues(method, status).Value();
}
double Errors(std::string_view method) {
  kav::metrics::FoldPerThreadMetrics();
  return common::Metrics().errors.WithLabelValues("operations", method).Value();
}
uint64_t Durations(std::string_view method) {
  kav::metrics::FoldPerThreadMetrics();
  return common::Metrics().rpc_duration.WithLabelValues(method).Collect().histogram.sample_count;
}

TEST(RecordOutcome, CountsEachOutcomeUnderItsLabels) {
  const kav::Error failure("disk on fire");
  struct Case {
    std::string method;
    const kav::Error* err;
    std::optional<std::string_view> status;
    std::string want_status;
  };
  const Case cases[] = {
      {"Operations.Get", nullptr, std::nullopt, "success"},
      {"Operations.Get", &failure, std::nullopt, "error"},
      {"Operations.Get", nullptr, "not_found", "not_found"},  // a status outside the kept ones
      {"Operations.ListPage", &failure, std::nullopt, "error"},
      {"Test.Unlisted", nullptr, std::nullopt, "success"},  // a method outside the kept ones
      {"Test.Unlisted", &failure, "partial", "partial"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.want_status);
    for (int round = 0; round < 2; ++round) {  // the second round reuses what the first resolved
      const double requests = Requests(c.method, c.want_status);
      const double errors = Errors(c.method);
      const uint64_t durations = Durations(c.method);
      RecordOutcome(c.method, std::chrono::steady_clock::now(), c.err, c.status);
      EXPECT_EQ(Requests(c.method, c.want_status), requests + 1);
      EXPECT_EQ(Errors(c.method), errors + (c.err != nullptr ? 1 : 0));
      EXPECT_EQ(Durations(c.method), durations + 1);
    }
  }
}

}  // namespace
}  // namespace quarn::server
