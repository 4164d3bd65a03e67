// What one SigV4 check costs on the cache-hit path: a header-signed and a presigned GET through the
// real validator, the signer of upstream requests, the signing-key derivation, and as the yardstick
// the least crypto any validation needs (one SHA-256 of the canonical request and the HMAC of the
// string to sign, on OpenSSL objects prepared once). Run pinned to one core:
//   taskset -c 3 build/bench/auth/kav_auth_bench --benchmark_repetitions=3
//       --benchmark_report_aggregates_only=true
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "auth/credential_store.h"
#include "auth/request_signer.h"
#include "auth/request_validator.h"
#include "auth/sigv4.h"
#include "base/clock.h"
#include "http/request.h"

namespace kav::auth {
namespace {

constexpr char kAccessKey[] = "AKIDBENCHMARK0000001";
constexpr char kSecretKey[] = "bench/secret+key/0123456789abcdefghijkl";
constexpr char kRegion[] = "us-east-1";
const Clock::TimePoint kNow{std::chrono::seconds(1709634030)};  // 2024-03-05 10:20:30 UTC

std::shared_ptr<CredentialStore> Store() {
  auto store = std::make_shared<CredentialStore>();
  setenv("AWS_ACCESS_KEY_ID", kAccessKey, 1);
  setenv("AWS_SECRET_ACCESS_KEY", kSecretKey, 1);
  store->LoadFromEnv();
  unsetenv("AWS_ACCESS_KEY_ID");
  unsetenv("AWS_SECRET_ACCESS_KEY");
  return store;
}

// A GET as an SDK sends it: signed host, content hash and date, plus the headers nobody signs.
http::Request HeaderSignedGet(const Clock& clock) {
  const RequestSigner signer("http://gw.bench:8080", kRegion, clock);
  http::Headers client;
  client.Add("User-Agent", "aws-sdk-go-v2/1.24.0 os/linux lang/go#1.21 md/GOOS#linux api/s3#1.48.0");
  client.Add("Accept-Encoding", "identity");
  client.Add("Amz-Sdk-Invocation-Id", "5a0c2a36-2f0e-4b8c-9a8e-0c9a7f1f3b11");
  RequestToSign in;
  in.method = "GET";
  in.path = "/bench-bucket/objects/2024/03/05/part-00042.parquet";
  in.client_headers = &client;
  Result<SignedRequest> signed_request = signer.SignRequest(in, kAccessKey, kSecretKey);
  if (!signed_request) std::abort();
  http::Request r;
  r.method = signed_request->method;
  r.raw_path = std::string(in.path);
  r.path = std::string(in.path);
  r.headers = signed_request->headers;
  for (const http::Headers::Field& field : client) r.headers.Add(field.name, field.value);
  r.host = std::string(r.headers.Get("Host"));
  return r;
}

// A presigned GET as wrk replays it: every credential in the query, only host signed.
http::Request PresignedGet() {
  const std::string path = "/bench-bucket/objects/2024/03/05/part-00042.parquet";
  const std::string stamp = FormatAmzDate(kNow);
  const std::string query = fmt::format(
      "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential={}%2F20240305%2F{}%2Fs3%2Faws4_request"
      "&X-Amz-Date={}&X-Amz-Expires=3600&X-Amz-SignedHeaders=host",
      kAccessKey, kRegion, stamp);
  const std::string canonical =
      fmt::format("GET\n{}\n{}\nhost:gw.bench:8080\n\nhost\nUNSIGNED-PAYLOAD", path, query);
  const std::string signature = SignatureHex(
      DeriveSigningKey(kSecretKey, "20240305", kRegion),
      BuildStringToSign(stamp, CredentialScope("20240305", kRegion), canonical));
  http::Request r;
  r.method = "GET";
  r.raw_path = path;
  r.path = path;
  r.raw_query = query + "&X-Amz-Signature=" + signature;
  r.headers.Add("Host", "gw.bench:8080");
  r.headers.Add("User-Agent", "wrk");
  r.host = "gw.bench:8080";
  return r;
}

void RunValidation(benchmark::State& state, const http::Request& request) {
  FakeClock clock(kNow);
  const RequestValidator validator(Store(), clock);
  if (!validator.ValidateRequest(request).Valid()) {
    state.SkipWithError("the benchmark request does not validate");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(validator.ValidateRequest(request));
}

void BM_ValidateHeaderSigned(benchmark::State& state) {
  FakeClock clock(kNow);
  RunValidation(state, HeaderSignedGet(clock));
}
BENCHMARK(BM_ValidateHeaderSigned);

void BM_ValidatePresigned(benchmark::State& state) { RunValidation(state, PresignedGet()); }
BENCHMARK(BM_ValidatePresigned);

void BM_SignUpstream(benchmark::State& state) {
  FakeClock clock(kNow);
  const RequestSigner signer("http://upstream.bench:9000", kRegion, clock);
  http::Headers client;
  client.Add("Range", "bytes=0-4095");
  client.Add("X-Amz-Content-Sha256", std::string(kUnsignedPayload));
  RequestToSign in;
  in.method = "GET";
  in.path = "/bench-bucket/objects/2024/03/05/part-00042.parquet";
  in.client_headers = &client;
  for (auto _ : state) benchmark::DoNotOptimize(signer.SignRequest(in, kAccessKey, kSecretKey));
}
BENCHMARK(BM_SignUpstream);

void BM_DeriveSigningKey(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(DeriveSigningKey(kSecretKey, "20240305", kRegion));
}
BENCHMARK(BM_DeriveSigningKey);

// The yardstick: the canonical request and string to sign are given; only their crypto is timed,
// on a digest context and a keyed-per-call HMAC context that were fetched and made once.
void BM_BareCrypto(benchmark::State& state) {
  FakeClock clock(kNow);
  const http::Request request = HeaderSignedGet(clock);
  const std::string canonical = BuildCanonicalRequest(
      request, request.Query(), {"host", "x-amz-content-sha256", "x-amz-date"},
      request.headers.Get("X-Amz-Content-Sha256"));
  const std::string string_to_sign_head =
      fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n", FormatAmzDate(kNow), CredentialScope("20240305", kRegion));
  const SigningKey key = DeriveSigningKey(kSecretKey, "20240305", kRegion);

  EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_MAC_CTX* mac = EVP_MAC_CTX_new(hmac);
  char digest_name[] = "SHA256";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0), OSSL_PARAM_END};
  EVP_MAC_CTX_set_params(mac, params);
  std::string string_to_sign = string_to_sign_head;
  for (auto _ : state) {
    std::array<unsigned char, 32> hash{};
    unsigned int hash_len = 0;
    EVP_DigestInit_ex(md, sha256, nullptr);
    EVP_DigestUpdate(md, canonical.data(), canonical.size());
    EVP_DigestFinal_ex(md, hash.data(), &hash_len);
    string_to_sign.resize(string_to_sign_head.size());
    for (const unsigned char byte : hash) {
      string_to_sign.push_back("0123456789abcdef"[byte >> 4]);
      string_to_sign.push_back("0123456789abcdef"[byte & 0x0f]);
    }
    std::array<unsigned char, 32> signature{};
    size_t signature_len = 0;
    EVP_MAC_init(mac, key.data(), key.size(), nullptr);
    EVP_MAC_update(mac, reinterpret_cast<const unsigned char*>(string_to_sign.data()),
                   string_to_sign.size());
    EVP_MAC_final(mac, signature.data(), &signature_len, signature.size());
    benchmark::DoNotOptimize(signature);
  }
  EVP_MAC_CTX_free(mac);
  EVP_MD_CTX_free(md);
  EVP_MAC_free(hmac);
  EVP_MD_free(sha256);
}
BENCHMARK(BM_BareCrypto);

}  // namespace
}  // namespace kav::auth

BENCHMARK_MAIN();
