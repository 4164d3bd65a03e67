// Serves the gateway's front end on 127.0.0.1 with a service that answers every object GET with a
// fixed body: /b1k/4k with 4 KiB, /b1k/1m and /b1k/64m with 1 and 64 MiB from memory (any other key: 0
// bytes), and /b1k/1mfile and
// /b1k/64mfile with 1 MiB and 64 MiB from a file, sent as a cache hit is (a file range whose keep-alive
// holds the file; the file stays in the page cache). Prints the port on
// the first line of standard output and serves until SIGINT or SIGTERM. With two arguments, a PEM
// certificate and key, it serves TLS.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "base/copy.h"
#include "base/readers.h"
#include "base/unique_fd.h"
#include "handlers/server.h"
#include "handlers/service.h"

namespace {

using kav::Result;
using kav::http::Request;
using kav::http::ResponseWriter;

class FixedBodies final : public kav::handlers::Service {
 public:
  static constexpr int64_t kHugeFile = int64_t{64} << 20;

  // The file keeps its name while it is served, as the store's files do (a deleted one is never
  // mapped); it goes when the server stops.
  FixedBodies() : small_(4096, 's'), large_(1 << 20, 'L'), huge_(kHugeFile, 'H') {
    const int fd = ::mkstemp(path_);
    if (fd < 0) std::abort();
    for (int64_t at = 0; at < kHugeFile; at += static_cast<int64_t>(large_.size())) {
      if (::write(fd, large_.data(), large_.size()) != static_cast<ssize_t>(large_.size())) std::abort();
    }
    file_ = std::make_shared<kav::UniqueFd>(fd);
  }

  ~FixedBodies() override { ::unlink(path_); }

  Result<void> HandleGetObject(ResponseWriter& w, Request& r) override {
    const int64_t file_length = r.path.ends_with("/1mfile")    ? static_cast<int64_t>(large_.size())
                                : r.path.ends_with("/64mfile") ? kHugeFile
                                                               : 0;
    if (file_length > 0) {
      w.Header().Set("Content-Type", "application/octet-stream");
      w.Header().Set("Content-Length", std::to_string(file_length));
      w.WriteHeader(200);
      kav::FileRangeReader body(kav::FileRange{file_->Get(), 0, file_length, file_});
      auto copied = kav::Copy(w, body);
      if (!copied) return std::unexpected(copied.error());
      return {};
    }
    const std::string& body = r.path.ends_with("/4k")    ? small_
                              : r.path.ends_with("/1m")  ? large_
                              : r.path.ends_with("/64m") ? huge_
                                                         : empty_;
    w.Header().Set("Content-Type", "application/octet-stream");
    w.Header().Set("Content-Length", std::to_string(body.size()));
    w.WriteHeader(200);
    return w.WriteString(body);
  }
  Result<void> HandleHeadObject(ResponseWriter& w, Request&) override { return Empty(w); }
  Result<void> HandlePutObject(ResponseWriter& w, Request&) override { return Empty(w); }
  Result<void> HandleDeleteObject(ResponseWriter& w, Request&) override { return Empty(w); }
  Result<void> HandleCopyObject(ResponseWriter& w, Request&) override { return Empty(w); }
  Result<void> HandleDeleteObjects(ResponseWriter& w, Request&) override { return Empty(w); }
  Result<void> HandleCompleteMultipartUpload(ResponseWriter& w, Request&) override { return Empty(w); }
  Result<void> HandlePassthrough(ResponseWriter& w, Request&) override { return Empty(w); }
  std::string GetRegion() const override { return "bench"; }

 private:
  static Result<void> Empty(ResponseWriter& w) {
    w.WriteHeader(200);
    return {};
  }
  char path_[32] = "/tmp/kav-bench-XXXXXX";
  const std::string small_, large_, huge_, empty_;
  std::shared_ptr<kav::UniqueFd> file_;
};

}  // namespace

int main(int argc, char** argv) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // every thread inherits it; main waits below

  kav::handlers::Server server(std::make_shared<FixedBodies>(), "127.0.0.1", 0, false);
  if (argc == 3) server.SetTLS(argv[1], argv[2]);
  if (auto listened = server.Listen(); !listened) {
    std::fprintf(stderr, "listen: %s\n", listened.error().What().c_str());
    return 1;
  }
  std::printf("%d\n", server.Port());
  std::fflush(stdout);
  std::thread serving([&] { (void)server.Start(); });
  int received = 0;
  sigwait(&signals, &received);
  (void)server.Stop(*kav::WithTimeout(kav::Background(), std::chrono::seconds(5)));
  serving.join();
  return 0;
}
