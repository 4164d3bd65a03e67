// Clients that are slow to read their answers, through the real server: the end of an answer the
// socket cannot take waits on the event loops rather than on a worker, goes on when the client
// reads, and ends with the client, the write time-out, or the server.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/copy.h"
#include "base/readers.h"
#include "base/unique_fd.h"
#include "http/event_loop.h"
#include "http/server_response_writer.h"
#include "http/testing/raw_client.h"
#include "http/testing/slow_client.h"
#include "http/tls_transport.h"
#include "support/thread_wait.h"
#include "support/wait_until.h"

namespace kav::http {
namespace {

using namespace std::chrono_literals;
using kav::testing::WaitUntil;
using testing::Get;
using testing::Pattern;
using testing::kTransports;
using testing::SlowClient;
using testing::Transports;

constexpr auto kBound = 10s;
constexpr size_t kFileSize = 4 << 20;
// A body written from memory that the server keeps whole when the socket cannot take it.
constexpr size_t kBufferedSize = 200 * 1024;
static_assert(kBufferedSize <= ServerResponseWriter::kHoldLimit);

// A stored value as the cache hands it out: a file range whose keep_alive holds the descriptor, so
// that the range outlives the reader (and the handler) that produced it.
class StoredFile {
 public:
  explicit StoredFile(const std::string& content) {
    std::string path = ::testing::TempDir() + "kav-slow-XXXXXX";
    const int fd = ::mkstemp(path.data());
    if (fd < 0) throw std::runtime_error("mkstemp");
    ::unlink(path.c_str());
    if (::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
      throw std::runtime_error("write");
    }
    held_ = std::make_shared<UniqueFd>(fd);
    size_ = static_cast<int64_t>(content.size());
  }
  FileRange Range() const { return FileRange{held_->Get(), 0, size_, held_}; }
  // Answers that still hold the file, besides this object.
  long Holders() const { return held_.use_count() - 1; }

 private:
  std::shared_ptr<UniqueFd> held_;
  int64_t size_ = 0;
};

// The shapes of a cache hit (GET /file: a file range; /chunked: the same without a length;
// /buffered: bytes from memory; /mixed: both, in that order; /past-end: a range longer than its
// file) and GET /health, counting the handlers that have returned.
class SlowClientServer {
 public:
  explicit SlowClientServer(ServerOptions options = {})
      : file_content_(Pattern(kFileSize, 1)),
        buffered_(Pattern(kBufferedSize, 2)),
        file_(file_content_),
        server_([this](ResponseWriter& w, Request& r) { Serve(w, r); }, std::move(options)) {}

  int port() const { return server_.port(); }
  Server& server() { return server_.server(); }
  int Returned() const { return returned_.load(); }
  const StoredFile& file() const { return file_; }
  std::string Body(const std::string& path) const {
    if (path == "/file" || path == "/chunked") return file_content_;
    if (path == "/mixed") return buffered_ + file_content_;
    if (path == "/buffered") return buffered_;
    return "OK";
  }

 private:
  void Serve(ResponseWriter& w, Request& r) {
    if (r.path == "/file") {
      w.Header().Set("Content-Length", std::to_string(kFileSize));
      FileRangeReader body(file_.Range());
      (void)kav::Copy(w, body);
    } else if (r.path == "/chunked") {
      FileRangeReader body(file_.Range());
      (void)kav::Copy(w, body);
    } else if (r.path == "/past-end") {
      // A stored value whose file turns out shorter than its range.
      FileRange range = file_.Range();
      range.length += 1000;
      w.Header().Set("Content-Length", std::to_string(range.length));
      FileRangeReader body(range);
      (void)kav::Copy(w, body);
    } else if (r.path == "/mixed") {
      // Bytes from memory and then a stored value: what waits holds a copy and then a range.
      w.Header().Set("Content-Length", std::to_string(buffered_.size() + kFileSize));
      FileRangeReader body(file_.Range());
      if (w.WriteString(buffered_)) (void)kav::Copy(w, body);
    } else if (r.path == "/buffered") {
      w.Header().Set("Content-Length", std::to_string(buffered_.size()));
      (void)w.WriteString(buffered_);
    } else {
      (void)w.WriteString("OK");
    }
    ++returned_;
  }

