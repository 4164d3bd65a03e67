// The upstream client against https servers on 127.0.0.1 whose certificates come from an authority
// made by the test: the client accepts only a certificate that chains to an authority it trusts
// and names the host it asked for, and refuses before any request byte reaches the server.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/readers.h"
#include "http/testing/raw_client.h"
#include "http/tls_transport.h"
#include "proxy/testing/forwarder_testing.h"
#include "proxy/upstream/http_client.h"
#include "support/test_ca.h"

namespace kav::proxy::upstream {
namespace {

using kav::testing::TestCa;
using proxy::testing::StringBody;

constexpr char kName[] = "upstream.kav.test";  // reached through a resolve override
constexpr char kOtherName[] = "other.kav.test";

// An https server on 127.0.0.1 with `issued` as its certificate; echoes the request's method,
// target and body, and counts the requests that reached it.
class TlsServer {
 public:
  explicit TlsServer(const TestCa::Issued& issued) {
    auto tls = http::TlsContext::Load(issued.cert, issued.key);
    if (!tls) throw std::runtime_error(tls.error().What());
    http::ServerOptions options;
    options.tls = *tls;
    server_ = std::make_unique<http::testing::RunningServer>(
        [this](http::ResponseWriter& w, http::Request& r) {
          requests_.fetch_add(1);
          auto body = ReadAll(*r.body, 1 << 20);
          w.WriteHeader(200);
          const std::string echo = r.method + " " + r.RequestUri() + " " + body.value_or("<unreadable>");
          (void)w.Write(echo);
        },
        std::move(options));
  }
  std::string Port() const { return std::to_string(server_->port()); }
  int Requests() const { return requests_.load(); }

 private:
  std::atomic<int> requests_{0};
  std::unique_ptr<http::testing::RunningServer> server_;  // last: stops before the count goes
};

class HttpClientTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ca = TestCa::Create();
    ASSERT_TRUE(ca.has_value()) << ca.error().What();
    ca_ = std::move(*ca);
  }

  TestCa::Issued Issue(const std::vector<std::string>& names) {
    auto issued = ca_->Issue(names);
    EXPECT_TRUE(issued.has_value()) << issued.error().What();
    return issued.value_or(TestCa::Issued{});
  }

  // A PUT of `body` to `host` (an address, or kName sent to 127.0.0.1) on `server`'s port.
  static Result<std::string> Put(const ClientOptions& base, const std::string& host, const TlsServer& server,
                                 const std::string& body) {
    ClientOptions options = base;
    options.resolve_overrides = {std::string(kName) + ":" + server.Port() + ":127.0.0.1"};
    auto client = HttpClient::Create(options);
    if (!client) return Fail(client.error());
    UpstreamRequest req;
    req.method = "PUT";
    req.url = "https://" + host + ":" + server.Port() + "/bucket/key";
    req.body = std::make_unique<StringBody>(body, 1000);
    req.content_length = static_cast<int64_t>(body.size());
    KAV_ASSIGN_OR_RETURN(UpstreamResponse resp, (*client)->Do(Background(), std::move(req)));
    return ReadAll(*resp.body, 1 << 20);
  }

  std::unique_ptr<TestCa> ca_;
};

TEST_F(HttpClientTlsTest, TrustsOnlyACertificateOfItsAuthorityForTheHostItAsked) {
  auto other_ca = TestCa::Create("another test CA");
  ASSERT_TRUE(other_ca.has_value()) << other_ca.error().What();
  auto stranger = (*other_ca)->Issue({"localhost", "127.0.0.1", kName});
  ASSERT_TRUE(stranger.has_value()) << stranger.error().What();

  const TestCa::Issued local = Issue({"localhost", "127.0.0.1"});
  const TestCa::Issued named = Issue({kName});
  const TestCa::Issued other_host = Issue({kOtherName});
  const std::string untrusted = "SSL certificate problem: unable to get local issuer certificate";
  const std::string wrong_name = "no alternative certificate subject name matches target host name";
  struct Case {
    const char* name;
    const TestCa::Issued* cert;
    std::string host;
    bool trust_ca;
    std::string want_error;  // empty: the answer arrives
  };
  const Case cases[] = {
      {"address in the certificate", &local, "127.0.0.1", true, ""},
      {"name in the certificate", &named, kName, true, ""},
      {"system store only", &local, "127.0.0.1", false, untrusted},
      {"system store only, by name", &named, kName, false, untrusted},
      {"authority not trusted", &*stranger, "127.0.0.1", true, untrusted},
      {"another host's certificate", &other_host, "127.0.0.1", true, wrong_name},
      {"another host's certificate, by name", &other_host, kName, true, wrong_name},
      {"address not in the certificate", &named, "127.0.0.1", true, wrong_name},
  };
  const std::string body(200 * 1024 + 3, 'b');  // more than one TLS record
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsServer server(*c.cert);
    ClientOptions options;
    if (c.trust_ca) options.ca_file = ca_->cert();
    for (int round = 0; round < 2; ++round) {  // the second on a pooled handle, whose options were reset
      SCOPED_TRACE(round);
      Result<std::string> got = Put(options, c.host, server, body);
      if (c.want_error.empty()) {
        ASSERT_TRUE(got.has_value()) << got.error().What();
        EXPECT_TRUE(*got == "PUT /bucket/key " + body) << got->substr(0, 64);
      } else {
        ASSERT_FALSE(got.has_value());
        EXPECT_NE(got.error().What().find(c.want_error), std::string::npos) << got.error().What();
      }
    }
    EXPECT_EQ(server.Requests(), c.want_error.empty() ? 2 : 0) << "a refused server saw the request";
  }
}

TEST_F(HttpClientTlsTest, ABadCaFileIsAClearError) {
  // Unreadable: the client is not made at all.
  ClientOptions missing;
  missing.ca_file = ca_->cert() + ".absent";
  auto client = HttpClient::Create(missing);
  ASSERT_FALSE(client.has_value());
  EXPECT_NE(client.error().What().find("cannot read CA file " + missing.ca_file), std::string::npos)
      << client.error().What();

  // Readable but no certificate in it: every https request fails, and none reaches the server.
  const std::string garbage = ca_->cert() + ".garbage";
  std::ofstream(garbage) << "not a certificate\n";
  TlsServer server(Issue({"127.0.0.1"}));
  ClientOptions options;
  options.ca_file = garbage;
  Result<std::string> got = Put(options, "127.0.0.1", server, "x");
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().What().find(garbage), std::string::npos) << got.error().What();
  EXPECT_EQ(server.Requests(), 0);
}

}  // namespace
}  // namespace kav::proxy::upstream
