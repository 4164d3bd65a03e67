// Absolute-form request targets through the real server: their authority replaces the Host header
// (and the signature check reads it), so it must pass the Host header's test or be refused.
#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "http/target.h"
#include "http/testing/raw_client.h"

namespace kav::http {
namespace {

using testing::RawClient;
using testing::RawResponse;
using testing::RunningServer;

TEST(AbsoluteTarget, AuthorityPassesTheHostHeaderTestOrIsRefused) {
  struct Case {
    std::string target;
    int want_status;
    std::string want_host;  // as the handler sees it, for 200
  };
  const Case cases[] = {
      {"http://bucket.gw.test:8080/k?x=1", 200, "bucket.gw.test:8080"},
      {"HTTPS://[::1]:443/k", 200, "[::1]:443"},
      {"http:///k", 200, "gw.test"},  // no authority: the Host header stands
      {"http://evil\"<>{}@x/k", 400, ""},
      {"http://user@gw.test/k", 400, ""},  // user info is not a host
      {"http://user:pw@gw.test/k", 400, ""},
      {"http://gw.test\\evil/k", 400, ""},
      {"http://gw.test#x/k", 400, ""},
      {"1http://gw.test/k", 400, ""},  // a scheme begins with a letter
      {"ht!tp://gw.test/k", 400, ""},
  };
  std::mutex mu;
  std::string seen_host;
  RunningServer server([&](ResponseWriter& w, Request& r) {
    {
      std::lock_guard lock(mu);
      seen_host = r.host;
    }
    (void)w.WriteString("ok");
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    {
      std::lock_guard lock(mu);
      seen_host = "<handler not called>";
    }
    RawClient client(server.port());
    ASSERT_TRUE(client.Send("GET " + c.target + " HTTP/1.1\r\nHost: gw.test\r\n\r\n"));
    RawResponse r = client.ReadResponse();
    EXPECT_EQ(r.status, c.want_status) << r.body;
    std::lock_guard lock(mu);
    if (c.want_status == 200) {
      EXPECT_EQ(seen_host, c.want_host);
    } else {
      EXPECT_EQ(seen_host, "<handler not called>");
      EXPECT_EQ(r.headers.Get("Connection"), "close");
    }
  }
}

TEST(AbsoluteTarget, ParsedParts) {
  auto t = ParseTarget("http://h.test:9/b/k%20x?list-type=2");
  ASSERT_TRUE(t.has_value()) << t.error().What();
  EXPECT_EQ(t->host, "h.test:9");
  EXPECT_EQ(t->raw_path, "/b/k%20x");
  EXPECT_EQ(t->path, "/b/k x");
  EXPECT_EQ(t->raw_query, "list-type=2");
  auto refused = ParseTarget("http://a@h.test/b");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().What(), "malformed host in request target");
}

}  // namespace
}  // namespace kav::http
