// The transparent forwarder behind the real HTTP server, in front of the transparent-mode test
// upstream (tests/support/transparent_upstream.py over moto), which checks the proxy signature and
// every client signature with an implementation of its own and seals the clients' signing keys into
// its 2xx answers. Clients send raw requests signed here; the upstream's record of what it received
// (/__test/requests) shows which requests reached it.
//
// The handler stands in for the proxy service: it asks the forwarder to validate each request, serves
// a GET that validated locally from what an earlier answer left in a small in-memory cache, and
// forwards everything else.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "handlers/error_handling.h"
#include "http/testing/raw_client.h"
#include "proxy/testing/forwarder_testing.h"
#include "proxy/testing/observability_testing.h"
#include "proxy/testing/transparent_forwarding.h"
#include "support/moto_server.h"
#include "support/transparent_upstream.h"

namespace kav::proxy {
namespace {

using http::testing::RawClient;
using http::testing::RawResponse;
using kav::testing::MotoServer;
using kav::testing::SigningKeysFault;
using kav::testing::TransparentUpstream;
using testing::ClientCredentials;
using testing::ClientRequestSpec;

constexpr const char* kGatewayKey = "GATEWAYKEY0000000001";
constexpr const char* kGatewaySecret = "gateway/secret+key";
// The upstream's host: a name, so anonymous requests may go to <bucket>.<host>.
constexpr const char* kUpstreamHost = "s3.ostrel.io";
constexpr const char* kBucket = "photos";
constexpr const char* kPublicBucket = "public-pics";

// One client per test, so that what one test teaches the gateway does not decide another.
const ClientCredentials kAdmin{"ADMINKEY000000000001", "admin/secret", "us-east-1"};
const ClientCredentials kReader{"READERKEY00000000001", "reader/secret", "us-east-1"};
const ClientCredentials kWriter{"WRITERKEY00000000001", "writer/secret", "us-east-1"};
const ClientCredentials kRevoked{"REVOKEDKEY0000000001", "revoked/secret", "us-east-1"};
const ClientCredentials kImpostor{"IMPOSTORKEY000000001", "impostor/secret", "us-east-1"};
const ClientCredentials kSpoiled{"SPOILEDKEY0000000001", "spoiled/secret", "us-east-1"};

// The answers to GETs that a client may be served again, by path.
class TinyCache {
 public:
  std::optional<std::string> Get(const std::string& path) {
    std::lock_guard lock(mu_);
    auto it = bodies_.find(path);
    if (it == bodies_.end()) return std::nullopt;
    return it->second;
  }
  void Put(const std::string& path, std::string body) {
    std::lock_guard lock(mu_);
    bodies_[path] = std::move(body);
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> bodies_;
};

class TransparentUpstreamTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing::TransparentForwardingOptions options;
    options.gateway_access_key = kGatewayKey;
    options.gateway_secret_key = kGatewaySecret;
    options.clients = {kAdmin, kReader, kWriter, kRevoked, kImpostor, kSpoiled};
    options.public_buckets = {kPublicBucket};
    options.upstream_host = kUpstreamHost;
    options.buckets = {kBucket, kPublicBucket};
    auto started = testing::StartTransparentForwarding(options);
    ASSERT_TRUE(started.has_value()) << started.error().What();
    moto_ = started->moto.release();
    upstream_ = started->upstream.release();
    forwarder_ = started->forwarder.release();
    cache_ = new TinyCache();
    server_ = new http::testing::RunningServer([](http::ResponseWriter& w, http::Request& r) {
      handlers::HandleWithError(w, r, Serve);
    });

    // The buckets and objects, made through the gateway.
    for (const std::string path : {"/photos", "/photos/cat.jpg", "/public-pics", "/public-pics/dog.jpg"}) {
      const bool bucket = path.find('/', 1) == std::string::npos;
      const RawResponse made = Send(Signed("PUT", path, kAdmin, bucket ? "" : "meow"));
      ASSERT_EQ(made.status, 200) << path << ": " << made.body;
    }
  }

  static void TearDownTestSuite() {
    delete server_;
    delete cache_;
    delete forwarder_;
    delete upstream_;
    delete moto_;
  }

