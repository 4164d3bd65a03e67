// Requests built to hurt the server, at its default limits: each must get a clear reply (or a
// closed connection) and leave the process serving the next client.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "http/testing/raw_client.h"

namespace kav::http {
namespace {

using testing::RawClient;
using testing::RawResponse;
using testing::RunningServer;

// A handler that answers without reading the body, as an unrouted path or /health does.
Handler IgnoreBody(std::atomic<int>& calls) {
  return [&calls](ResponseWriter& w, Request&) {
    ++calls;
    (void)w.WriteString("OK");
  };
}

// The server still serves an ordinary request on a new connection.
void ExpectStillServing(int port) {
  RawClient client(port);
  ASSERT_TRUE(client.Send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(client.ReadResponse().status, 200);
}

// A field of 64 KiB or more is past what the parser library can store; it must be a 431, not an
// exception through the connection's task (which ends the process).
TEST(ServerHostileRequest, HugeFieldsAreRefusedNotFatal) {
  std::atomic<int> calls{0};
  RunningServer server(IgnoreBody(calls));
  const std::string big(70 * 1000, 'c');
  struct Case {
    std::string name;
    std::string head;
  };
  const Case cases[] = {
      {"value just past the field limit", "X-A: " + std::string(65534, 'v') + "\r\n"},
      {"large cookie", "Cookie: " + big + "\r\n"},
      {"large name", big + ": v\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server.port());
    ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: x\r\n" + c.head + "\r\n"));
    RawResponse r = client.ReadResponse();
    EXPECT_EQ(r.status, 431);
    EXPECT_EQ(r.headers.Get("Connection"), "close");
    EXPECT_TRUE(client.WaitClosed());
  }
  EXPECT_EQ(calls.load(), 0);
  ExpectStillServing(server.port());
}

// A trailer field past the library's limit met while the server drains a body the handler left
// unread: the reply still goes out and the connection closes.
TEST(ServerHostileRequest, HugeTrailerInAnUnreadBodyIsNotFatal) {
  std::atomic<int> calls{0};
  RunningServer server(IgnoreBody(calls));
  RawClient client(server.port());
  ASSERT_TRUE(client.Send("POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                          "5\r\nhello\r\n0\r\nX-T: " +
                          std::string(70 * 1000, 't') + "\r\n\r\n"));
  RawResponse r = client.ReadResponse();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.Get("Connection"), "close");
  EXPECT_TRUE(client.WaitClosed());
  ExpectStillServing(server.port());
}

// A body that cannot be drained (more declared than the drain bound, or bytes that never come)
// must not hold back the reply: it goes out at once and the connection closes.
TEST(ServerHostileRequest, ReplyIsNotHeldByAnUndrainableBody) {
  std::atomic<int> calls{0};
  RunningServer server(IgnoreBody(calls));
  struct Case {
    std::string name;
    std::string request;
  };
  const Case cases[] = {
      {"declared far more than sent", "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\nhello"},
      {"declared a little, sent nothing", "GET /health HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n"},
      {"endless chunk", "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffff\r\nab"},
      {"bare line feed chunk framing",
       "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\nhello\n0\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Far below every server deadline: the reply must not wait for one.
    RawClient client(server.port(), std::chrono::seconds(5));
    ASSERT_TRUE(client.Send(c.request));
    RawResponse r = client.ReadResponse();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "OK");
    EXPECT_EQ(r.headers.Get("Connection"), "close");
  }
}

// A small unread body that the client does send is still drained and the connection kept.
TEST(ServerHostileRequest, SentUnreadBodyIsStillDrained) {
  std::atomic<int> calls{0};
  RunningServer server(IgnoreBody(calls));
  RawClient client(server.port(), std::chrono::seconds(5));
  ASSERT_TRUE(client.Send("PUT /x HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n"));
  ASSERT_TRUE(client.Send(std::string(100000, 'b')));
  RawResponse r = client.ReadResponse();
  EXPECT_FALSE(r.headers.Has("Connection"));
  ASSERT_TRUE(client.Send("GET /y HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(client.ReadResponse().status, 200);
}

// Heads the server must refuse with the right status, the handler never called.
TEST(ServerHostileRequest, MalformedHeadsGetTheRightStatus) {
  std::atomic<int> calls{0};
  RunningServer server(IgnoreBody(calls));
  std::string many_fields;
  for (int i = 0; i < 20000; ++i) many_fields += "X:\r\n";
  struct Case {
    std::string name;
    std::string request;
    int want_status;
  };
  const Case cases[] = {
      {"length of 2^63", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 9223372036854775808\r\n\r\n", 400},
      {"length of 2^64-1", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 18446744073709551615\r\n\r\n", 400},
      {"gzip then chunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501},
      {"chunked twice in a list", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n",
       501},
      {"target of 1 MiB", "GET /" + std::string(1 << 20, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", 414},
      {"bare line feeds", "GET / HTTP/1.1\nHost: x\n\n", 400},
      {"space in the target", "GET /a b HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"too many fields", "GET / HTTP/1.1\r\nHost: x\r\n" + many_fields + "\r\n", 431},
      {"version 3.0", "GET / HTTP/3.0\r\nHost: x\r\n\r\n", 505},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server.port(), std::chrono::seconds(5));
    ASSERT_TRUE(client.Send(c.request));
    RawResponse r = client.ReadResponse();
    EXPECT_EQ(r.status, c.want_status) << r.raw_head;
    EXPECT_EQ(r.headers.Get("Connection"), "close");
  }
  EXPECT_EQ(calls.load(), 0);
  ExpectStillServing(server.port());
}

// The largest length that fits is still a length, not a refusal.
TEST(ServerHostileRequest, LargestValidLengthIsAccepted) {
  std::atomic<int64_t> seen{0};
  RunningServer server([&](ResponseWriter& w, Request& r) {
    seen = r.content_length;
    (void)w.WriteString("OK");
  });
  RawClient client(server.port(), std::chrono::seconds(5));
  ASSERT_TRUE(client.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 9223372036854775807\r\n\r\nab"));
  EXPECT_EQ(client.ReadResponse().status, 200);
  EXPECT_EQ(seen.load(), INT64_MAX);
}

}  // namespace
}  // namespace kav::http
