// Requests as the handler sees them: fields, bodies, 100-continue, malformed input.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/readers.h"
#include "base/sync.h"
#include "http/testing/raw_client.h"
#include "support/thread_wait.h"

namespace kav::http {
namespace {

using testing::RawClient;
using testing::RawResponse;
using testing::RunningServer;

// Records what the handler saw, safely across the connection task.
struct Recorder {
  std::mutex mu;
  Request seen;
  std::string body;
  std::string body_error;

  Handler Echo() {
    return [this](ResponseWriter& w, Request& r) {
      auto body_text = kav::ReadAll(*r.body, 64 << 20);
      std::lock_guard lock(mu);
      seen.method = r.method;
      seen.raw_path = r.raw_path;
      seen.path = r.path;
      seen.raw_query = r.raw_query;
      seen.host = r.host;
      seen.remote_addr = r.remote_addr;
      seen.content_length = r.content_length;
      seen.headers = r.headers;
      body = body_text.value_or("");
      body_error = body_text ? "" : body_text.error().What();
      (void)w.WriteString("ok");
    };
  }
};

TEST(ServerRequest, FieldsAsOnTheWire) {
  Recorder rec;
  RunningServer server(rec.Echo());
  RawClient client(server.port());
  ASSERT_TRUE(client.Send(
      "PUT /bucket/a%20b//c%2Fd+e?x=1&y=a%2Bb HTTP/1.1\r\nHost: example.com:8080\r\n"
      "x-amz-meta-One: 1\r\nX-Amz-Meta-One: 2\r\nContent-Length: 4\r\n\r\nbody"));
  RawResponse r = client.ReadResponse();
  EXPECT_EQ(r.status, 200);
  std::lock_guard lock(rec.mu);
  EXPECT_EQ(rec.seen.method, "PUT");
  EXPECT_EQ(rec.seen.raw_path, "/bucket/a%20b//c%2Fd+e");
  EXPECT_EQ(rec.seen.path, "/bucket/a b//c/d+e");
  EXPECT_EQ(rec.seen.raw_query, "x=1&y=a%2Bb");
  http::QueryValues query = rec.seen.Query();
  EXPECT_EQ(query.Get("y"), "a+b");
  EXPECT_EQ(rec.seen.host, "example.com:8080");
  EXPECT_TRUE(rec.seen.remote_addr.starts_with("127.0.0.1:"));
  EXPECT_EQ(rec.seen.content_length, 4);
  EXPECT_EQ(rec.seen.headers.Values("X-AMZ-META-ONE").size(), 2u);
  EXPECT_EQ(rec.body, "body");
}

TEST(ServerRequest, BodiesOfEveryFraming) {
  Recorder rec;
  RunningServer server(rec.Echo());
  std::string big(300000, 'z');
  struct Case {
    std::string name;
    std::string request;
    std::string want_body;
    int64_t want_length;
  };
  const Case cases[] = {
      {"no body", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "", 0},
      {"content length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(big.size()) +
                             "\r\n\r\n" + big,
       big, static_cast<int64_t>(big.size())},
      {"chunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"
                  "1;ext=1\r\n \r\n5\r\nworld\r\n0\r\nTrailer: t\r\n\r\n",
       "hello world", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server.port());
    ASSERT_TRUE(client.Send(c.request));
    EXPECT_EQ(client.ReadResponse().status, 200);
    std::lock_guard lock(rec.mu);
    EXPECT_EQ(rec.body, c.want_body);
    EXPECT_EQ(rec.seen.content_length, c.want_length);
    EXPECT_EQ(rec.body_error, "");
  }
}

TEST(ServerRequest, KeepAliveAndPipelining) {
  Recorder rec;
  RunningServer server(rec.Echo());
  RawClient client(server.port());
  // Two requests in one write: the second waits in the buffer while the first is served.
  ASSERT_TRUE(client.Send("POST /1 HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
                          "GET /2 HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(client.ReadResponse().status, 200);
  EXPECT_EQ(client.ReadResponse().status, 200);
  {
    std::lock_guard lock(rec.mu);
    EXPECT_EQ(rec.seen.path, "/2");
  }
  ASSERT_TRUE(client.Send("GET /3 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  RawResponse last = client.ReadResponse();
  EXPECT_EQ(last.headers.Get("Connection"), "close");
  EXPECT_TRUE(client.WaitClosed());
}

// However the requests of one connection arrive, each is answered, in order: more of them at
// once than one read of the socket takes, or behind a body whose reads fill the buffer to the brim
// (the rest waits in the socket, and no new readiness will say so).
TEST(ServerRequest, PipelinedBurstsAreAnsweredInOrder) {
  RunningServer server([](ResponseWriter& w, Request& r) {
    auto body = kav::ReadAll(*r.body, 1 << 20);
    (void)w.WriteString(r.path + " " + std::to_string(body ? body->size() : 0));
  });
  auto get = [](int i) {
    std::string path = "/" + std::to_string(i);
    path.resize(48, '-');
    return std::pair{"GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n", path + " 0"};
  };
  struct Case {
    std::string name;
    std::string burst;
    std::vector<std::string> want;
  };
  std::vector<Case> cases(2);
  cases[0].name = "400 requests in one write";
  for (int i = 0; i < 400; ++i) {
    auto [request, answer] = get(i);
    cases[0].burst += request;
    cases[0].want.push_back(answer);
  }
  cases[1].name = "requests behind a large body";
  cases[1].burst = "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 200000\r\n\r\n" + std::string(200000, 'b');
  cases[1].want.push_back("/up 200000");
  for (int i = 0; i < 3; ++i) {
    auto [request, answer] = get(i);
    cases[1].burst += request;
    cases[1].want.push_back(answer);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server.port());
    ASSERT_TRUE(client.Send(c.burst));
    for (const std::string& want : c.want) ASSERT_EQ(client.ReadResponse().body, want);
  }
}

// Bytes that arrive while the connection's step runs wake nobody else (the step owns the
// connection), yet they are never lost: a request sent while the one before is being answered, and
// one sent after a handler waited for its body, are answered too.
TEST(ServerRequest, RequestsThatArriveWhileTheConnectionIsBusyAreAnswered) {
  Event entered, release, reading;
  std::atomic<pid_t> reader{0};
  RunningServer server([&](ResponseWriter& w, Request& r) {
    if (r.path == "/wait") {
      entered.Set();
      EXPECT_TRUE(release.WaitFor(std::chrono::seconds(10)));
    }
    if (r.path == "/half") {
      reader = kav::testing::CurrentThreadId();
      reading.Set();
    }
    auto body = kav::ReadAll(*r.body, 1 << 20);
    (void)w.WriteString(r.path + " " + (body ? *body : body.error().What()));
  });
  RawClient client(server.port());
  ASSERT_TRUE(client.Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(entered.WaitFor(std::chrono::seconds(10)));
  ASSERT_TRUE(client.Send("GET /next HTTP/1.1\r\nHost: x\r\n\r\n"));
  release.Set();
  EXPECT_EQ(client.ReadResponse().body, "/wait ");
  EXPECT_EQ(client.ReadResponse().body, "/next ");

  // The handler waits for the rest of its body in the middle; the next request comes later alone.
  ASSERT_TRUE(client.Send("POST /half HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n01234"));
  ASSERT_TRUE(reading.WaitFor(std::chrono::seconds(10)));
  ASSERT_TRUE(kav::testing::WaitUntilBlocked(reader.load()));
  ASSERT_TRUE(client.Send("56789"));
  EXPECT_EQ(client.ReadResponse().body, "/half 0123456789");
  ASSERT_TRUE(client.Send("GET /after HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(client.ReadResponse().body, "/after ");

  // The end of the stream right behind a request: the connection ends (the request answered, or
  // not when its client already counted as gone).
  ASSERT_TRUE(client.Send("GET /last HTTP/1.1\r\nHost: x\r\n\r\n"));
  ::shutdown(client.fd(), SHUT_WR);
  const RawResponse last = client.ReadResponse();
  EXPECT_TRUE(last.status == 0 || last.body.starts_with("/last ")) << last.status_line << " " << last.body;
  EXPECT_TRUE(client.WaitClosed());
}

TEST(ServerRequest, MalformedRequestsGetAPlainReplyAndAClose) {
  std::atomic<int> calls{0};
  ServerOptions options;
  options.max_header_bytes = 8192;
  RunningServer server([&](ResponseWriter&, Request&) { ++calls; }, options);
  struct Case {
    std::string name;
    std::string request;
    std::string want_status_line;
    std::string want_body;
  };
  const Case cases[] = {
      {"no Host", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request",
       "400 Bad Request: missing required Host header"},
      {"two Hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400 Bad Request",
       "400 Bad Request: too many Host headers"},
      {"bad escape in path", "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request",
       "400 Bad Request: invalid URL escape \"%zz\""},
      {"not a request line", "HELLO\r\n\r\n", "HTTP/1.1 400 Bad Request", "400 Bad Request"},
      {"head too large", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(9000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large", "431 Request Header Fields Too Large"},
      {"unknown expectation", "PUT / HTTP/1.1\r\nHost: x\r\nExpect: magic\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 417 Expectation Failed", "417 Expectation Failed"},
      {"HTTP/2 on the wire", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported",
       "505 HTTP Version Not Supported: unsupported protocol version"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server.port());
    ASSERT_TRUE(client.Send(c.request));
    RawResponse r = client.ReadResponse();
    EXPECT_EQ(r.status_line, c.want_status_line);
    EXPECT_EQ(r.headers.Get("Connection"), "close");
    EXPECT_EQ(client.DrainUntilClosed() + r.body.size(), c.want_body.size());
  }
  EXPECT_EQ(calls.load(), 0);
}

// Framings on which two parsers could disagree about where a request ends: each is refused with
// the connection closed, so bytes after it can never be taken for a request of their own.
TEST(ServerRequest, AmbiguousFramingIsRefused) {
  std::atomic<int> calls{0};
  RunningServer server([&](ResponseWriter& w, Request&) {
    ++calls;
    (void)w.WriteString("served");
  });
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    std::string name;
    std::string head;  // the fields after the request line
    int want_status;
  };
  const Case cases[] = {
      {"length then chunked", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", 501},
      {"chunked then length", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", 400},
      {"two different lengths", "Content-Length: 5\r\nContent-Length: 6\r\n", 400},
      {"length list that disagrees", "Content-Length: 5, 6\r\n", 400},
      {"coding other than chunked", "Transfer-Encoding: gzip\r\n", 501},
      {"chunked not last", "Transfer-Encoding: chunked, gzip\r\n", 501},
      {"chunked twice", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", 501},
      {"folded coding", "Transfer-Encoding: gzip\r\n chunked\r\n", 501},
      {"space before colon", "Transfer-Encoding : chunked\r\n", 400},
      {"signed length", "Content-Length: +5\r\n", 400},
      {"bare line feed", "Content-Length: 5\nTransfer-Encoding: chunked\r\n", 400},
      {"folded length", "Content-Length: 5\r\n 6\r\n", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server.port());
    ASSERT_TRUE(client.Send("POST /a HTTP/1.1\r\nHost: x\r\n" + c.head + "\r\n0\r\n\r\n" + smuggled));
    RawResponse r = client.ReadResponse();
    EXPECT_EQ(r.status, c.want_status) << r.raw_head;
    EXPECT_EQ(r.headers.Get("Connection"), "close");
    client.DrainUntilClosed();
  }
  EXPECT_EQ(calls.load(), 0);
}

// A chunk header or trailer section that never ends must not grow the connection's buffer without
// bound: past the head limit the handler's body read fails.
TEST(ServerRequest, EndlessChunkFramingFailsTheBodyRead) {
  ServerOptions options;
  options.max_header_bytes = 4096;
  Recorder rec;
  RunningServer server(rec.Echo(), options);
  const std::string filler(64 * 1024, 'a');
  struct Case {
    std::string name;
    std::string body;
  };
  const Case cases[] = {
      {"chunk extension", "5;" + filler},
      {"trailer section", "5\r\nhello\r\n0\r\nX-Trailer: " + filler},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server.port());
    ASSERT_TRUE(client.Send("PUT /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + c.body));
    RawResponse r = client.ReadResponse();  // comes only once the handler's read has ended
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers.Get("Connection"), "close");
    std::lock_guard lock(rec.mu);
    EXPECT_NE(rec.body_error.find("chunk header or trailer too large"), std::string::npos) << rec.body_error;
  }
}

TEST(ServerRequest, Http10WithoutHostIsServed) {
  Recorder rec;
  RunningServer server(rec.Echo());
  RawClient client(server.port());
  ASSERT_TRUE(client.Send("GET /old HTTP/1.0\r\n\r\n"));
  RawResponse r = client.ReadResponse();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ok");
}

TEST(ServerRequest, ContinueIsSentWhenTheHandlerFirstReads) {
  Event handler_started;
  Event may_read;
  Recorder rec;
  Handler echo = rec.Echo();
  RunningServer server([&](ResponseWriter& w, Request& r) {
    handler_started.Set();
    may_read.Wait();
    echo(w, r);
  });
  RawClient client(server.port());
  ASSERT_TRUE(client.Send("PUT /k HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  ASSERT_TRUE(handler_started.WaitFor(std::chrono::seconds(10)));
  // Nothing may arrive before the handler reads: the 100 is not sent eagerly.
  client.SetTimeout(std::chrono::milliseconds(100));
  EXPECT_THROW(client.ReadResponse(), std::runtime_error);
  client.SetTimeout(std::chrono::seconds(10));
  may_read.Set();
  RawResponse interim = client.ReadResponse();
  EXPECT_EQ(interim.status_line, "HTTP/1.1 100 Continue");
  ASSERT_TRUE(client.Send("hello"));
  RawResponse final_reply = client.ReadResponse();
  EXPECT_EQ(final_reply.status, 200);
  std::lock_guard lock(rec.mu);
  EXPECT_EQ(rec.body, "hello");
}

// An empty body is complete before anyone reads it, yet a client that asked for 100 Continue still
// gets it, ahead of the answer, and the connection stays usable (some clients misread the next
// answer on the connection otherwise).
TEST(ServerRequest, AnEmptyBodyThatExpectsContinueGetsItAheadOfTheAnswer) {
  RunningServer server([](ResponseWriter& w, Request&) { (void)w.WriteString("done"); });
  RawClient client(server.port());
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(client.Send("PUT /k HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nExpect: 100-continue\r\n\r\n"));
    EXPECT_EQ(client.ReadResponse().status_line, "HTTP/1.1 100 Continue");
    RawResponse answer = client.ReadResponse();
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "done");
    EXPECT_FALSE(answer.headers.Has("Connection"));
  }
}

TEST(ServerRequest, UnreadBodiesAreDrainedOrTheConnectionCloses) {
  ServerOptions options;
  options.max_drain_bytes = 64 * 1024;
  RunningServer server([](ResponseWriter& w, Request&) { (void)w.WriteString("no thanks"); }, options);
  {
    SCOPED_TRACE("small unread body: drained, connection kept");
    RawClient client(server.port());
    ASSERT_TRUE(client.Send("PUT /a HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'b')));
    RawResponse r = client.ReadResponse();
    EXPECT_FALSE(r.headers.Has("Connection"));
    ASSERT_TRUE(client.Send("GET /b HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(client.ReadResponse().body, "no thanks");
  }
  {
    SCOPED_TRACE("large unread body: connection closed, reply still readable");
    RawClient client(server.port());
    ASSERT_TRUE(client.Send("PUT /a HTTP/1.1\r\nHost: x\r\nContent-Length: 10000000\r\n\r\n" +
                            std::string(100000, 'b')));
    RawResponse r = client.ReadResponse();
    EXPECT_EQ(r.body, "no thanks");
    EXPECT_EQ(r.headers.Get("Connection"), "close");
  }
  {
    SCOPED_TRACE("expect-continue never answered: connection closed without waiting for the body");
    RawClient client(server.port());
    ASSERT_TRUE(client.Send("PUT /a HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
    RawResponse r = client.ReadResponse();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers.Get("Connection"), "close");
  }
}

}  // namespace
}  // namespace kav::http
