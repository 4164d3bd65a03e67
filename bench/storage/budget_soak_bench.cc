// What the whole data directory takes on disk against the disk budget under the gateway's traffic
// (testing/gateway_mix_testing.h: 8 writers filling, overwriting, copying and deleting objects of
// 0 B to 20 MiB and completing multipart uploads, 8 readers), with the store's default segment
// and compaction sizes, as the gateway opens it. The directory is measured every 100 ms (du: raw
// files, segments and the metadata database); printed are the peak and the mean as ratios to the
// budget, the share of samples above it, and what each part took at the peak.
//
//   kav_budget_soak_bench [seconds per budget, default 60] [budget MiB ...]   (default 64 and 256)
//
// Data under $KAV_BENCH_DIR (default /tmp).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/log.h"
#include "quarn/storage/storage.h"
#include "quarn/storage/testing/gateway_mix_testing.h"

namespace {

using quarn::storage::Storage;
using quarn::storage::StorageConfig;
namespace mix = quarn::storage::testing;

constexpr double kMiB = 1024.0 * 1024.0;

std::string ScratchDir() {
  const char* root = std::getenv("KAV_BENCH_DIR");
  std::string pattern = std::string(root != nullptr ? root : "/tmp") + "/kav-budget-soak-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

int RunOne(int64_t budget, std::chrono::seconds run_for) {
  const std::string dir = ScratchDir();
  StorageConfig config;
  config.disk_path = dir;
  config.max_disk_usage = budget;
  auto opened = Storage::NewStorageWithConfig(config);
  if (!opened) {
    std::fprintf(stderr, "cannot open the store: %s\n", opened.error().What().c_str());
    return 1;
  }
  mix::GatewayMixOptions options;
  options.budget = budget;
  options.run_for = run_for;
  const mix::GatewayMixResult r = mix::RunGatewayMix(**opened, options);
  (*opened)->Close();
  opened->reset();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);

  const auto b = static_cast<double>(budget);
  const mix::DirectorySample peak = r.Peak();
  int64_t over_budget = 0;
  int64_t over_bound = 0;
  for (const mix::DirectorySample& s : r.samples) {
    if (s.Total() > budget) ++over_budget;
    if (s.Total() > budget + budget / 4) ++over_bound;
  }
  const auto samples = static_cast<double>(r.samples.size());
  std::printf(
      "budget %4.0f MiB: peak %.2fx  mean %.2fx  samples %zu (above 1.0x %.0f%%, above 1.25x "
      "%.0f%%)\n"
      "  at the peak: raw files %.1f MiB, segments %.1f MiB, database %.1f MiB\n"
      "  fills %lld (%.0f MiB), refused puts %lld, bodies read %lld\n",
      b / kMiB, static_cast<double>(peak.Total()) / b, r.MeanTotal() / b, r.samples.size(),
      100.0 * static_cast<double>(over_budget) / samples,
      100.0 * static_cast<double>(over_bound) / samples, static_cast<double>(peak.files) / kMiB,
      static_cast<double>(peak.segments) / kMiB, static_cast<double>(peak.database) / kMiB,
      static_cast<long long>(r.fills), static_cast<double>(r.filled_bytes) / kMiB,
      static_cast<long long>(r.refused), static_cast<long long>(r.reads));
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  kav::log::SetSink([](std::string_view) {});
  const std::chrono::seconds run_for(argc > 1 ? std::atoi(argv[1]) : 60);
  std::vector<int64_t> budgets;
  for (int i = 2; i < argc; ++i) budgets.push_back(int64_t{std::atoi(argv[i])} << 20);
  if (budgets.empty()) budgets = {int64_t{64} << 20, int64_t{256} << 20};
  for (int64_t budget : budgets) {
    if (int failed = RunOne(budget, run_for); failed != 0) return failed;
  }
  return 0;
}
