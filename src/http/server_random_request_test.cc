// Seeded random requests against the real server at its default limits, for a bounded time:
// malformed request lines, fields of every size, lengths and codings that lie, chunk framing and
// trailers gone wrong, bytes flipped, cut or repeated. Whatever arrives, every connection must end
// once the client stops sending, and the process must go on serving.
//
// KAV_RANDOM_SEED picks another seed (the one used is printed on failure); KAV_RANDOM_SECONDS
// another duration.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "http/testing/raw_client.h"

namespace kav::http {
namespace {

using testing::RawClient;
using testing::RunningServer;

uint64_t EnvNumber(const char* name, uint64_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : fallback;
}

class RequestGenerator {
 public:
  explicit RequestGenerator(uint64_t seed) : rng_(seed) {}

  // One to three requests as they would go on the wire, possibly mangled afterwards.
  std::string Next() {
    std::string wire;
    const int count = Pick(4) == 0 ? 1 + static_cast<int>(Pick(3)) : 1;
    for (int i = 0; i < count; ++i) wire += Request();
    return Mangle(std::move(wire));
  }

 private:
  uint64_t Pick(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng_); }
  bool OneIn(uint64_t n) { return Pick(n) == 0; }

  // Sizes that sit around the limits that matter: the parser's 64 KiB field, the 1 MiB head.
  size_t Size() {
    static const size_t kEdges[] = {0, 1, 7, 100, 4096, 65533, 65534, 65536, 70000, 300000, (1 << 20) + 10};
    return OneIn(3) ? kEdges[Pick(std::size(kEdges))] : Pick(200);
  }

  std::string Bytes(size_t n) {
    static const char kAlphabet[] = "abcXYZ019 -_/%:;,=\t\r\n\"\x01\x7f\xff";
    std::string out(n, 'a');
    if (OneIn(2)) return out;
    for (char& c : out) c = kAlphabet[Pick(sizeof kAlphabet - 1)];
    return out;
  }

  std::string Eol() { return OneIn(10) ? "\n" : OneIn(20) ? "\r" : "\r\n"; }

  std::string Request() {
    static const char* const kMethods[] = {"GET", "PUT", "POST", "HEAD", "DELETE", "OPTIONS", "G ET", "", "get"};
    static const char* const kVersions[] = {"HTTP/1.1", "HTTP/1.0", "HTTP/2.0", "HTTP/1.1 ", "HTTP/x", "", "http/1.1"};
    std::string wire = kMethods[Pick(std::size(kMethods))];
    wire += " /";
    wire += OneIn(5) ? Bytes(Size()) : std::string("bucket/key");
    wire += " ";
    wire += kVersions[Pick(std::size(kVersions))];
    wire += Eol();
    if (!OneIn(8)) wire += "Host: x" + Eol();

    enum Framing { kNone, kLength, kChunked } framing = static_cast<Framing>(Pick(3));
    std::string body;
    if (framing == kLength) {
      body = Bytes(Size());
      static const char* const kLies[] = {"", "0", "-1", "+5", "1e3", "18446744073709551615",
                                          "9223372036854775808", "1000000", "5, 6", "100"};
      std::string length = OneIn(3) ? kLies[Pick(std::size(kLies))] : std::to_string(body.size());
      wire += "Content-Length: " + length + Eol();
    } else if (framing == kChunked) {
      static const char* const kCodings[] = {"chunked", "gzip, chunked", "chunked, gzip", "Chunked", "chunked, chunked"};
      wire += std::string("Transfer-Encoding: ") + (OneIn(3) ? kCodings[Pick(std::size(kCodings))] : "chunked") + Eol();
      body = Chunks();
    }
    if (OneIn(6)) wire += "Expect: 100-continue" + Eol();
    const size_t fields = OneIn(20) ? 600 : Pick(6);
    for (size_t i = 0; i < fields; ++i) {
      wire += (OneIn(10) ? Bytes(Size()) : "X-F" + std::to_string(i)) + ":" + (OneIn(4) ? Bytes(Size()) : " v") + Eol();
    }
    wire += Eol();
    return wire + body;
  }

  std::string Chunks() {
    std::string body;
    const size_t chunks = Pick(4);
    for (size_t i = 0; i < chunks; ++i) {
      std::string data = Bytes(Size() % 70000);
      std::string size = OneIn(8) ? (OneIn(2) ? "ffffffffffffffff" : Bytes(Pick(20))) : fmt::format("{:x}", data.size());
      if (OneIn(8)) size += ";" + Bytes(Size());
      body += size + Eol() + data + Eol();
    }
    if (OneIn(5)) return body;  // never ends
    body += "0" + Eol();
    if (OneIn(3)) body += "X-Trailer: " + Bytes(Size()) + Eol();
    return body + Eol();
  }

  std::string Mangle(std::string wire) {
    if (wire.empty() || !OneIn(3)) return wire;
    switch (Pick(4)) {
      case 0:
        for (int i = 0; i < 1 + static_cast<int>(Pick(5)); ++i) wire[Pick(wire.size())] = static_cast<char>(Pick(256));
        break;
      case 1:
        wire.resize(Pick(wire.size()));
        break;
      case 2:
        wire.insert(Pick(wire.size()), Bytes(Size()));
        break;
      default:
        wire += wire.substr(0, Pick(wire.size()));
        break;
    }
    return wire;
  }

  std::mt19937_64 rng_;
};

// Sends `wire`, says it has nothing more, and reads until the server closes. False when the
// server neither closed nor answered within `limit`.
bool Exchange(int port, const std::string& wire, std::chrono::milliseconds limit) {
  RawClient client(port, limit);
  (void)client.Send(wire);  // the server may refuse and close before taking it all
  ::shutdown(client.fd(), SHUT_WR);
  char sink[64 * 1024];
  for (;;) {
    ssize_t n = ::recv(client.fd(), sink, sizeof sink, 0);
    if (n > 0) continue;
    return n == 0 || errno != EAGAIN;
  }
}

TEST(ServerRandomRequest, ProcessSurvivesAndEveryConnectionEnds) {
  const uint64_t seed = EnvNumber("KAV_RANDOM_SEED", 20261214);
  const auto duration = std::chrono::seconds(EnvNumber("KAV_RANDOM_SECONDS", 3));
  SCOPED_TRACE(fmt::format("KAV_RANDOM_SEED={}", seed));

  // Handlers of every kind: ones that read the body whole, a part of it, or not at all.
  RunningServer server([](ResponseWriter& w, Request& r) {
    char buf[8192];
    const size_t reads = r.raw_path.size() % 3 == 0 ? SIZE_MAX : r.raw_path.size() % 3;
    for (size_t i = 0; i < reads; ++i) {
      auto n = r.body->Read(buf);
      if (!n || *n == 0) break;
    }
    (void)w.WriteString("done");
  });

  constexpr int kClients = 4;
  std::atomic<int> requests{0};
  std::atomic<int> hung{0};
  const auto until = std::chrono::steady_clock::now() + duration;
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      RequestGenerator generator(seed + static_cast<uint64_t>(c));
      while (std::chrono::steady_clock::now() < until) {
        if (!Exchange(server.port(), generator.Next(), std::chrono::seconds(10))) ++hung;
        ++requests;
      }
    });
  }
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(hung.load(), 0) << "connections that did not end after the client stopped sending";
  EXPECT_GT(requests.load(), 0);

  RawClient client(server.port());
  ASSERT_TRUE(client.Send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(client.ReadResponse().status, 200);
}

}  // namespace
}  // namespace kav::http
