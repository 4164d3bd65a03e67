// Test helpers for the forwarders: client requests signed the way S3 clients sign them (also as
// aws-chunked uploads with chunk signatures), request bodies from memory or generated on the fly,
// and a response writer that records what a client would receive.
// For tests only (header-only, so it never enters the library). Not thread-safe.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "auth/chunk_signature.h"
#include "auth/request_signer.h"
#include "auth/sigv4.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/crypto.h"
#include "http/request.h"
#include "http/response_writer.h"

namespace kav::proxy::testing {

// A body served from memory in pieces of at most `piece` bytes.
class StringBody final : public kav::Reader {
 public:
  explicit StringBody(std::string data, size_t piece = 1 << 20)
      : data_(std::move(data)), piece_(piece) {}
  Result<size_t> Read(std::span<char> buffer) override {
    const size_t n = std::min({buffer.size(), data_.size() - pos_, piece_});
    std::copy_n(data_.data() + pos_, n, buffer.data());
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
  size_t piece_;
};

// The byte at `offset` of a generated body: a pattern that is not periodic at power-of-two
// distances, so that lost, repeated or shifted blocks show.
inline char PatternByte(uint64_t offset) { return static_cast<char>((offset * 7919 + offset / 4099) % 251); }

// A body of `size` pattern bytes, generated as it is read (never held whole).
class PatternBody final : public kav::Reader {
 public:
  explicit PatternBody(uint64_t size) : size_(size) {}
  Result<size_t> Read(std::span<char> buffer) override {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(buffer.size(), size_ - pos_));
    for (size_t i = 0; i < n; ++i) buffer[i] = PatternByte(pos_ + i);
    pos_ += n;
    return n;
  }

 private:
  uint64_t size_;
  uint64_t pos_ = 0;
};

// Records an answer as a client would receive it.
class RecordingWriter final : public http::ResponseWriter {
 public:
  // With `keep_body` false only the length and the pattern check of the body are kept.
  explicit RecordingWriter(bool keep_body = true) : keep_body_(keep_body) {}

  // Runs when the status is fixed, before anything of the answer is taken.
  std::function<void(int status)> on_status;

  http::Headers& Header() override { return headers_; }
  void WriteHeader(int status) override {
    if (status_ != 0) return;
    status_ = status;
    if (on_status) on_status(status);
  }
  Result<void> Write(std::span<const char> data) override {
    if (status_ == 0) WriteHeader(200);
    for (size_t i = 0; i < data.size(); ++i) {
      if (data[i] != PatternByte(body_bytes_ + i)) pattern_intact_ = false;
    }
    body_bytes_ += data.size();
    if (keep_body_) body_.append(data.data(), data.size());
    return {};
  }
  Result<void> Flush() override { return {}; }
  bool Committed() const override { return status_ != 0; }
  int Status() const override { return status_; }
  void Abort() override { aborted_ = true; }

  const http::Headers& headers() const { return headers_; }
  // True once the response was aborted: a real server would break the transfer off.
  bool aborted() const { return aborted_; }
  const std::string& body() const { return body_; }
  uint64_t body_bytes() const { return body_bytes_; }
  // True when every body byte so far is the PatternByte of its offset.
  bool pattern_intact() const { return pattern_intact_; }

