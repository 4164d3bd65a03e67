/*
 * Checks AwsChunkedReader in both modes through Drain, which reads in small pieces so that chunk
 * and buffer boundaries fall apart. The streaming tests feed hand-written wire text, covering
 * accepted variants of the framing and each refusal, and check that a failure sticks. The verified
 * tests build a genuinely signed upload with the client-side signing helper and rebuild the
 * request's seed from its headers. They then alter the wire or a chunk and check how much data is
 * handed on before a signature-mismatch AuthError.
 */
#include "proxy/aws_chunked_reader.h"

#include <gtest/gtest.h>

#include <string>

#include "auth/auth_error.h"
#include "auth/errors.h"
#include "proxy/testing/forwarder_testing.h"

namespace kav::proxy {
namespace {

using auth::AsAuthError;
using auth::AuthError;
using auth::AuthErrorCode;

using testing::StringBody;

// Reads everything; the bytes read before a failure are kept in `got`.
Result<void> Drain(kav::Reader& reader, std::string& got, size_t piece = 3) {
  // A read of 0 ends the loop; bytes from earlier reads stay in `got` when a later read fails, so
  // tests can compare what was handed on before an error.
  std::vector<char> buf(piece);
  for (;;) {
    KAV_ASSIGN_OR_RETURN(size_t n, reader.Read(buf));
    if (n == 0) return {};
    got.append(buf.data(), n);
  }
}

TEST(AwsChunkedReader, StreamingDecodesTheChunks) {
  struct Case {
    const char* name;
    std::string wire;
    std::string want;
  };
  // Streaming ignores the signatures in the first case. The 256-byte header is "1;" plus 254 'e',
  // exactly the limit before '\n'. The trailer case yields only "z", because nothing after the
  // final header line is read.
  const Case cases[] = {
      {"signed chunks 3, 2, 0", "3;chunk-signature=aa\r\nabc\r\n2;chunk-signature=bb\r\nde\r\n0;chunk-signature=cc\r\n\r\n", "abcde"},
      {"bare sizes, upper-case hex", "A\r\n0123456789\r\n0\r\n", "0123456789"},
      {"blanks around the size", " 2 \r\nxy\r\n0\r\n", "xy"},
      {"line feeds only in headers", "2\nxy\r\n0\n", "xy"},
      {"trailer after the end is left unread", "1\r\nz\r\n0\r\nx-amz-checksum-crc32:AAAA\r\n\r\n", "z"},
      {"header of exactly 256 bytes", "1;" + std::string(254, 'e') + "\nq\r\n0\r\n", "q"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StringBody source(c.wire, 2);
    AwsChunkedReader reader(source);
    std::string got;
    ASSERT_TRUE(Drain(reader, got).has_value());
    EXPECT_EQ(got, c.want);
  }
}

TEST(AwsChunkedReader, StreamingRefusesBrokenFraming) {
  struct Case {
    const char* name;
    std::string wire;
    const char* error;  // a part of the error text
  };
  // "3\r\nabcXY0\r\n" hands on "abc" and reports the bad trailer on the next read. "5\r\nab"
  // yields "ab", then meets the end of the body inside the chunk. "1\r\na\r\n" fails while reading
  // the next header.
  const Case cases[] = {
      {"data not followed by CRLF", "3\r\nabcXY0\r\n", "invalid chunk trailer: expected CRLF, got \"XY\""},
      {"header of 300 bytes", "1;" + std::string(298, 'e') + "\r\nq\r\n0\r\n", "chunk header exceeds maximum length (256 bytes)"},
      {"size that is not hex", "zz\r\n", "parsing chunk size \"zz\""},
      {"body ends inside a chunk", "5\r\nab", "unexpected end of body"},
      {"body ends before the final chunk", "1\r\na\r\n", "reading chunk header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StringBody source(c.wire);
    AwsChunkedReader reader(source);
    std::string got;
    Result<void> drained = Drain(reader, got);
    ASSERT_FALSE(drained.has_value());
    EXPECT_NE(drained.error().What().find(c.error), std::string::npos) << drained.error().What();
    // The failure sticks: no later read pretends the body ended cleanly.
    char buf[4];
    // After a failure, another Read still errors instead of returning 0.
    EXPECT_FALSE(reader.Read(buf).has_value());
  }
}

// The wire form and seed of a signed upload, made by the client-side helper.
struct SignedWire {
  std::string wire;
  auth::SigningContext seed;
};

SignedWire SignedUpload(const std::vector<std::string>& chunks, int tamper = -1) {
  testing::ClientCredentials creds{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"};
  testing::ClientRequestSpec wanted;
  wanted.method = "PUT";
  wanted.path = "/bucket/key";
  testing::ClientRequest upload = testing::SignChunkedUpload(wanted, creds, chunks, tamper);
  SignedWire out;
  (void)Drain(*upload.body, out.wire, 4096);
  const http::Headers& h = upload.request.headers;
  const std::string timestamp(h.Get("X-Amz-Date"));
  // The seed is rebuilt from the request: the first 8 characters of X-Amz-Date give the date for
  // the signing key and scope, and the signature is what follows "Signature=" (10 characters) in
  // Authorization.
  out.seed.key = auth::DeriveSigningKey(creds.secret_key, timestamp.substr(0, 8), creds.region);
  out.seed.timestamp = timestamp;
  out.seed.scope = auth::CredentialScope(timestamp.substr(0, 8), creds.region);
  const std::string_view authorization = h.Get("Authorization");
  out.seed.signature = std::string(authorization.substr(authorization.find("Signature=") + 10));
  return out;
}

TEST(AwsChunkedReader, VerifiedPassesAGenuineChain) {
  // The final "" chunk is signed too, so the chain ends with the signature of empty data.
  const SignedWire upload = SignedUpload({"hello ", "chunked ", "world", ""});
  StringBody source(upload.wire, 7);
  AwsChunkedReader reader(source, auth::ChunkSignatureChain(upload.seed));
  std::string got;
  ASSERT_TRUE(Drain(reader, got).has_value());
  EXPECT_EQ(got, "hello chunked world");
}

TEST(AwsChunkedReader, VerifiedHandsOnNothingOfABadChunk) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    int tamper;
    std::function<std::string(std::string)> edit;  // changes the wire after signing
    std::string want_before_failure;
  };
  auto replace_last_signature = [](std::string wire) {
    const size_t at = wire.rfind("chunk-signature=") + 16;
    // Flips the first character of the last signature, to '1' if it was '0' and to '0' otherwise,
    // so it always differs.
    wire[at] = wire[at] == '0' ? '1' : '0';
    return wire;
  };
  auto drop_signatures = [](std::string wire) {
    // Each header loses everything from ";chunk-signature=" up to its '\r', leaving bare sizes
    // such as "4\r\n".
    for (size_t at; (at = wire.find(";chunk-signature=")) != std::string::npos;) {
      wire.erase(at, wire.find('\r', at) - at);
    }
    return wire;
  };
  auto same = [](std::string wire) { return wire; };
  // The expected output shows the held-back rule. With chunk 1 tampered only "first" gets out, and
  // with chunk 0 tampered nothing does. An altered final signature lets "only" through before
  // failing, and missing signatures fail on the first chunk.
  const Case cases[] = {
      {"second chunk's data altered", {"first", "second", "third", ""}, 1, same, "first"},
      {"first chunk's data altered", {"first", "second", ""}, 0, same, ""},
      {"final empty chunk's signature altered", {"only", ""}, -1, replace_last_signature, "only"},
      {"no chunk signatures at all", {"data", ""}, -1, drop_signatures, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SignedWire upload = SignedUpload(c.chunks, c.tamper);
    StringBody source(c.edit(upload.wire));
    AwsChunkedReader reader(source, auth::ChunkSignatureChain(upload.seed));
    std::string got;
    // 64-byte pieces hold each of these chunks whole.
    Result<void> drained = Drain(reader, got, 64);
    ASSERT_FALSE(drained.has_value());
    EXPECT_EQ(got, c.want_before_failure);
    // The error must match the signature-mismatch sentinel and also be an AuthError carrying the
    // matching code.
    EXPECT_TRUE(Is(drained.error(), auth::ErrSignatureMismatch())) << drained.error().What();
    const AuthError* auth_error = AsAuthError(drained.error());
    ASSERT_NE(auth_error, nullptr);
    EXPECT_EQ(auth_error->code, AuthErrorCode::kErrCodeSignatureMismatch);
  }
}

TEST(AwsChunkedReader, VerifiedRefusesChunksTooLargeToHold) {
  // Only the seed of this upload is used; the wire is hand-written.
  const SignedWire upload = SignedUpload({"x", ""});
  // 0x1000001 is 16,777,217, one byte over kMaxVerifiedChunk (16 << 20 = 16,777,216); the first
  // Read fails before any data is needed, so the wire carries none.
  const std::string wire = "1000001;chunk-signature=00\r\n";  // 16 MiB + 1
  StringBody source(wire);
  AwsChunkedReader reader(source, auth::ChunkSignatureChain(upload.seed));
  char buf[16];
  auto n = reader.Read(buf);
  ASSERT_FALSE(n.has_value());
  EXPECT_NE(n.error().What().find("exceeds the largest verifiable chunk"), std::string::npos);
}

}  // namespace
}  // namespace kav::proxy
