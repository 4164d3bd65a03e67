// Whatever this subsystem logs, and every error text it hands to callers (who log them), must leave
// out secrets, signatures, signing keys and whole access keys.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "auth/testing/auth_testing.h"
#include "auth/key_unwrapper.h"
#include "auth/redact.h"
#include "auth/request_signer.h"
#include "auth/request_validator.h"
#include "base/log.h"
#include "support/log_capture.h"

namespace kav::auth {
namespace {

constexpr char kAccessKey[] = "AKIAREDACTIONTEST777";
constexpr char kSecretKey[] = "redaction-secret-KEY-value";


TEST(MaskAccessKey, ShowsAtMostTheLastFourCharacters) {
  EXPECT_EQ(MaskAccessKey("AKIAIOSFODNN7EXAMPLE"), "...MPLE");
  EXPECT_EQ(MaskAccessKey("ABCDE"), "...BCDE");
  EXPECT_EQ(MaskAccessKey("ABCD"), "...");
  EXPECT_EQ(MaskAccessKey(""), "...");
}

TEST(LogRedaction, NoSecretSignatureOrWholeAccessKeyLeaks) {
  kav::testing::LogCapture log;
  std::vector<std::string> texts;  // error texts that callers would log

  const Clock::TimePoint t{std::chrono::seconds(1709634030)};
  FakeClock clock(t);
  auto store = testing::StoreWith(kAccessKey, kSecretKey);
  const RequestValidator validator(store, clock);
  const RequestValidator wrong(testing::StoreWith(kAccessKey, "another-secret"), clock);
  const RequestSigner signer("https://user:pa55word@upstream.test", "us-east-1", clock);
  Result<SignedRequest> s = signer.SignRequest({.method = "GET", .path = "/b/k"}, kAccessKey, kSecretKey);
  ASSERT_TRUE(s.has_value());
  const std::string authorization(s->headers.Get("Authorization"));
  const std::string signature = authorization.substr(authorization.find("Signature=") + 10);
  http::Request r = testing::FromSigned(*s);

  for (const RequestValidator* v : {&validator, &wrong}) {
    const Validation result = v->ValidateRequest(r);
    if (result.error) texts.push_back(result.error->What());
  }
  clock.Advance(std::chrono::hours(1));
  texts.push_back(validator.ValidateRequest(r).error->What());
  texts.push_back(store->GetSecretKey("AKIAUNKNOWNKEY000001").error().What());
  texts.push_back(RequestSigner("https://user:pa55word@", "r").SignRequest({.method = "GET"}, "a", "b").error().What());

  Result<std::unique_ptr<KeyUnwrapper>> unwrapper = KeyUnwrapper::New(kSecretKey);
  ASSERT_TRUE(unwrapper.has_value());
  texts.push_back((*unwrapper)->Unwrap(std::string(60, 'A'), kAccessKey).error().What());

  std::string all = log.All();
  for (const std::string& text : texts) all.append(text).push_back('\n');
  EXPECT_NE(all.find(MaskAccessKey(kAccessKey)), std::string::npos) << all;  // something was logged
  for (std::string_view secret : {std::string_view(kSecretKey), std::string_view(kAccessKey),
                                  std::string_view("AKIAUNKNOWNKEY000001"), std::string_view(signature),
                                  std::string_view(authorization), std::string_view("pa55word")}) {
    EXPECT_EQ(all.find(secret), std::string::npos) << "leaked: " << secret << "\n" << all;
  }
}

}  // namespace
}  // namespace kav::auth
