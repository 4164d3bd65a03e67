// An upstream answer that breaks off in the middle of its body, relayed through the real HTTP
// server and the front end's error handling: the client must see a broken transfer, never a short
// body that looks whole.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "handlers/error_handling.h"
#include "http/testing/raw_client.h"
#include "proxy/base_forwarder.h"
#include "support/log_capture.h"
#include "support/raw_http_server.h"

namespace kav::proxy {
namespace {

using http::testing::RawClient;
using http::testing::RunningServer;
using kav::testing::LogCapture;
using kav::testing::RawHttpServer;

// What the client's read of the relayed answer ended with: "" when it read a whole answer.
std::string ReadFailure(RawClient& client) {
  try {
    client.ReadResponse();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

TEST(TruncatedUpstreamAnswer, BreaksTheClientsTransfer) {
  struct Case {
    std::string name;
    std::string head;  // the upstream's status line and header fields, without the blank line
    size_t sent;       // body bytes the upstream sends before it closes the connection
    bool chunked;
    std::string want_failure;
  };
  const Case cases[] = {
      // Small enough that the front end would frame it with a Content-Length of its own.
      {"small chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked", 100, true,
       "connection ended inside a chunk size"},
      // Large enough to go out chunked: a final chunk would seal it.
      {"large chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked", 300 * 1024, true,
       "connection ended inside a chunk size"},
      {"declared length", "HTTP/1.1 200 OK\r\nContent-Length: 1000000", 300 * 1024, false,
       "connection ended inside a body"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawHttpServer upstream([&](RawHttpServer::Exchange& ex) {
      const std::string body(c.sent, 'b');
      std::string bytes = c.head + "\r\n\r\n";
      bytes += c.chunked ? fmt::format("{:x}\r\n{}\r\n", body.size(), body) : body;
      ex.Write(bytes);
      ex.Close();
    });
    auto base = BaseForwarder::Create(upstream.url(), "us-east-1", 0);
    ASSERT_TRUE(base.has_value()) << base.error().What();
    RunningServer front_end([&](http::ResponseWriter& w, http::Request& r) {
      handlers::HandleWithError(w, r, [&](http::ResponseWriter& tracked, http::Request& req) {
        upstream::UpstreamRequest forwarded;
        forwarded.method = req.method;
        forwarded.url = upstream.url() + req.raw_path;
        return (*base)->ExecuteAndStream(req.ctx, tracked, std::move(forwarded), &req);
      });
    });
    LogCapture logs;

    RawClient client(front_end.port());
    ASSERT_TRUE(client.Send("GET /bucket/key HTTP/1.1\r\nHost: gateway.test\r\n\r\n"));
    EXPECT_EQ(ReadFailure(client), c.want_failure);
    EXPECT_EQ(logs.WithMessage("Failed to copy response body to client").size(), 1u) << logs.All();
    EXPECT_EQ(logs.WithMessage("Error after response headers committed, cannot send error response").size(),
              1u);
  }
}

}  // namespace
}  // namespace kav::proxy
