/*
 * Registers pprof-style debug routes under /debug/pprof/ and answers each one from process
 * introspection. The sources are /proc/self files, glibc malloc_info, dladdr symbol lookup and the
 * sampling CPU profiler. Every reply goes through Reply, which sets the content type and nosniff
 * before writing the status. Trace, block and mutex answer 501, and each route matches only its
 * exact path.
 */
#include "handlers/profiling.h"

#include <dirent.h>
#include <dlfcn.h>
#include <malloc.h>

#include <charconv>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "base/log.h"
#include "base/readers.h"
#include "handlers/cpu_profiler.h"

namespace kav::handlers {

namespace {

void Reply(http::ResponseWriter& w, int status, std::string_view content_type, std::string_view body) {
  w.Header().Set("Content-Type", std::string(content_type));
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  (void)w.WriteString(body);
}

void Text(http::ResponseWriter& w, std::string_view body) {
  Reply(w, 200, "text/plain; charset=utf-8", body);
}

// Reads the whole file in binary; a file that cannot be opened gives an empty string, not an
// error.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void ServeIndex(http::ResponseWriter& w, http::Request&) {
  Text(w,
       "/debug/pprof/\n\n"
       "cmdline       the command line of the process\n"
       "profile       CPU samples by function (?seconds=N, default 30)\n"
       "symbol        function names of addresses (POST or ?0x... list, \"+\"-separated)\n"
       "trace         not available\n"
       "heap          allocator statistics\n"
       "threads       every thread of the process with its state and CPU time\n"
       "allocs        allocator statistics\n"
       "block         not available\n"
       "mutex         not available\n"
       "threadcreate  the number of threads\n");
}

// The kernel separates arguments with NUL bytes, and they are sent unchanged.
void ServeCmdline(http::ResponseWriter& w, http::Request&) { Text(w, ReadFile("/proc/self/cmdline")); }

void ServeProfile(http::ResponseWriter& w, http::Request& r) {
  // A missing, non-numeric, out-of-range or non-positive value, or one with trailing text, falls
  // back to 30. For example "5s" and "0" both give 30 seconds.
  int seconds = 30;
  http::QueryValues query = r.Query();
  std::string_view text = query.Get("seconds");
  if (!text.empty()) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (ec != std::errc() || end != text.data() + text.size() || seconds <= 0) seconds = 30;
  }
  // Blocks this request for the whole duration. A profile already running elsewhere, or a
  // cancelled context, makes ProfileCpu fail, and the reply is 500.
  auto report = ProfileCpu(*r.ctx, std::chrono::seconds(seconds));
  if (!report) {
    Reply(w, 500, "text/plain; charset=utf-8", "Could not enable CPU profiling: " + report.error().What() + "\n");
    return;
  }
  Text(w, *report);
}

void ServeSymbol(http::ResponseWriter& w, http::Request& r) {
  // Tokens come from the query string and, for POST, from the body appended after it. They are
  // split on '+', space and newline and read as hex, with or without "0x".
  std::string input = r.raw_query;
  if (r.method == "POST") {
    // Addresses past the first 64 KiB of the body are ignored, as is a body that fails to arrive.
    constexpr int64_t kMaxSymbolBody = 64 * 1024;
    LimitedReader body(*r.body, kMaxSymbolBody);
    input += ReadAll(body, kMaxSymbolBody).value_or("");
  }
  std::string out = "num_symbols: 1\n";
  size_t pos = 0;
  while (pos < input.size()) {
    size_t end = input.find_first_of("+ \n", pos);
    std::string token = input.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    pos = end == std::string::npos ? input.size() : end + 1;
    uintptr_t address = 0;
    std::string_view digits = token;
    if (digits.starts_with("0x")) digits.remove_prefix(2);
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), address, 16);
    // Tokens that fail to parse, and empty tokens from doubled separators, are skipped without any
    // reply line.
    if (ec != std::errc() || p != digits.data() + digits.size() || digits.empty()) continue;
    Dl_info info{};
    // Only addresses that resolve to a named symbol appear. Each is echoed with its token as
    // given, and the name is not demangled.
    if (::dladdr(reinterpret_cast<void*>(address), &info) != 0 && info.dli_sname != nullptr) {
      out += fmt::format("{} {}\n", token, info.dli_sname);
    }
  }
  Text(w, out);
}

void ServeUnavailable(http::ResponseWriter& w, http::Request& r) {
  Reply(w, 501, "text/plain; charset=utf-8", "profile not available: " + r.path + "\n");
}

