// Responses as they appear on the wire: framing, headers, status handling.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "base/copy.h"
#include "base/readers.h"
#include "base/sync.h"
#include "http/testing/mapped_files.h"
#include "http/testing/raw_client.h"
#include "support/wait_until.h"

namespace kav::http {
namespace {

using testing::RawClient;
using testing::RawResponse;
using testing::RunningServer;

// A file in /tmp, removed and closed by Remove or at the end of the scope.
struct TempFile {
  TempFile() : fd(::mkstemp(path)) {}
  ~TempFile() { Remove(); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  void Remove() {
    if (fd < 0) return;
    ::unlink(path);
    ::close(std::exchange(fd, -1));
  }
  char path[32] = "/tmp/kav-http-file-XXXXXX";
  int fd;
};

RawResponse Exchange(int port, std::string_view request, bool head = false) {
  RawClient client(port);
  EXPECT_TRUE(client.Send(request));
  return client.ReadResponse(head);
}

TEST(ServerResponse, FramingFollowsWhatTheHandlerWrote) {
  struct Case {
    std::string name;
    Handler handler;
    std::string method;
    int want_status;
    std::string want_length;  // "" for none
    bool want_chunked;
    std::string want_body;
  };
  const std::string big(100 * 1024, 'x');
  const Case cases[] = {
      {"nothing written", [](ResponseWriter&, Request&) {}, "GET", 200, "0", false, ""},
      {"small body gets a length",
       [](ResponseWriter& w, Request&) { (void)w.WriteString("hello"); }, "GET", 200, "5", false, "hello"},
      {"large body without a length is chunked",
       [&](ResponseWriter& w, Request&) { (void)w.WriteString(big); }, "GET", 200, "", true, big},
      {"declared length is kept",
       [&](ResponseWriter& w, Request&) {
         w.Header().Set("Content-Length", std::to_string(big.size()));
         (void)w.WriteString(big);
       },
       "GET", 200, std::to_string(big.size()), false, big},
      {"flush before the end commits to chunked",
       [](ResponseWriter& w, Request&) {
         (void)w.WriteString("a");
         (void)w.Flush();
         (void)w.WriteString("b");
       },
       "GET", 200, "", true, "ab"},
      {"HEAD keeps the declared length and sends no body",
       [](ResponseWriter& w, Request&) {
         w.Header().Set("Content-Length", "1234");
         (void)w.WriteString("ignored");
       },
       "HEAD", 200, "1234", false, ""},
      {"204 has neither length nor body",
       [](ResponseWriter& w, Request&) {
         w.Header().Set("Content-Length", "10");
         w.WriteHeader(204);
       },
       "GET", 204, "", false, ""},
      {"304 keeps the length but sends no body",
       [](ResponseWriter& w, Request&) {
         w.Header().Set("Content-Length", "10");
         w.WriteHeader(304);
       },
       "GET", 304, "10", false, ""},
      {"invalid declared length falls back to a computed one",
       [](ResponseWriter& w, Request&) {
         w.Header().Set("Content-Length", "1e3");
         (void)w.WriteString("abc");
       },
       "GET", 200, "3", false, "abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunningServer server(c.handler);
    RawResponse r = Exchange(server.port(), c.method + " / HTTP/1.1\r\nHost: x\r\n\r\n", c.method == "HEAD");
    EXPECT_EQ(r.status, c.want_status);
    EXPECT_EQ(std::string(r.headers.Get("Content-Length")), c.want_length);
    EXPECT_EQ(r.headers.Get("Transfer-Encoding") == "chunked", c.want_chunked);
    EXPECT_EQ(r.body, c.want_body);
    EXPECT_TRUE(r.headers.Has("Date"));
  }
}

TEST(ServerResponse, StatusAndHeadersAsTheHandlerSetThem) {
  RunningServer server([](ResponseWriter& w, Request&) {
    w.Header().Set("x-amz-request-id", "r1");
    w.Header().SetExact("x-amz-meta-CamelKey", "v");
    w.Header().Set("X-Injected", "a\r\nSet-Cookie: evil=1");
    w.Header().Set("Bad Name", "dropped");
    w.Header().Add("X-Multi", "1");
    w.Header().Add("x-multi", "2");
    w.WriteHeader(404);
    w.WriteHeader(500);  // ignored: the first status stands
    w.Header().Set("X-Late", "too late");
    (void)w.WriteString("missing");
  });
  RawResponse r = Exchange(server.port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(r.status_line, "HTTP/1.1 404 Not Found");
  EXPECT_NE(r.raw_head.find("\r\nX-Amz-Request-Id: r1\r\n"), std::string::npos) << r.raw_head;
  EXPECT_NE(r.raw_head.find("\r\nx-amz-meta-CamelKey: v\r\n"), std::string::npos) << r.raw_head;
  EXPECT_NE(r.raw_head.find("\r\nX-Injected: a  Set-Cookie: evil=1\r\n"), std::string::npos) << r.raw_head;
  EXPECT_FALSE(r.headers.Has("Set-Cookie"));
  EXPECT_FALSE(r.headers.Has("Bad Name"));
  EXPECT_FALSE(r.headers.Has("X-Late"));
  EXPECT_EQ(r.headers.Values("X-Multi").size(), 2u);
  EXPECT_EQ(r.body, "missing");
}

TEST(ServerResponse, WriterRefusesBodiesThatBreakTheFraming) {
  struct Seen {
    std::atomic<bool> overlong_failed{false};
    std::atomic<bool> no_content_body_failed{false};
  } seen;
  RunningServer server([&](ResponseWriter& w, Request& r) {
    if (r.path == "/overlong") {
      w.Header().Set("Content-Length", "3");
      seen.overlong_failed = !w.WriteString("four").has_value();
      (void)w.WriteString("abc");
    } else {
      w.WriteHeader(204);
      seen.no_content_body_failed = !w.WriteString("x").has_value();
    }
  });
  RawResponse a = Exchange(server.port(), "GET /overlong HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(a.body, "abc");
  EXPECT_TRUE(seen.overlong_failed);
  RawResponse b = Exchange(server.port(), "GET /nocontent HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(b.status, 204);
  EXPECT_TRUE(seen.no_content_body_failed);
}

TEST(ServerResponse, ShortBodyClosesTheConnection) {
  RunningServer server([](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Length", "10");
    (void)w.WriteString("short");
  });
  RawClient client(server.port());
  ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_THROW(client.ReadResponse(), std::runtime_error);  // ends inside the body
}

// A file-backed stream copied into a plain-TCP response goes from the file to the socket in the
// kernel: exact bytes, with nothing passing through a user-space buffer, whatever the framing, and
// whether the range may outlive the handler (its keep_alive holds the file) or not. Each is asked
// for twice: sent by sendfile, then again from the mapping kept for a range seen before.
TEST(ServerResponse, FileBodiesGoOutWithEveryFramingWithoutCopies) {
  TempFile temp;  // in place while it is sent: a deleted file is never mapped
  const int fd = temp.fd;
  ASSERT_GE(fd, 0);
  std::string content;
  for (int i = 0; i < 400000; ++i) content.push_back(static_cast<char>('a' + i % 26));
  ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  auto held = std::make_shared<int>(0);
  constexpr int64_t kLength = 300000;  // worth a mapping
  // Per target: what the handler's copy moved, and when it returned (the client may see the
  // bytes before the copy counts them).
  std::map<std::string, CopyStats> copied{{"/length", {}}, {"/chunked", {}}, {"/held/length", {}}, {"/held/chunked", {}}};
  std::map<std::string, std::array<Event, 2>> copy_done;  // per round
  for (const auto& [target, stats] : copied) copy_done[target];  // before the server looks them up
  std::atomic<int> round{0};
  RunningServer server([&](ResponseWriter& w, Request& r) {
    if (r.path.ends_with("/length")) w.Header().Set("Content-Length", std::to_string(kLength));
    const bool hold = r.path.starts_with("/held/");
    // Another offset per target: each range is seen for the first time by its first request.
    const int64_t offset = 1000 + static_cast<int64_t>(std::distance(copied.begin(), copied.find(r.path)));
    FileRangeReader file(FileRange{.fd = fd, .offset = offset, .length = kLength, .keep_alive = hold ? held : nullptr});
    (void)kav::Copy(w, file, &copied.at(r.path));
    copy_done.at(r.path)[round.load()].Set();
  });
  for (; round < 2; ++round) {
    for (auto& [target, done] : copy_done) {
      SCOPED_TRACE(target + ", round " + std::to_string(round.load()));
      const int64_t offset = 1000 + static_cast<int64_t>(std::distance(copied.begin(), copied.find(target)));
      const CopyStats before = ProcessCopyStats();
      RawResponse r = Exchange(server.port(), "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
      EXPECT_TRUE(r.body == content.substr(offset, kLength)) << "a body of " << r.body.size() << " bytes differs";
      ASSERT_TRUE(done[round.load()].WaitFor(std::chrono::seconds(10)));
      const CopyStats moved = ProcessCopyStats() - before;
      EXPECT_EQ(moved.buffered_bytes, 0);  // neither Copy nor a transport fallback buffered
      EXPECT_EQ(moved.file_bytes, kLength);
      EXPECT_EQ(copied.at(target).file_sends, 1);
      EXPECT_EQ(copied.at(target).Bytes(), kLength);
    }
  }
}

// A file whose body went out twice (the second time from a kept mapping) and that the store then
// deletes gives its space back within a sweep of the server's watchdog, with no further request.
TEST(ServerResponse, AFileDeletedAfterItsBodyWentOutIsNotKeptMapped) {
  TempFile temp;
  const std::string content(512 * 1024, 'm');
  ASSERT_EQ(::write(temp.fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  RunningServer server([&](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Length", std::to_string(content.size()));
    FileRangeReader file(
        FileRange{.fd = temp.fd, .offset = 0, .length = static_cast<int64_t>(content.size()), .keep_alive = nullptr});
    (void)kav::Copy(w, file);
  });
  for (int round = 0; round < 2; ++round) {
    RawResponse r = Exchange(server.port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(r.body == content);
  }
  ASSERT_TRUE(testing::ProcessMaps(temp.path)) << "the second send made no mapping";
  temp.Remove();
  EXPECT_TRUE(kav::testing::WaitUntil([&] { return !testing::ProcessMaps(temp.path); }, std::chrono::seconds(10),
                                      "the deleted file's mapping goes"));
}

TEST(ServerResponse, Http10ClientsGetNoChunking) {
  const std::string big(10000, 'y');
  RunningServer server([&](ResponseWriter& w, Request&) { (void)w.WriteString(big); });
  RawClient client(server.port());
  ASSERT_TRUE(client.Send("GET / HTTP/1.0\r\n\r\n"));
  RawResponse r = client.ReadResponse();
  EXPECT_EQ(r.status_line, "HTTP/1.0 200 OK");
  EXPECT_FALSE(r.headers.Has("Transfer-Encoding"));
  EXPECT_EQ(r.body, big);  // delimited by the close
}

}  // namespace
}  // namespace kav::http