  // What the proxy service does with the forwarder, reduced to what these tests need.
  static Result<void> Serve(http::ResponseWriter& w, http::Request& r) {
    KAV_ASSIGN_OR_RETURN(ValidatedCredentials credentials, forwarder_->ValidateAndGetCredentials(r));
    if (r.method == "GET" && credentials.result == AuthResult::kAuthValidated) {
      if (std::optional<std::string> body = cache_->Get(r.path)) {
        w.Header().Set("X-Cache", "HIT");
        w.WriteHeader(200);
        return w.Write(*body);
      }
    }
    w.Header().Set("X-Cache", "MISS");
    KAV_ASSIGN_OR_RETURN(ResponseCapture capture, forwarder_->ForwardWithCapture(r.ctx, w, r));
    if (r.method == "GET" && capture.status_code == 200 && capture.complete) {
      cache_->Put(r.path, std::move(capture.body));
    }
    return {};
  }

  // The wire form of a request signed by `creds` for the gateway.
  static std::string Signed(const std::string& method, const std::string& path,
                            const ClientCredentials& creds, const std::string& body = "") {
    ClientRequestSpec wanted;
    wanted.method = method;
    wanted.path = path;
    wanted.host = "gateway.test:8080";
    return testing::ToWire(testing::SignClientRequest(wanted, creds, body).request, body);
  }

  static std::string Anonymous(const std::string& method, const std::string& path) {
    return method + " " + path + " HTTP/1.1\r\nHost: gateway.test:8080\r\nContent-Length: 0\r\n\r\n";
  }

  // Sends one request on a connection of its own and reads the answer as the client sees it.
  static RawResponse Send(const std::string& wire) {
    RawClient client(server_->port(), std::chrono::seconds(60));
    EXPECT_TRUE(client.Send(wire));
    RawResponse response = client.ReadResponse(wire.starts_with("HEAD "));
    // The client's signing keys never leave the gateway.
    EXPECT_FALSE(response.headers.Has(auth::kSigningKeysHeader));
    EXPECT_EQ(response.raw_head.find("Signing-Keys"), std::string::npos);
    return response;
  }

  // What the upstream received, filtered by `match`.
  template <typename Match>
  static std::vector<nlohmann::json> UpstreamSaw(Match match) {
    auto seen = upstream_->Requests();
    EXPECT_TRUE(seen.has_value()) << seen.error().What();
    std::vector<nlohmann::json> out;
    for (const nlohmann::json& entry : seen.value_or(nlohmann::json::array())) {
      if (match(entry)) out.push_back(entry);
    }
    return out;
  }

  // The upstream requests of client `creds`, as the upstream identified it.
  static size_t UpstreamRequestsOf(const ClientCredentials& creds) {
    return UpstreamSaw([&](const nlohmann::json& e) { return e.value("client", nlohmann::json()) == creds.access_key; })
        .size();
  }

  static double LocalAuth(const char* result) {
    return testing::MetricValue(std::string("kav_local_auth_validations_total{result=\"") + result + "\"}");
  }

  static inline MotoServer* moto_ = nullptr;
  static inline TransparentUpstream* upstream_ = nullptr;
  static inline RequestForwarder* forwarder_ = nullptr;
  static inline TinyCache* cache_ = nullptr;
  static inline http::testing::RunningServer* server_ = nullptr;
};

TEST_F(TransparentUpstreamTest, FirstGetGoesUpstreamLaterGetsAreValidatedLocally) {
  const RawResponse first = Send(Signed("GET", "/photos/cat.jpg", kReader));
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.body, "meow");
  EXPECT_EQ(first.headers.Get("X-Cache"), "MISS");
  const auto upstream_saw = UpstreamSaw([](const nlohmann::json& e) {
    return e.value("client", nlohmann::json()) == kReader.access_key;
  });
  ASSERT_EQ(upstream_saw.size(), 1u);
  EXPECT_TRUE(upstream_saw[0].value("proxied", false));  // the proxy signature checked out
  EXPECT_TRUE(upstream_saw[0].value("keys_sent", false));

  const double successes = LocalAuth("success");
  for (int i = 0; i < 3; ++i) {
    const RawResponse later = Send(Signed("GET", "/photos/cat.jpg", kReader));
    EXPECT_EQ(later.status, 200);
    EXPECT_EQ(later.body, "meow");
    EXPECT_EQ(later.headers.Get("X-Cache"), "HIT");
  }
  EXPECT_EQ(UpstreamRequestsOf(kReader), 1u);
  EXPECT_EQ(LocalAuth("success"), successes + 3);
}

