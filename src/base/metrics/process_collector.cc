/*
 * Builds the standard process_* families from /proc each time Collect runs. The per-process stat
 * line gives CPU time, virtual and resident memory and the start time. /proc/stat gives the boot
 * time that the start time is offset from, the entries of /proc/self/fd give the open descriptors,
 * and getrlimit gives the descriptor limit. Gauge wraps each value into a family with one
 * unlabelled series, and nothing is kept between calls.
 */
#include "base/metrics/process_collector.h"

#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace kav::metrics {
namespace {

// Despite its name, this helper also builds counters: the value goes into counter.value for a
// counter type and into gauge.value for anything else.
prometheus::MetricFamily Gauge(std::string name, std::string help, double value,
                               prometheus::MetricType type = prometheus::MetricType::Gauge) {
  prometheus::MetricFamily family;
  family.name = std::move(name);
  family.help = std::move(help);
  family.type = type;
  prometheus::ClientMetric metric;
  if (type == prometheus::MetricType::Counter) {
    metric.counter.value = value;
  } else {
    metric.gauge.value = value;
  }
  family.metric.push_back(std::move(metric));
  return family;
}

// Fields of /proc/self/stat after the command name, which may itself contain spaces.
std::vector<std::string> ReadStatFields() {
  std::ifstream in("/proc/self/stat");
  std::string line;
  std::getline(in, line);
  std::vector<std::string> fields;
  // The last ')' is used because the command name between the parentheses may itself contain ')'.
  const size_t close = line.rfind(')');
  // With no ')' (an empty or unreadable file), no fields come back, and Collect then skips every
  // stat-based metric.
  if (close == std::string::npos) return fields;
  std::istringstream rest(line.substr(close + 1));
  std::string f;
  while (rest >> f) fields.push_back(f);
  return fields;  // fields[0] is the state (the 3rd field of the file)
}

double BootTimeSeconds() {
  std::ifstream in("/proc/stat");
  std::string key;
  while (in >> key) {
    if (key == "btime") {
      double v = 0;
      in >> v;
      return v;
    }
    // Skips the rest of a line whose key is not btime (up to 4096 characters), so the next read
    // gets the next line's key.
    in.ignore(4096, '\n');
  }
  return 0;
}

}  // namespace

std::vector<prometheus::MetricFamily> ProcessCollector::Collect() const {
  std::vector<prometheus::MetricFamily> out;
  // Ticks per second: utime, stime and starttime are counted in these clock ticks.
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  // The rss field counts pages, so it is multiplied by the page size to give bytes.
  const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  const auto stat = ReadStatFields();
  // stat[k] is field k + 3 of the file, so at least 22 fields are needed to reach stat[21] (rss,
  // field 24).
  if (stat.size() > 21) {
    const double cpu = (std::stod(stat[11]) + std::stod(stat[12])) / ticks;  // utime + stime
    out.push_back(Gauge("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                        cpu, prometheus::MetricType::Counter));
    out.push_back(Gauge("process_virtual_memory_bytes", "Virtual memory size in bytes.",
                        std::stod(stat[20])));
    out.push_back(Gauge("process_resident_memory_bytes", "Resident memory size in bytes.",
                        std::stod(stat[21]) * page));
    // starttime (stat[19], field 22) counts ticks since boot, and adding btime turns it into epoch
    // seconds; for example, btime 1000 plus 250 ticks at 100 per second gives 1002.5.
    out.push_back(Gauge("process_start_time_seconds",
                        "Start time of the process since unix epoch in seconds.",
                        BootTimeSeconds() + std::stod(stat[19]) / ticks));
  }
  std::error_code ec;
  double fds = 0;
  // The error_code overloads keep a failed open or step from throwing: the loop just stops with
  // what it has counted so far.
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++fds;
  }
  out.push_back(Gauge("process_open_fds", "Number of open file descriptors.", fds));
  rlimit limit{};
  // The soft limit is reported, and process_max_fds is left out entirely when getrlimit fails.
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    out.push_back(Gauge("process_max_fds", "Maximum number of open file descriptors.",
                        static_cast<double>(limit.rlim_cur)));
  }
  return out;
}

}  // namespace kav::metrics
