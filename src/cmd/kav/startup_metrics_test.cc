// Start-up, run in this process: the metrics exist once the first steps are done, before any
// component of the gateway or the cache is built.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/metrics/registry.h"
#include "cmd/kav/startup.h"

namespace kav::startup {
namespace {

bool HasSeries(const std::string& exposition, const std::string& line) {
  return exposition.find("\n" + line + "\n") != std::string::npos;
}

TEST(StartUp, EveryPlainMetricIsServedBeforeAnythingIsBuilt) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kav-startup-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const std::filesystem::path dir = tmpl;
  const std::filesystem::path file = dir / "kav.yaml";
  // The cache is off, so nothing of the cache library will ever be built in this process; its
  // metrics are served all the same. Level error keeps the start-up records out of the output.
  std::ofstream(file) << "cache: {enabled: false}\nlog: {level: error}\n";

  cli::Options options;
  options.config_path = file.string();
  const config::Config config = StartUp(options);
  std::filesystem::remove_all(dir);
  EXPECT_FALSE(config.cache.IsEnabled());

  const std::string text = metrics::RenderText();
  for (const char* series : {"quarn_keys_total 0", "quarn_segments_total 0",
                             "quarn_recovery_duration_ms_count 0", "kav_cache_hits_total 0",
                             "kav_active_connections 0"}) {
    SCOPED_TRACE(series);
    EXPECT_TRUE(HasSeries(text, series)) << text;
  }
}

}  // namespace
}  // namespace kav::startup