TEST_F(TransparentUpstreamTest, AWriteTeachesKeysButGrantsNoRead) {
  const RawResponse put = Send(Signed("PUT", "/photos/new.txt", kWriter, "written"));
  ASSERT_EQ(put.status, 200) << put.body;
  // Keys known, no grant: the GET goes upstream (and its 2xx grants), the next one does not.
  const double expired = LocalAuth("authz_expired");
  EXPECT_EQ(Send(Signed("GET", "/photos/new.txt", kWriter)).headers.Get("X-Cache"), "MISS");
  EXPECT_EQ(LocalAuth("authz_expired"), expired + 1);
  EXPECT_EQ(Send(Signed("GET", "/photos/new.txt", kWriter)).headers.Get("X-Cache"), "HIT");
  EXPECT_EQ(UpstreamRequestsOf(kWriter), 2u);
}

TEST_F(TransparentUpstreamTest, A403FromUpstreamRevokesTheGrant) {
  ASSERT_EQ(Send(Signed("GET", "/photos/cat.jpg", kRevoked)).status, 200);
  ASSERT_EQ(Send(Signed("GET", "/photos/cat.jpg", kRevoked)).headers.Get("X-Cache"), "HIT");

  // The upstream refuses a request of the same client on the bucket: the grant is withdrawn.
  const ClientCredentials wrong_secret{kRevoked.access_key, "not-the-secret", kRevoked.region};
  const RawResponse refused = Send(Signed("GET", "/photos/cat.jpg", wrong_secret));
  EXPECT_EQ(refused.status, 403);
  EXPECT_NE(refused.body.find("SignatureDoesNotMatch"), std::string::npos) << refused.body;

  // So the client's next read is the upstream's to decide again; its 2xx grants anew.
  const size_t before = UpstreamRequestsOf(kRevoked);
  EXPECT_EQ(Send(Signed("GET", "/photos/cat.jpg", kRevoked)).headers.Get("X-Cache"), "MISS");
  EXPECT_EQ(UpstreamRequestsOf(kRevoked), before + 1);
  EXPECT_EQ(Send(Signed("GET", "/photos/cat.jpg", kRevoked)).headers.Get("X-Cache"), "HIT");
}

TEST_F(TransparentUpstreamTest, AWrongSignatureFromAKnownClientIsNotValidatedLocally) {
  ASSERT_EQ(Send(Signed("GET", "/photos/cat.jpg", kImpostor)).status, 200);  // known and granted
  const double mismatches = LocalAuth("signature_mismatch");
  const ClientCredentials forged{kImpostor.access_key, "guessed-secret", kImpostor.region};
  const RawResponse refused = Send(Signed("GET", "/photos/cat.jpg", forged));
  // Not served from what the gateway holds: the signature failed here, and the upstream refused.
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.headers.Get("X-Cache"), "MISS");
  EXPECT_NE(refused.body, "meow");
  EXPECT_EQ(LocalAuth("signature_mismatch"), mismatches + 1);
}

TEST_F(TransparentUpstreamTest, AnonymousRequestsGoVirtualHostStyle) {
  const RawResponse got = Send(Anonymous("GET", "/public-pics/dog.jpg"));
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.body, "meow");
  const auto saw = UpstreamSaw([](const nlohmann::json& e) {
    return e.value("vhost", false) && e.value("path", "") == "/dog.jpg";
  });
  ASSERT_EQ(saw.size(), 1u);
  EXPECT_EQ(saw[0]["host"], std::string(kPublicBucket) + "." + kUpstreamHost + ":" +
                                std::to_string(upstream_->port()));
  EXPECT_TRUE(saw[0].value("proxied", false));  // signed over the path without the bucket

  // A private bucket stays the upstream's to refuse.
  EXPECT_EQ(Send(Anonymous("GET", "/photos/cat.jpg")).status, 403);
}

TEST_F(TransparentUpstreamTest, SpoiledSigningKeysAreIgnoredWithoutHarm) {
  for (SigningKeysFault fault : {SigningKeysFault::kTampered, SigningKeysFault::kTruncated}) {
    ASSERT_TRUE(upstream_->SetSigningKeysFault(fault).has_value());
    const RawResponse got = Send(Signed("GET", "/photos/cat.jpg", kSpoiled));
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, "meow");
    EXPECT_EQ(got.headers.Get("X-Cache"), "MISS");
  }
  ASSERT_TRUE(upstream_->SetSigningKeysFault(SigningKeysFault::kIntact).has_value());
  // Nothing was learned from them: the next GET still goes upstream, and teaches.
  EXPECT_EQ(Send(Signed("GET", "/photos/cat.jpg", kSpoiled)).headers.Get("X-Cache"), "MISS");
  EXPECT_EQ(Send(Signed("GET", "/photos/cat.jpg", kSpoiled)).headers.Get("X-Cache"), "HIT");
  EXPECT_EQ(UpstreamRequestsOf(kSpoiled), 3u);
}

}  // namespace
}  // namespace kav::proxy
