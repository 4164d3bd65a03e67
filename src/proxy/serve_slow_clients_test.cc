// Cache hits for clients that do not read them: the gateway's front end, the service and the
// embedded cache node on a temporary directory. Each answer's stored file range waits on the
// server's event loops rather than on a worker, so the thread count stays where it was and a new
// client is answered; the answers arrive whole once their clients read.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/copy.h"
#include "base/unique_fd.h"
#include "http/event_loop.h"
#include "proxy/testing/fake_forwarder.h"
#include "proxy/testing/serving_gateway.h"
#include "proxy/testing/temp_cache.h"
#include "support/thread_wait.h"
#include "support/wait_until.h"

namespace kav::proxy {
namespace {

using kav::testing::WaitUntil;

// A connection with a small receive window that reads only when told to (bounded by a time-out).
UniqueFd Connect(int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int window = 4096;
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
  timeval timeout{10, 0};
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  return fd;
}

// What the connection delivers until `enough` holds of it (or it ends or times out).
std::string Receive(int fd, const std::function<bool(const std::string&)>& enough) {
  std::string got;
  std::vector<char> buf(1 << 20);
  while (!enough(got)) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    got.append(buf.data(), static_cast<size_t>(n));
  }
  return got;
}

TEST(ServeSlowClientsTest, CacheHitsForClientsThatDoNotReadHoldNoWorker) {
  constexpr int64_t kSize = 4 << 20;
  std::string content(static_cast<size_t>(kSize), '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131 + i / 4099) & 0xff);
  auto temp = testing::TempCache::Open();
  ASSERT_TRUE(temp) << temp.error().What();
  const cache::Cache& cache = (*temp)->cache();
  ASSERT_TRUE((*temp)->StoreObject("cached", "big", content));
  testing::ServingGateway server(std::make_unique<testing::FakeForwarder>(), cache);
  ASSERT_TRUE(server.Start());
  const std::string get = "GET /cached/big HTTP/1.1\r\nHost: gateway\r\n\r\n";
  {
    UniqueFd warm = Connect(server.Port());  // the server's own threads are all started now
    const std::string health = "GET /health HTTP/1.1\r\nHost: gateway\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::send(warm.Get(), health.data(), health.size(), 0), static_cast<ssize_t>(health.size()));
    EXPECT_NE(Receive(warm.Get(), [](const std::string&) { return false; }).find("200 OK"), std::string::npos);
  }
  const size_t threads_before = kav::testing::ProcessThreadCount();
  const CopyStats before = ProcessCopyStats();

  const int n = 4 * static_cast<int>(http::EventLoops::UsableCores()) + 16;
  std::vector<UniqueFd> clients;
  for (int i = 0; i < n; ++i) {
    clients.push_back(Connect(server.Port()));
    const std::string pipelined = get + get;
    ASSERT_EQ(::send(clients.back().Get(), pipelined.data(), pipelined.size(), 0),
              static_cast<ssize_t>(pipelined.size()));
  }
  // A file send counts once its call returns: every first answer's handler is done although no
  // client read, and the second requests wait unread behind them.
  ASSERT_TRUE(WaitUntil([&] { return (ProcessCopyStats() - before).file_sends == n; }, std::chrono::seconds(20),
                        "every first handler returns without its client reading"));
  // Near the core count, not near the client count: on a loaded machine the supervisor may add a
  // worker for each core that looked busy, but never one per parked answer.
  EXPECT_LE(kav::testing::ProcessThreadCount(), threads_before + http::EventLoops::UsableCores());

  // Both answers of one client arrive whole once it reads.
  // Two heads, each with a body of kSize behind it.
  const std::string answers = Receive(clients.front().Get(), [&](const std::string& got) {
    const size_t first = got.find("\r\n\r\n");
    if (first == std::string::npos || got.size() < first + 4 + kSize) return false;
    const size_t second = got.find("\r\n\r\n", first + 4 + kSize);
    return second != std::string::npos && got.size() >= second + 4 + kSize;
  });
  const size_t first_head = answers.find("\r\n\r\n");
  ASSERT_NE(first_head, std::string::npos);
  const size_t second_head = answers.find("\r\n\r\n", first_head + 4 + kSize);
  ASSERT_NE(second_head, std::string::npos);
  const std::string_view first = std::string_view(answers).substr(first_head + 4, kSize);
  EXPECT_TRUE(first == content) << "first body differs";
  EXPECT_TRUE(std::string_view(answers).substr(second_head + 4) == content) << "second body differs";

  clients.clear();
}

}  // namespace
}  // namespace kav::proxy
