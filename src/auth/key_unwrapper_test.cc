// Signing keys wrapped by Python's `cryptography` AES-GCM (testdata/gen_fixtures.py) must open here
// and nowhere else.
#include "auth/key_unwrapper.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "auth/testing/auth_testing.h"
#include "auth/derived_key_store.h"
#include "auth/request_signer.h"
#include "auth/request_validator.h"
#include "auth/testing/seal_signing_keys.h"

namespace kav::auth {
namespace {

using testing::SealSigningKeys;

class KeyUnwrapperFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture_ = testing::LoadFixture("wrapped_signing_keys.json");
    ASSERT_TRUE(fixture_.contains("wrapped"));
    Result<std::unique_ptr<KeyUnwrapper>> u = KeyUnwrapper::New(fixture_["gateway_secret"].get<std::string>());
    ASSERT_TRUE(u.has_value()) << u.error().What();
    unwrapper_ = std::move(*u);
    client_ = fixture_["client_access_key"].get<std::string>();
  }

  nlohmann::json fixture_;
  std::unique_ptr<KeyUnwrapper> unwrapper_;
  std::string client_;
};

TEST_F(KeyUnwrapperFixture, OpensWhatTheUpstreamWrapped) {
  Result<std::vector<SigningKeyEntry>> entries = unwrapper_->Unwrap(fixture_["wrapped"].get<std::string>(), client_);
  ASSERT_TRUE(entries.has_value()) << entries.error().What();
  ASSERT_EQ(entries->size(), fixture_["entries"].size());
  for (size_t i = 0; i < entries->size(); ++i) {
    EXPECT_EQ((*entries)[i].date, fixture_["entries"][i]["date"]);
    EXPECT_EQ((*entries)[i].region, fixture_["entries"][i]["region"]);
    EXPECT_EQ((*entries)[i].signing_key, fixture_["entries"][i]["key"]);
    // The upstream's keys are the SigV4 keys of the client's secret.
    EXPECT_EQ((*entries)[i].signing_key,
              HexEncode(DeriveSigningKey(fixture_["client_secret"].get<std::string>(), (*entries)[i].date,
                                         (*entries)[i].region)));
  }
  entries = unwrapper_->Unwrap(fixture_["wrapped_empty"].get<std::string>(), client_);
  ASSERT_TRUE(entries.has_value()) << entries.error().What();
  EXPECT_TRUE(entries->empty());
}