  const std::string file_content_;
  const std::string buffered_;
  StoredFile file_;
  std::atomic<int> returned_{0};
  testing::RunningServer server_;  // last: stopped before what its handler uses
};

// Many clients that ask for large answers and never read them: each answer waits on the loops,
// its worker is free again, the worker count stays where it was, and a new client is answered.
// When they go away, every connection and every hold on the stored file ends. TLS as plain TCP:
// the range waits whole, not just its last part.
TEST(ServerSlowClients, ClientsThatDoNotReadHoldNoWorker) {
  for (const Transports& transport : kTransports) {
    SCOPED_TRACE(transport.name);
    SlowClientServer server(transport.Options());
    {
      auto warm = transport.Connect(server.port());  // the server's own threads are all started now
      ASSERT_TRUE(warm->Send(Get("/health")));
      ASSERT_TRUE(warm->Read().has_value());
    }
    const int warm_returned = server.Returned();
    const size_t threads_before = kav::testing::ProcessThreadCount();
    const int n = 4 * static_cast<int>(EventLoops::UsableCores()) + 16;
    std::vector<std::unique_ptr<SlowClient>> clients;
    for (int i = 0; i < n; ++i) {
      clients.push_back(transport.Connect(server.port()));
      ASSERT_TRUE(clients.back()->Send(Get("/file") + Get("/file") + Get("/file") + Get("/file")));
    }
    // Each first answer's handler returns although nothing of it was read; the pipelined ones are
    // not read from the socket while it waits.
    ASSERT_TRUE(WaitUntil([&] { return server.Returned() == warm_returned + n; }, kBound,
                          "every first handler returns without its client reading"));
    EXPECT_EQ(server.file().Holders(), n);
    // Near the core count, not near the client count: on a loaded machine the supervisor may add a
    // worker for each core that looked busy, but never one per parked answer.
    EXPECT_LE(kav::testing::ProcessThreadCount(), threads_before + http::EventLoops::UsableCores());

    auto newcomer = transport.Connect(server.port());
    ASSERT_TRUE(newcomer->Send(Get("/health")));
    std::optional<SlowClient::Answer> health = newcomer->Read();
    ASSERT_TRUE(health.has_value());
    EXPECT_EQ(health->body, "OK");
    newcomer.reset();

    for (auto& client : clients) client->Reset();
    EXPECT_TRUE(WaitUntil([&] { return server.server().OpenConnections() == 0; }, kBound,
                          "every connection ends with its client"));
    EXPECT_EQ(server.file().Holders(), 0);
    EXPECT_EQ(server.Returned(), warm_returned + n + 1);  // no pipelined request was served
  }
}

// An answer that waited on the loops goes on when its client reads and arrives byte-exact,
// followed by the answers to the requests pipelined behind it, in order.
TEST(ServerSlowClients, AParkedAnswerCompletesWhenItsClientReads) {
  struct Case {
    std::string name;
    bool tls;
    std::vector<std::string> paths;  // pipelined; a file range sent again goes from a kept mapping
  };
  const Case cases[] = {
      {"file range, plain", false, {"/file"}},
      {"file range again, plain", false, {"/file", "/file", "/file"}},
      {"buffered body, plain", false, {"/buffered"}},
      {"bytes then a file range, plain", false, {"/mixed", "/file"}},
      {"chunked file range, plain", false, {"/chunked"}},
      {"file range, TLS", true, {"/file"}},
      {"buffered body, TLS", true, {"/buffered"}},
      {"bytes then a file range, TLS", true, {"/mixed", "/buffered"}},
      {"chunked file range, TLS", true, {"/chunked"}},
      {"mixed answers pipelined, TLS", true, {"/file", "/buffered", "/mixed", "/chunked", "/file"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Transports& transport = kTransports[c.tls ? 1 : 0];
    SlowClientServer server(transport.Options());
    auto client = transport.Connect(server.port());
    std::string requests;
    for (const std::string& path : c.paths) requests += Get(path);
    ASSERT_TRUE(client->Send(requests + Get("/health")));
    // (The pipelined request is served at once when the kernel took the whole answer.)
    ASSERT_TRUE(WaitUntil([&] { return server.Returned() >= 1; }, kBound,
                          "the handler returns without its client reading"));
    for (const std::string& path : c.paths) {
      SCOPED_TRACE(path);
      std::optional<SlowClient::Answer> answer = client->Read();
      ASSERT_TRUE(answer.has_value());
      EXPECT_TRUE(answer->head.starts_with("HTTP/1.1 200")) << answer->head;
      EXPECT_TRUE(answer->body == server.Body(path)) << "body of " << answer->body.size() << " bytes differs";
    }
    std::optional<SlowClient::Answer> last = client->Read();
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->body, "OK");
  }
}

// The write time-out of an answer still runs while it waits on the loops: a client that never
// reads is cut when it passes, and the stored file is let go.
TEST(ServerSlowClients, TheWriteTimeoutEndsAParkedAnswer) {
  for (const Transports& transport : kTransports) {
    SCOPED_TRACE(transport.name);
    ServerOptions options;
    options.write_timeout = 300ms;
    SlowClientServer server(transport.Options(options));
    auto client = transport.Connect(server.port());
    ASSERT_TRUE(client->Send(Get("/file")));
    ASSERT_TRUE(WaitUntil([&] { return server.Returned() == 1; }, kBound, "the handler returns"));
    EXPECT_TRUE(WaitUntil([&] { return server.server().OpenConnections() == 0; }, kBound,
                          "the write time-out ends the connection"));
    EXPECT_EQ(server.file().Holders(), 0);
    EXPECT_FALSE(client->Read().has_value()) << "the answer cannot arrive whole";
  }
}

// A range whose file ends early cuts its answer short, whether the socket took it at once or it
// waited: the client cannot mistake it for a whole body, the file is let go, and the server goes
// on answering.
TEST(ServerSlowClients, AFileShorterThanItsRangeCutsTheAnswer) {
  for (const Transports& transport : kTransports) {
    SCOPED_TRACE(transport.name);
    SlowClientServer server(transport.Options());
    auto client = transport.Connect(server.port());
    ASSERT_TRUE(client->Send(Get("/past-end")));
    ASSERT_TRUE(WaitUntil([&] { return server.Returned() == 1; }, kBound, "the handler returns"));
    EXPECT_FALSE(client->Read().has_value()) << "the answer cannot arrive whole";
    EXPECT_TRUE(WaitUntil([&] { return server.server().OpenConnections() == 0; }, kBound,
                          "the connection ends"));
    EXPECT_EQ(server.file().Holders(), 0);
    auto newcomer = transport.Connect(server.port());
    ASSERT_TRUE(newcomer->Send(Get("/health")));
    std::optional<SlowClient::Answer> health = newcomer->Read();
    ASSERT_TRUE(health.has_value());
    EXPECT_EQ(health->body, "OK");
  }
}

// Close cuts an answer that waits on the loops; a graceful Shutdown lets it finish once its client
// reads, and then closes the connection.
TEST(ServerSlowClients, StoppingEndsParkedAnswers) {
  for (const Transports& transport : kTransports) {
    for (const bool graceful : {false, true}) {
      SCOPED_TRACE(transport.name + (graceful ? ", Shutdown" : ", Close"));
      SlowClientServer server(transport.Options());
      auto client = transport.Connect(server.port());
      ASSERT_TRUE(client->Send(Get("/file")));
      ASSERT_TRUE(WaitUntil([&] { return server.Returned() == 1; }, kBound, "the handler returns"));
      if (!graceful) {
        EXPECT_TRUE(server.server().Close().has_value());
        EXPECT_EQ(server.server().OpenConnections(), 0u);
        EXPECT_EQ(server.file().Holders(), 0);
        continue;
      }
      std::optional<Result<void>> stopped;
      std::thread stopping([&] { stopped = server.server().Shutdown(*WithTimeout(Background(), kBound)); });
      std::optional<SlowClient::Answer> answer = client->Read();
      stopping.join();
      ASSERT_TRUE(answer.has_value());
      EXPECT_TRUE(answer->body == server.Body("/file"));
      EXPECT_FALSE(client->Read().has_value()) << "the connection closes after the answer";
      ASSERT_TRUE(stopped.has_value());
      EXPECT_TRUE(stopped->has_value());
      EXPECT_EQ(server.file().Holders(), 0);
    }
  }
}

}  // namespace
}  // namespace kav::http
