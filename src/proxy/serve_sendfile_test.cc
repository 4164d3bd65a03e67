// A cached object whose value lies in a file reaches a plain-TCP client from the kernel: the
// gateway's front end, the service, the embedded cache node on a temporary directory, and a client
// on a real socket. The copy counters prove that no byte passed through a user-space buffer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "base/copy.h"
#include "cache/keys.h"
#include "proxy/testing/fake_forwarder.h"
#include "proxy/testing/serving_gateway.h"
#include "proxy/testing/temp_cache.h"

namespace kav::proxy {
namespace {

// One request on a fresh connection; the whole answer as received.
std::string Exchange(int port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  EXPECT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  std::string answer;
  std::vector<char> buf(1 << 20);
  for (;;) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    answer.append(buf.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  return answer;
}

TEST(ServeSendfileTest, A64MiBCachedObjectGoesFromTheFileToThePlainSocket) {
  constexpr int64_t kSize = 64 << 20;
  std::string content(static_cast<size_t>(kSize), '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131 + i / 4099) & 0xff);
  auto temp = testing::TempCache::Open();
  ASSERT_TRUE(temp) << temp.error().What();
  const cache::Cache& cache = (*temp)->cache();
  ASSERT_TRUE((*temp)->StoreObject("cached", "big", content));
  cache::CachedObjectMeta meta;
  meta.bucket = "cached";
  meta.key = "big";
  meta.etag = "\"big\"";
  meta.content_length = kSize;
  meta.status_code = 200;
  const int64_t meta_size = static_cast<int64_t>(meta.Encode()->size());
  testing::ServingGateway server(std::make_unique<testing::FakeForwarder>(), cache);
  ASSERT_TRUE(server.Start());

  struct Case {
    std::string range;
    int64_t start, length;
    std::string status_line;
  };
  const Case cases[] = {
      {"", 0, kSize, "HTTP/1.1 200"},
      {"bytes=1000000-", 1000000, kSize - 1000000, "HTTP/1.1 206"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    const CopyStats before = ProcessCopyStats();
    const std::string answer =
        Exchange(server.Port(), "GET /cached/big HTTP/1.1\r\nHost: gateway\r\nConnection: close\r\n" +
                                    (c.range.empty() ? std::string() : "Range: " + c.range + "\r\n") + "\r\n");
    const CopyStats moved = ProcessCopyStats() - before;
    const size_t head_end = answer.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos);
    const std::string head = answer.substr(0, head_end);
    EXPECT_TRUE(head.starts_with(c.status_line)) << answer.substr(0, 600);
    EXPECT_NE(head.find("X-Cache: HIT"), std::string::npos) << head;
    const std::string_view body = std::string_view(answer).substr(head_end + 4);
    ASSERT_EQ(body.size(), static_cast<size_t>(c.length));
    EXPECT_TRUE(body == std::string_view(content).substr(static_cast<size_t>(c.start))) << "bytes differ";
    // Only the metadata entry passes through user space; every body byte is a file send.
    EXPECT_LE(moved.buffered_bytes, meta_size);
    EXPECT_EQ(moved.file_bytes, c.length);
  }
}

}  // namespace
}  // namespace kav::proxy