 private:
  bool keep_body_;
  http::Headers headers_;
  int status_ = 0;
  std::string body_;
  uint64_t body_bytes_ = 0;
  bool pattern_intact_ = true;
  bool aborted_ = false;
};

struct ClientCredentials {
  std::string access_key;
  std::string secret_key;
  std::string region = "us-east-1";
};

// What a client sends, before it is signed.
struct ClientRequestSpec {
  std::string method = "GET";
  std::string path = "/";        // decoded
  std::string raw_query{};       // encoded, without "?"
  http::Headers headers{};       // besides those the signature adds
  std::string host = "gateway.test";
  // The X-Amz-Content-Sha256 to sign; empty: the SHA-256 of `body`.
  std::string payload_hash{};
  // The time of signing; nullptr: now.
  const Clock* clock = nullptr;
};

// A signed client request together with the body it points to. Move-only; the request stays valid
// while this object lives.
struct ClientRequest {
  http::Request request;
  std::unique_ptr<kav::Reader> body;
};

// The request as a client with `creds` would send it to the gateway at wanted.host.
inline ClientRequest SignClientRequest(const ClientRequestSpec& wanted, const ClientCredentials& creds,
                                       std::unique_ptr<kav::Reader> body, int64_t content_length) {
  auth::RequestSigner signer("http://" + wanted.host, creds.region,
                            wanted.clock != nullptr ? *wanted.clock : SystemClock());
  auth::RequestToSign to_sign;
  to_sign.method = wanted.method;
  to_sign.path = wanted.path;
  to_sign.raw_query = wanted.raw_query;
  to_sign.has_body = content_length != 0;
  to_sign.body_hash = wanted.payload_hash;
  to_sign.client_headers = &wanted.headers;
  auto signed_request = signer.SignRequest(to_sign, creds.access_key, creds.secret_key);
  ClientRequest out;
  http::Request& r = out.request;
  r.method = wanted.method;
  r.path = wanted.path;
  const std::string_view url = signed_request->url;
  const size_t path_start = url.find('/', url.find("://") + 3);
  r.raw_path = std::string(url.substr(path_start, url.find('?', path_start) - path_start));
  r.raw_query = wanted.raw_query;
  r.headers = signed_request->headers;
  for (const http::Headers::Field& field : wanted.headers) {
    if (!r.headers.Has(field.name)) r.headers.Add(field.name, field.value);
  }
  r.host = wanted.host;
  r.remote_addr = "127.0.0.1:50000";
  r.content_length = content_length;
  r.ctx = Background();
  out.body = std::move(body);
  r.body = out.body.get();
  return out;
}

inline ClientRequest SignClientRequest(const ClientRequestSpec& wanted, const ClientCredentials& creds,
                                       std::string body = "") {
  ClientRequestSpec with_hash = wanted;
  if (with_hash.payload_hash.empty()) with_hash.payload_hash = HashSHA256(body);
  const int64_t length = static_cast<int64_t>(body.size());
  return SignClientRequest(with_hash, creds, std::make_unique<StringBody>(std::move(body)), length);
}

// `r` as a client puts it on the wire, with `body` after the head.
inline std::string ToWire(const http::Request& r, std::string_view body = "") {
  std::string wire = r.method + " " + r.RequestUri() + " HTTP/1.1\r\n";
  for (const http::Headers::Field& field : r.headers) wire += field.name + ": " + field.value + "\r\n";
  wire += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  return wire.append(body);
}

// The aws-chunked upload of `chunks` (the last must be empty) as a client signs it, chaining each
// chunk signature from the request's own signature. `tamper` (chunk index, or -1) flips a data byte
// after that chunk was signed.
inline ClientRequest SignChunkedUpload(ClientRequestSpec wanted, const ClientCredentials& creds,
                                       const std::vector<std::string>& chunks, int tamper = -1) {
  size_t decoded = 0;
  for (const std::string& c : chunks) decoded += c.size();
  wanted.payload_hash = std::string(auth::kStreamingPayload);
  wanted.headers.Set("X-Amz-Decoded-Content-Length", std::to_string(decoded));
  if (!wanted.headers.Has("Content-Encoding")) wanted.headers.Set("Content-Encoding", "aws-chunked");
  ClientRequest out = SignClientRequest(wanted, creds, nullptr, -1);
  const http::Headers& h = out.request.headers;
  const std::string timestamp(h.Get("X-Amz-Date"));
  const std::string date = timestamp.substr(0, 8);
  const std::string_view authorization = h.Get("Authorization");
  auth::SigningContext seed;
  seed.key = auth::DeriveSigningKey(creds.secret_key, date, creds.region);
  seed.timestamp = timestamp;
  seed.scope = auth::CredentialScope(date, creds.region);
  seed.signature = std::string(authorization.substr(authorization.find("Signature=") + 10));
  auth::ChunkSignatureChain chain(seed);
  std::string wire;
  for (size_t i = 0; i < chunks.size(); ++i) {
    std::string data = chunks[i];
    const std::string signature = chain.Next(HashSHA256(data));
    if (static_cast<int>(i) == tamper && !data.empty()) data[0] = static_cast<char>(data[0] ^ 1);
    char size_hex[32];
    std::snprintf(size_hex, sizeof size_hex, "%zx", data.size());
    wire += std::string(size_hex) + ";chunk-signature=" + signature + "\r\n" + data + "\r\n";
  }
  out.request.content_length = static_cast<int64_t>(wire.size());
  out.body = std::make_unique<StringBody>(std::move(wire), 5);  // tiny pieces: headers split across reads
  out.request.body = out.body.get();
  return out;
}

}  // namespace kav::proxy::testing
