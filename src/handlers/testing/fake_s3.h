// Test helper: a FakeService behaviour that answers like a small in-memory S3 (buckets, objects,
// listings), enough for real S3 clients (boto3, the aws CLI) to work against the front end.
// Object bodies are streamed and counted; only small ones are kept, so a large upload through the
// front end can be checked for memory use. For tests only (header-only). Thread-safe.
#pragma once

#include <openssl/evp.h>

#include <map>
#include <mutex>
#include <set>
#include <string>

#include <fmt/format.h>

#include "handlers/testing/fake_service.h"
#include "http/wire_format.h"

namespace kav::handlers::testing {

// Install it with SetBehaviour(fake.Behaviour()). Objects are keyed by "bucket/key" in one map,
// and every map and largest_ are guarded by mu_.
class FakeS3 {
 public:
  // 1 << 20 = 1048576 bytes.
  static constexpr size_t kKeepLimit = 1 << 20;  // bodies up to this size are kept

  struct Object {
    // When size is over kKeepLimit the body stays empty, and Get then fails for that object after
    // writing its headers.
    std::string body;  // empty when too large to keep
    // Payload length: the decoded length for a kept aws-chunked body, otherwise the raw bytes
    // received.
    uint64_t size = 0;
    std::string etag;
  };
  struct Upload {
    uint64_t size = 0;
    bool expect_continue = false;
  };

  // The lambda captures this, so the FakeS3 must outlive every request served through it.
  FakeService::Behaviour Behaviour() {
    return [this](const std::string& op, http::ResponseWriter& w, http::Request& r) { return Serve(op, w, r); };
  }

  // What the largest upload so far looked like.
  Upload LargestUpload() {
    std::lock_guard lock(mu_);
    return largest_;
  }

 private:
  // "/b/k/x" gives {"b", "k/x"} and "/b" gives {"b", ""}; the path must start with '/', since its
  // first character is dropped.
  static std::pair<std::string, std::string> BucketKey(const std::string& path) {
    std::string rest = path.substr(1);
    size_t slash = rest.find('/');
    if (slash == std::string::npos) return {rest, ""};
    return {rest.substr(0, slash), rest.substr(slash + 1)};
  }

  // The payload of an aws-chunked body: "<hex size>[;ext]\r\n<data>\r\n" ... "0\r\n<trailers>\r\n".
  static std::string DecodeAwsChunked(const std::string& raw) {
    std::string out;
    size_t pos = 0;
    while (pos < raw.size()) {
      size_t eol = raw.find("\r\n", pos);
      // A chunk line without CRLF ends decoding, and what was decoded so far is returned.
      if (eol == std::string::npos) break;
      // The size is the hex digits before ';' or '\r', so "a;chunk-signature=..." gives 10; pos
      // then skips the line, the 10 data bytes and their CRLF.
      size_t size = std::stoul(raw.substr(pos, raw.find_first_of(";\r", pos) - pos), nullptr, 16);
      // The zero-size chunk ends the payload, and any trailers after it are ignored.
      if (size == 0) break;
      out += raw.substr(eol + 2, size);
      pos = eol + 2 + size + 2;
    }
    return out;
  }

  static void XmlReply(http::ResponseWriter& w, int status, const std::string& body) {
    w.Header().Set("Content-Type", "application/xml");
    w.WriteHeader(status);
    (void)w.WriteString(body);
  }

  static void NoSuch(http::ResponseWriter& w, const std::string& code) {
    XmlReply(w, 404, "<Error><Code>" + code + "</Code><Message>not found</Message></Error>");
  }

