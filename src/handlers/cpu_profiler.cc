// The signal handler only copies return addresses into a preallocated table with one atomic
// index, which is async-signal-safe once backtrace() has been called outside a handler (its first
// call loads the unwinder). Symbols are resolved after the timer stopped.
#include "handlers/cpu_profiler.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <signal.h>
#include <sys/time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace kav::handlers {

namespace {

constexpr int kMaxDepth = 32;
constexpr size_t kMaxSamples = 60 * 100 * 8;  // a minute at 100 Hz on 8 busy cores

struct Sample {
  int depth;
  std::array<void*, kMaxDepth> frames;
};

std::atomic<Sample*> g_samples{nullptr};
std::atomic<size_t> g_count{0};
// Handlers between their look at g_samples and the end of their write. A handler that saw the
// table before the profiler withdrew it may still be writing its sample (on another thread), so
// the profiler waits for this to drop to zero before it reads the table.
std::atomic<int> g_writing{0};

void OnProfSignal(int) {
  int saved_errno = errno;
  g_writing.fetch_add(1);
  Sample* samples = g_samples.load();
  if (samples != nullptr) {
    size_t i = g_count.fetch_add(1, std::memory_order_relaxed);
    if (i < kMaxSamples) samples[i].depth = ::backtrace(samples[i].frames.data(), kMaxDepth);
  }
  g_writing.fetch_sub(1);
  errno = saved_errno;
}

std::string SymbolName(void* address) {
  Dl_info info{};
  if (::dladdr(address, &info) == 0 || info.dli_sname == nullptr) return fmt::format("{}", address);
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status), &std::free);
  return status == 0 && demangled ? demangled.get() : info.dli_sname;
}

std::string Report(const std::vector<Sample>& samples, std::chrono::seconds duration, size_t dropped) {
  std::map<std::string, size_t> flat, cumulative;
  for (const Sample& s : samples) {
    // Frames 0-1 are this handler and the signal trampoline.
    if (s.depth <= 2) continue;
    flat[SymbolName(s.frames[2])]++;
    std::map<std::string, bool> seen;
    for (int f = 2; f < s.depth; ++f) {
      std::string name = SymbolName(s.frames[f]);
      if (!seen[name]) cumulative[name]++;
      seen[name] = true;
    }
  }
  auto top = [](const std::map<std::string, size_t>& counts) {
    std::vector<std::pair<size_t, std::string>> v;
    for (const auto& [name, n] : counts) v.emplace_back(n, name);
    std::sort(v.rbegin(), v.rend());
    if (v.size() > 40) v.resize(40);
    return v;
  };
  std::string out = fmt::format("cpu profile: {} samples in {}s at 100 Hz ({} dropped)\n\nflat:\n",
                                samples.size(), duration.count(), dropped);
  for (const auto& [n, name] : top(flat)) out += fmt::format("{:8} {}\n", n, name);
  out += "\ncumulative:\n";
  for (const auto& [n, name] : top(cumulative)) out += fmt::format("{:8} {}\n", n, name);
  return out;
}

std::mutex g_profile_mu;  // one profile at a time

}  // namespace

Result<std::string> ProfileCpu(const Context& ctx, std::chrono::seconds duration) {
  std::unique_lock lock(g_profile_mu, std::try_to_lock);
  if (!lock.owns_lock()) return Fail("cpu profiling already in use");
  void* warm[1];
  ::backtrace(warm, 1);  // loads the unwinder outside the signal handler

  // Never freed: a signal raised just before the timer stops may still write into it.
  static Sample* const table = new Sample[kMaxSamples];
  g_count.store(0);
  g_samples.store(table, std::memory_order_release);
  struct sigaction action{}, previous{};
  action.sa_handler = OnProfSignal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGPROF, &action, &previous);
  itimerval timer{};
  timer.it_interval.tv_usec = 10000;
  timer.it_value.tv_usec = 10000;
  ::setitimer(ITIMER_PROF, &timer, nullptr);

  ctx.WaitFor(duration);

  itimerval off{};
  ::setitimer(ITIMER_PROF, &off, nullptr);
  // A signal already raised may still be delivered: the handler stays installed and finds no table.
  g_samples.store(nullptr);
  // Sequentially consistent with the handler's count and look: a handler that still saw the table
  // is counted here, and one that starts later finds no table.
  while (g_writing.load() != 0) std::this_thread::yield();
  size_t count = std::min(g_count.load(), kMaxSamples);
  std::vector<Sample> samples(table, table + count);
  size_t dropped = g_count.load() - count;
  if (ctx.Done()) return Fail(Wrap(*ctx.Err(), "cpu profile"));
  return Report(samples, duration, dropped);
}

}  // namespace kav::handlers