// Allocator statistics as glibc reports them (counts and sizes only, never contents).
void ServeAllocator(http::ResponseWriter& w, http::Request&) {
  char* buffer = nullptr;
  size_t size = 0;
  // open_memstream grows the buffer as malloc_info writes. buffer and size are read only after
  // fclose, which flushes and sets them.
  FILE* stream = ::open_memstream(&buffer, &size);
  if (stream == nullptr) {
    Reply(w, 500, "text/plain; charset=utf-8", "cannot collect allocator statistics\n");
    return;
  }
  ::malloc_info(0, stream);
  std::fclose(stream);
  std::string xml(buffer, size);
  std::free(buffer);
  Reply(w, 200, "application/xml", xml);
}

struct ThreadInfo {
  std::string tid, name, state;
  // Clock ticks as the stat line reports them; both stay zero when the line has too few fields.
  long utime_ticks = 0, stime_ticks = 0;
};

std::vector<ThreadInfo> ListThreads() {
  std::vector<ThreadInfo> threads;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return threads;
  while (dirent* entry = ::readdir(dir)) {
    // Skips the "." and ".." entries.
    if (entry->d_name[0] == '.') continue;
    ThreadInfo t;
    t.tid = entry->d_name;
    std::string stat = ReadFile("/proc/self/task/" + t.tid + "/stat");
    // "tid (name) S ... utime stime": the name may hold spaces and parentheses, so parse from
    // the last ")".
    size_t open = stat.find('('), close = stat.rfind(')');
    // A thread that exits between readdir and the read leaves an empty text, which fails the
    // search for parentheses and is skipped.
    if (open == std::string::npos || close == std::string::npos) continue;
    t.name = stat.substr(open + 1, close - open - 1);
    // close + 2 skips ')' and the space after it, so fields[0] is the state and fields[11] and
    // fields[12] are utime and stime (stat fields 14 and 15).
    std::istringstream rest(stat.substr(close + 2));
    std::vector<std::string> fields;
    for (std::string f; rest >> f;) fields.push_back(f);
    if (fields.size() > 12) {
      t.state = fields[0];
      t.utime_ticks = std::stol(fields[11]);
      t.stime_ticks = std::stol(fields[12]);
    }
    threads.push_back(std::move(t));
  }
  ::closedir(dir);
  return threads;
}

void ServeThreads(http::ResponseWriter& w, http::Request&) {
  std::vector<ThreadInfo> threads = ListThreads();
  std::string out = fmt::format("threads: {}\n\n{:>8} {:<16} {:5} {:>10} {:>10}\n", threads.size(), "tid",
                                "name", "state", "user_ms", "sys_ms");
  // Whole milliseconds per tick: at 100 ticks per second that is 10, so 25 ticks show as 250 ms.
  // Taking the max with 1 keeps a failed sysconf (-1) from dividing by zero or by a negative
  // number.
  long tick_ms = 1000 / std::max(1L, ::sysconf(_SC_CLK_TCK));
  for (const ThreadInfo& t : threads) {
    out += fmt::format("{:>8} {:<16} {:5} {:>10} {:>10}\n", t.tid, t.name, t.state, t.utime_ticks * tick_ms,
                       t.stime_ticks * tick_ms);
  }
  Text(w, out);
}

void ServeThreadCount(http::ResponseWriter& w, http::Request&) {
  // Counts the threads alive at this moment, not how many were ever created.
  Text(w, fmt::format("threadcreate profile: total {}\n", ListThreads().size()));
}

}  // namespace

void AddProfilingRoutes(Router& router) {
  log::Info("pprof endpoints enabled at /debug/pprof/");
  // Each route wraps a plain handler and ignores the route variables; the route name is "pprof "
  // plus the path.
  auto add = [&](std::string path, void (*serve)(http::ResponseWriter&, http::Request&)) {
    router.Add(Route{"pprof " + path, PathKind::kExact, path, {}, nullptr,
                     [serve](http::ResponseWriter& w, http::Request& r, const RouteVars&) { serve(w, r); }});
  };
  add("/debug/pprof/", ServeIndex);
  add("/debug/pprof/cmdline", ServeCmdline);
  add("/debug/pprof/profile", ServeProfile);
  add("/debug/pprof/symbol", ServeSymbol);
  add("/debug/pprof/trace", ServeUnavailable);
  add("/debug/pprof/heap", ServeAllocator);
  add("/debug/pprof/threads", ServeThreads);
  add("/debug/pprof/allocs", ServeAllocator);
  add("/debug/pprof/block", ServeUnavailable);
  add("/debug/pprof/mutex", ServeUnavailable);
  add("/debug/pprof/threadcreate", ServeThreadCount);
}

}  // namespace kav::handlers