TEST_F(KeyUnwrapperFixture, RefusesEverythingElse) {
  const std::string wrapped = fixture_["wrapped"].get<std::string>();
  std::string url_safe = wrapped;
  for (char& c : url_safe) c = c == '+' ? '-' : c == '/' ? '_' : c;
  ASSERT_NE(url_safe, wrapped);
  std::string flipped = *DecodeBase64Strict(wrapped);
  flipped[20] ^= 1;
  std::string unpadded = wrapped;
  while (unpadded.ends_with('=')) unpadded.pop_back();
  ASSERT_NE(unpadded, wrapped);
  const std::string other_client = "AKIAWRAPPEDCLIENT002";

  struct Case {
    std::string name;
    std::string value;
    std::string access_key;
    std::string want_prefix;
  };
  const Case cases[] = {
      {"another client's access key", wrapped, other_client, "failed to decrypt signing keys: "},
      {"a flipped ciphertext bit", EncodeBase64(flipped), client_, "failed to decrypt signing keys: "},
      {"URL-safe alphabet", url_safe, client_, "failed to base64 decode signing keys header: "},
      {"padding missing", unpadded, client_, "failed to base64 decode signing keys header: "},
      {"not Base64", "not base64 at all!", client_, "failed to base64 decode signing keys header: "},
      {"28 bytes", EncodeBase64(std::string(28, 'x')), client_, "signing keys header too short: 28 bytes"},
      {"29 bytes with a wrong tag", EncodeBase64(std::string(29, 'x')), client_, "failed to decrypt signing keys: "},
      {"empty", "", client_, "signing keys header too short: 0 bytes"},
      {"not JSON inside", fixture_["wrapped_not_json"].get<std::string>(), client_,
       "failed to parse signing keys JSON: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::vector<SigningKeyEntry>> entries = unwrapper_->Unwrap(c.value, c.access_key);
    ASSERT_FALSE(entries.has_value());
    EXPECT_TRUE(entries.error().What().starts_with(c.want_prefix)) << entries.error().What();
  }
}

// The entries are read the way the upstream's JSON encoder writes them: a list it never filled is
// "null", fields it does not know are ignored; anything but a list of objects of texts is refused.
TEST_F(KeyUnwrapperFixture, PlaintextIsReadAsAListOfEntries) {
  const std::string secret = fixture_["gateway_secret"].get<std::string>();
  ASSERT_TRUE(unwrapper_->Unwrap(SealSigningKeys(R"([{"date":"20240305","region":"r","key":"ab"}])", secret, client_), client_)
                  .has_value());  // the helper seals as the upstream does
  struct Case {
    std::string plaintext;
    std::optional<std::vector<std::string>> want_dates;  // nothing: refused
  };
  const Case cases[] = {
      {"[]", std::vector<std::string>{}},
      {"null", std::vector<std::string>{}},
      {R"([null,{"date":"20240305","extra":1}])", std::vector<std::string>{"", "20240305"}},
      {R"([{"date":null,"region":"r"}])", std::vector<std::string>{""}},
      {R"({"date":"20240305"})", std::nullopt},
      {R"([{"date":20240305}])", std::nullopt},
      {R"(["20240305"])", std::nullopt},
      {R"([{"date":"20240305"}] trailing)", std::nullopt},
      {std::string(100000, '[') + std::string(100000, ']'), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plaintext.substr(0, 60));
    Result<std::vector<SigningKeyEntry>> entries = unwrapper_->Unwrap(SealSigningKeys(c.plaintext, secret, client_), client_);
    if (!c.want_dates) {
      ASSERT_FALSE(entries.has_value());
      EXPECT_TRUE(entries.error().What().starts_with("failed to parse signing keys JSON: ")) << entries.error().What();
      continue;
    }
    ASSERT_TRUE(entries.has_value()) << entries.error().What();
    std::vector<std::string> dates;
    for (const SigningKeyEntry& e : *entries) dates.push_back(e.date);
    EXPECT_EQ(dates, *c.want_dates);
  }
}

TEST_F(KeyUnwrapperFixture, AnotherGatewaySecretCannotOpen) {
  Result<std::unique_ptr<KeyUnwrapper>> other = KeyUnwrapper::New("another-gateway-secret");
  ASSERT_TRUE(other.has_value());
  EXPECT_FALSE((*other)->Unwrap(fixture_["wrapped"].get<std::string>(), client_).has_value());
}

// The whole road of transparent mode: unwrap, learn, then validate the client's own requests.
TEST_F(KeyUnwrapperFixture, LearnedKeysValidateTheClientsRequests) {
  FakeClock clock(Clock::TimePoint(std::chrono::seconds(1709634030)));  // 2024-03-05 10:20:30 UTC
  auto store = std::make_shared<DerivedKeyStore>(kDefaultDerivedKeyTTL, clock);
  Result<std::vector<SigningKeyEntry>> entries = unwrapper_->Unwrap(fixture_["wrapped"].get<std::string>(), client_);
  ASSERT_TRUE(entries.has_value());
  for (const SigningKeyEntry& e : *entries) {
    Result<SigningKey> key = SigningKeyFromHex(e.signing_key);
    ASSERT_TRUE(key.has_value());
    store->Store(client_, e.date, e.region, *key);
  }
  const RequestValidator validator(store, clock);
  const std::string client_secret = fixture_["client_secret"].get<std::string>();
  for (const char* region : {"us-east-1", "eu-west-2", "ap-south-1"}) {
    SCOPED_TRACE(region);
    const RequestSigner client_signer("http://gateway.local", region, clock);
    Result<SignedRequest> s = client_signer.SignRequest({.method = "GET", .path = "/b/k"}, client_, client_secret);
    ASSERT_TRUE(s.has_value());
    const Validation v = validator.ValidateRequest(testing::FromSigned(*s));
    if (std::string_view(region) == "ap-south-1") {  // never learned
      ASSERT_FALSE(v.Valid());
      EXPECT_EQ(v.error->What(), "failed to get signing key: unknown access key");
    } else {
      EXPECT_TRUE(v.Valid()) << v.error->What();
    }
  }
}

}  // namespace
}  // namespace kav::auth