  Result<void> Put(http::ResponseWriter& w, http::Request& r, const std::string& bucket, const std::string& key) {
    // The ETag is the MD5 of the bytes as received, computed while streaming, so large bodies are
    // never held whole.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md5(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_DigestInit_ex(md5.get(), EVP_md5(), nullptr);
    Object object;
    std::string kept;
    char buf[64 * 1024];
    for (;;) {
      KAV_ASSIGN_OR_RETURN(size_t n, r.body->Read(buf));
      if (n == 0) break;
      EVP_DigestUpdate(md5.get(), buf, n);
      object.size += n;
      // Bytes are appended only while the total stays within kKeepLimit; past that, kept is only a
      // prefix and is dropped at the check below.
      if (kept.size() + n <= kKeepLimit) kept.append(buf, n);
    }
    // The body counts as aws-chunked when either the content encoding or a streaming payload hash
    // says so.
    bool aws_chunked = r.headers.Get("Content-Encoding").find("aws-chunked") != std::string_view::npos ||
                       r.headers.Get("X-Amz-Content-Sha256").starts_with("STREAMING-");
    // Decoding happens only when the raw body was kept whole; a larger chunked body keeps its raw
    // size, and the ETag stays the digest of the raw bytes.
    if (aws_chunked && object.size <= kKeepLimit) {
      kept = DecodeAwsChunked(kept);
      object.size = kept.size();
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(md5.get(), digest, &len);
    object.etag = "\"";
    for (unsigned i = 0; i < len; ++i) object.etag += fmt::format("{:02x}", digest[i]);
    object.etag += "\"";
    if (object.size <= kKeepLimit) object.body = std::move(kept);
    {
      std::lock_guard lock(mu_);
      // >= lets a later upload of equal size replace the record.
      if (object.size >= largest_.size) {
        // Records whether the largest upload asked for 100-continue, comparing the header value
        // case-insensitively.
        largest_ = Upload{object.size, http::EqualFold(r.headers.Get("Expect"), "100-continue")};
      }
      buckets_.insert(bucket);
      w.Header().Set("ETag", object.etag);
      objects_[bucket + "/" + key] = std::move(object);
    }
    w.WriteHeader(200);
    return {};
  }

  Result<void> Get(http::ResponseWriter& w, http::Request& r, const std::string& bucket, const std::string& key) {
    Object object;
    {
      std::lock_guard lock(mu_);
      auto it = objects_.find(bucket + "/" + key);
      if (it == objects_.end()) {
        NoSuch(w, "NoSuchKey");
        return {};
      }
      // The object is copied so the lock is released before writing, which may block on the
      // client.
      object = it->second;
    }
    w.Header().Set("ETag", object.etag);
    w.Header().Set("Content-Type", "application/octet-stream");
    w.Header().Set("Last-Modified", http::HttpDate(0));
    w.Header().Set("Content-Length", std::to_string(object.size));
    w.WriteHeader(200);
    // HEAD gets the same headers, with Content-Length, but no body.
    if (r.method == "HEAD") return {};
    // This error comes after the headers were written, so the front end only logs it and the
    // client sees a short body.
    if (object.body.size() != object.size) return Fail("object too large to have been kept");
    return w.WriteString(object.body);
  }

  Result<void> List(http::ResponseWriter& w, http::Request& r, const std::string& bucket) {
    http::QueryValues query = r.Query();
    std::string prefix(query.Get("prefix"));
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult "
                      "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Name>" + bucket + "</Name><Prefix>" +
                      prefix + "</Prefix><IsTruncated>false</IsTruncated>";
    int count = 0;
    {
      std::lock_guard lock(mu_);
      for (const auto& [path, object] : objects_) {
        // Matching on "bucket/prefix" keeps other buckets out, and std::map gives the keys in
        // sorted order.
        if (!path.starts_with(bucket + "/" + prefix)) continue;
        ++count;
        xml += fmt::format("<Contents><Key>{}</Key><LastModified>2026-01-01T00:00:00.000Z</LastModified>"
                           "<ETag>{}</ETag><Size>{}</Size><StorageClass>STANDARD</StorageClass></Contents>",
                           path.substr(bucket.size() + 1), object.etag, object.size);
      }
    }
    // Every match goes into this one reply, so IsTruncated is always false.
    xml += fmt::format("<KeyCount>{}</KeyCount><MaxKeys>1000</MaxKeys></ListBucketResult>", count);
    XmlReply(w, 200, xml);
    return {};
  }

  Result<void> Serve(const std::string& op, http::ResponseWriter& w, http::Request& r) {
    auto [bucket, key] = BucketKey(r.path);
    if (op == "PutObject") return Put(w, r, bucket, key);
    if (op == "GetObject" || op == "HeadObject") return Get(w, r, bucket, key);
    if (op == "DeleteObject") {
      std::lock_guard lock(mu_);
      objects_.erase(bucket + "/" + key);
      w.WriteHeader(204);
      return {};
    }
    // Bucket-level and service-level requests reach the fake as Passthrough with an empty key.
    if (op == "Passthrough" && key.empty()) {
      // Only a PUT with no query creates a bucket; a PUT with a query falls through to the 501
      // reply.
      if (r.method == "PUT" && r.raw_query.empty()) {
        std::lock_guard lock(mu_);
        buckets_.insert(bucket);
        w.Header().Set("Location", "/" + bucket);
        w.WriteHeader(200);
        return {};
      }
      // HEAD answers 200 for any bucket name, even one never created.
      if (r.method == "HEAD") {
        w.WriteHeader(200);
        return {};
      }
      if (r.method == "GET" && !bucket.empty()) return List(w, r, bucket);
      // An empty bucket means the path was "/", which lists every bucket.
      if (r.method == "GET") {
        std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListAllMyBucketsResult><Buckets>";
        std::lock_guard lock(mu_);
        for (const std::string& b : buckets_) {
          xml += "<Bucket><Name>" + b + "</Name><CreationDate>2026-01-01T00:00:00.000Z</CreationDate></Bucket>";
        }
        XmlReply(w, 200, xml + "</Buckets><Owner><ID>fake</ID></Owner></ListAllMyBucketsResult>");
        return {};
      }
    }
    // Anything else gets a 501 that names the operation. It returns success, so the front end
    // sends this reply instead of replacing it with its own error.
    XmlReply(w, 501, "<Error><Code>NotImplemented</Code><Message>" + op + "</Message></Error>");
    return {};
  }

  std::mutex mu_;
  std::set<std::string> buckets_;
  std::map<std::string, Object> objects_;
  Upload largest_;
};

}  // namespace kav::handlers::testing
