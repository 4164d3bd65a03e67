// The request reader on its own, over a scripted byte stream: what it keeps between requests.
#include "http/request_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>

namespace kav::http {
namespace {

// Hands out the scripted pieces one read at a time, then EOF.
class ScriptedTransport final : public Transport {
 public:
  explicit ScriptedTransport(std::deque<std::string> pieces) : pieces_(std::move(pieces)) {}

  Result<size_t> ReadSome(std::span<char> buffer) override {
    if (pieces_.empty()) return size_t{0};
    std::string& next = pieces_.front();
    size_t n = std::min(buffer.size(), next.size());
    std::memcpy(buffer.data(), next.data(), n);
    next.erase(0, n);
    if (next.empty()) pieces_.pop_front();
    return n;
  }
  Result<std::optional<size_t>> TryReadSome(std::span<char> buffer) override {
    KAV_ASSIGN_OR_RETURN(size_t n, ReadSome(buffer));
    return std::optional<size_t>(n);
  }
  Result<void> WriteAll(std::span<const std::span<const char>>) override { return {}; }
  void ShutdownGracefully() override {}
  int Fd() const override { return -1; }
  bool IsTls() const override { return false; }

 private:
  std::deque<std::string> pieces_;
};

// After a request with a head near the limit, an idle connection must not keep the buffer that
// head needed: only the bytes of the next request stay when it is already in, and nothing when
// it is not.
TEST(RequestReader, LargeHeadBufferIsReleasedBetweenRequests) {
  std::string large = "GET /1 HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; i < 15; ++i) large += "X-Big: " + std::string(60 * 1000, 'v') + "\r\n";
  large += "\r\n";
  const std::string next = "GET /2 HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    std::string name;
    std::deque<std::string> pieces;
    size_t want_capacity_at_most;
  };
  const Case cases[] = {
      {"next request pipelined", {large + next}, next.size()},
      {"next request later", {large, next}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedTransport transport(c.pieces);
    RequestReader reader(transport, 1 << 20);
    auto first = reader.ReadHead();
    ASSERT_TRUE(first) << first.error().What();
    ASSERT_EQ(first->target, "/1");
    ASSERT_GT(reader.BufferCapacity(), 900u * 1000);
    ASSERT_TRUE(reader.BodyDone());

    reader.ReleaseBetweenRequests();
    EXPECT_LE(reader.BufferCapacity(), c.want_capacity_at_most);
    auto second = reader.ReadHead();
    ASSERT_TRUE(second) << second.error().What();
    EXPECT_EQ(second->target, "/2");
  }
}

}  // namespace
}  // namespace kav::http
