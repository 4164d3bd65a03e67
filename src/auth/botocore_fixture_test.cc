// Requests signed by the installed botocore's S3 client (testdata/gen_fixtures.py writes them):
// the validator must accept every one as it stands, refuse it once anything signed changes, and the
// upstream signer's re-signed form of each must validate in turn.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "auth/testing/auth_testing.h"
#include "auth/errors.h"
#include "auth/request_signer.h"
#include "auth/request_validator.h"
#include "base/http_date.h"

namespace kav::auth {
namespace {

using testing::MakeRequest;

http::Request FromFixture(const nlohmann::json& c) {
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& h : c["headers"]) headers.emplace_back(h[0].get<std::string>(), h[1].get<std::string>());
  return MakeRequest(c["method"].get<std::string>(), c["raw_path"].get<std::string>(),
                     c["raw_query"].get<std::string>(), headers);
}

class BotocoreFixtures : public ::testing::Test {
 protected:
  void SetUp() override {
    fixtures_ = testing::LoadFixture("botocore_requests.json");
    ASSERT_TRUE(fixtures_.contains("header_signed"));
    access_key_ = fixtures_["access_key"].get<std::string>();
    secret_key_ = fixtures_["secret_key"].get<std::string>();
    Result<Clock::TimePoint> t = ParseAmzDate(fixtures_["signed_at"].get<std::string>());
    ASSERT_TRUE(t.has_value());
    signed_at_ = *t;
    clock_.Set(signed_at_);
  }

  RequestValidator ValidatorWith(const std::string& access_key, const std::string& secret_key) {
    return RequestValidator(testing::StoreWith(access_key, secret_key), clock_);
  }

  nlohmann::json fixtures_;
  std::string access_key_;
  std::string secret_key_;
  Clock::TimePoint signed_at_;
  FakeClock clock_;
};

TEST_F(BotocoreFixtures, HeaderSignedRequestsValidateAndTamperingIsRefused) {
  const RequestValidator validator = ValidatorWith(access_key_, secret_key_);
  const RequestValidator wrong_secret = ValidatorWith(access_key_, secret_key_ + "x");
  const RequestValidator other_key = ValidatorWith("AKIASOMEONEELSE00001", secret_key_);
  for (const nlohmann::json& c : fixtures_["header_signed"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    http::Request r = FromFixture(c);
    Validation v = validator.ValidateRequest(r);
    ASSERT_TRUE(v.Valid()) << v.error->What();
    EXPECT_EQ(v.access_key, access_key_);

    v = wrong_secret.ValidateRequest(r);
    ASSERT_FALSE(v.Valid());
    EXPECT_TRUE(Is(*v.error, ErrSignatureMismatch())) << v.error->What();

    v = other_key.ValidateRequest(r);
    ASSERT_FALSE(v.Valid());
    EXPECT_TRUE(Is(*v.error, ErrUnknownAccessKey())) << v.error->What();
    EXPECT_EQ(v.access_key, "");

    http::Request tampered = r;
    tampered.path += "x";
    v = validator.ValidateRequest(tampered);
    ASSERT_FALSE(v.Valid());
    EXPECT_TRUE(Is(*v.error, ErrSignatureMismatch()));

    tampered = r;
    tampered.method = r.method == "GET" ? "HEAD" : "GET";
    EXPECT_FALSE(validator.ValidateRequest(tampered).Valid());

    tampered = r;
    tampered.raw_query += tampered.raw_query.empty() ? "versionId=1" : "&versionId=1";
    EXPECT_FALSE(validator.ValidateRequest(tampered).Valid());
  }
}

TEST_F(BotocoreFixtures, DoubleSpacedMetadataIsComparedCollapsed) {
  const RequestValidator validator = ValidatorWith(access_key_, secret_key_);
  for (const nlohmann::json& c : fixtures_["header_signed"]) {
    if (c["name"] != "put with double-spaced metadata") continue;
    http::Request r = FromFixture(c);
    ASSERT_EQ(r.headers.Get("x-amz-meta-note"), "two  spaces   and more");
    EXPECT_TRUE(validator.ValidateRequest(r).Valid());
    r.headers.Set("x-amz-meta-note", "two spaces and more");  // same after collapsing
    EXPECT_TRUE(validator.ValidateRequest(r).Valid());
    r.headers.Set("x-amz-meta-note", "twospaces and more");
    EXPECT_FALSE(validator.ValidateRequest(r).Valid());
    return;
  }
  FAIL() << "fixture case missing";
}

TEST_F(BotocoreFixtures, PresignedRequestsValidateUntilTheyExpire) {
  const RequestValidator validator = ValidatorWith(access_key_, secret_key_);
  const RequestValidator wrong_secret = ValidatorWith(access_key_, "not-the-secret");
  for (const nlohmann::json& c : fixtures_["presigned"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    const http::Request r = FromFixture(c);
    const auto expires = std::chrono::seconds(c["expires"].get<int>());

    clock_.Set(signed_at_);
    Validation v = validator.ValidateRequest(r);  // no X-Amz-Content-Sha256 needed
    ASSERT_TRUE(v.Valid()) << v.error->What();
    EXPECT_EQ(v.access_key, access_key_);
    EXPECT_TRUE(Is(*wrong_secret.ValidateRequest(r).error, ErrSignatureMismatch()));

    clock_.Set(signed_at_ + expires);
    EXPECT_TRUE(validator.ValidateRequest(r).Valid());
    clock_.Set(signed_at_ + expires + std::chrono::seconds(1));
    v = validator.ValidateRequest(r);
    ASSERT_FALSE(v.Valid());
    EXPECT_TRUE(Is(*v.error, ErrExpiredRequest()));
    EXPECT_EQ(v.access_key, access_key_);

    clock_.Set(signed_at_);
    http::Request tampered = r;
    tampered.raw_query.replace(tampered.raw_query.find("X-Amz-Expires=3600"), 18, "X-Amz-Expires=7200");
    v = validator.ValidateRequest(tampered);
    ASSERT_FALSE(v.Valid());
    EXPECT_TRUE(Is(*v.error, ErrSignatureMismatch()));
  }
}

TEST_F(BotocoreFixtures, ReSignedRequestsValidateForTheUpstream) {
  // What the re-signing forwarder does: validate the client, then sign anew for the upstream with
  // the client's payload hash; the upstream (here: a validator with the same credential) accepts.
  const RequestSigner signer("http://upstream.example:9000", "us-east-1", clock_);
  const RequestValidator upstream = ValidatorWith(access_key_, secret_key_);
  for (const nlohmann::json& c : fixtures_["header_signed"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    const http::Request client = FromFixture(c);
    Result<SignedRequest> signed_request = signer.SignRequest(
        {.method = client.method,
         .path = client.path,
         .raw_query = client.raw_query,
         .has_body = client.method == "PUT",
         .body_hash = client.headers.Get("X-Amz-Content-Sha256"),
         .client_headers = &client.headers},
        access_key_, secret_key_);
    ASSERT_TRUE(signed_request.has_value()) << signed_request.error().What();
    EXPECT_EQ(signed_request->headers.Get("Host"), "upstream.example:9000");
    EXPECT_FALSE(signed_request->headers.Has("User-Agent"));
    const Validation v = upstream.ValidateRequest(testing::FromSigned(*signed_request));
    EXPECT_TRUE(v.Valid()) << v.error->What();
  }
}

}  // namespace
}  // namespace kav::auth
