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
  Result<void> WriteAll(std::span<const std::span<const char>>) override { return {}; }
  Result<void> WriteFile(int, int64_t, int64_t) override { return {}; }
  void ShutdownGracefully() override {}
  int Fd() const override { return -1; }
  bool IsTls() const override { return false; }

 private:
  std::deque<std::string> pieces_;
};

// After a request with a head near the limit, an idle connection must not keep the buffer that
// head needed: it goes back to its initial size whether or not the next request is already in.
TEST(RequestReader, LargeHeadBufferIsReleasedBetweenRequests) {
  std::string large = "GET /1 HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; i < 15; ++i) large += "X-Big: " + std::string(60 * 1000, 'v') + "\r\n";
  large += "\r\n";
  const std::string next = "GET /2 HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    std::string name;
    std::deque<std::string> pieces;
  };
  const Case cases[] = {
      {"next request pipelined", {large + next}},
      {"next request later", {large, next}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedTransport transport(c.pieces);
    RequestReader reader(transport, 1 << 20);
    ASSERT_TRUE(reader.WaitForRequest().value_or(false));
    auto first = reader.ReadHead();
    ASSERT_TRUE(first) << first.error().What();
    ASSERT_EQ(first->target, "/1");
    ASSERT_GT(reader.BufferCapacity(), 900u * 1000);
    ASSERT_TRUE(reader.BodyDone());

    ASSERT_TRUE(reader.WaitForRequest().value_or(false));
    EXPECT_LE(reader.BufferCapacity(), 16u * 1024);
    auto second = reader.ReadHead();
    ASSERT_TRUE(second) << second.error().What();
    EXPECT_EQ(second->target, "/2");
  }
}

}  // namespace
}  // namespace kav::http
