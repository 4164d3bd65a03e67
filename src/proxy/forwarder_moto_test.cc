// The re-signing forwarder in front of a real S3 server that checks every signature (moto), driven
// by a real S3 client (boto3) through a minimal HTTP listener, or directly where no client can
// produce the request (signed aws-chunked uploads, bodies generated on the fly).
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "auth/auth_error.h"
#include "handlers/error_handling.h"
#include "http/testing/raw_client.h"
#include "proxy/testing/forwarder_testing.h"
#include "proxy/testing/moto_forwarding.h"
#include "proxy/testing/observability_testing.h"
#include "support/moto_server.h"
#include "support/run_process.h"

namespace kav::proxy {
namespace {

using auth::AsAuthError;
using auth::AuthErrorCode;

using kav::testing::MotoServer;
using kav::testing::ProcessResult;
using testing::ClientCredentials;
using testing::ClientRequest;
using testing::ClientRequestSpec;
using testing::RecordingWriter;

// The count of kav_upstream_request_duration_seconds observations for `method`.
double UpstreamRequests(std::string_view method) {
  // Reads the histogram's count series for one method label, so a test can tell whether a request
  // reached the upstream.
  return testing::MetricValue("kav_upstream_request_duration_seconds_count{method=\"" +
                              std::string(method) + "\"}");
}

// Peak resident memory of this process since the last ResetPeakMemory, in bytes.
int64_t PeakResidentBytes() {
  // VmHWM is the peak resident set in kB; -1 comes back when the line is absent.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // substr(6) skips "VmHWM:". std::stoll skips the leading spaces and stops at " kB", and the
    // result is scaled to bytes.
    if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6)) * 1024;
  }
  return -1;
}
// AddressSanitizer keeps freed blocks resident for a while (its quarantine), so resident memory
// does not show what the code holds.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitizerKeepsFreedMemory = true;
#else
constexpr bool kSanitizerKeepsFreedMemory = false;
#endif

// Writing "5" to clear_refs resets the VmHWM peak on Linux. The result is false when the file
// cannot be written.
bool ResetPeakMemory() { return static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5"); }

class ForwarderMotoTest : public ::testing::Test {
 protected:
  // The moto server, forwarder and listener are made once for the suite and kept in raw statics.
  // Every test shares them and the upstream's buckets, so each test uses bucket names of its own.
  static void SetUpTestSuite() {
    auto started = testing::StartMotoForwarding();
    ASSERT_TRUE(started.has_value()) << started.error().What();
    moto_ = started->moto.release();
    forwarder_ = started->forwarder.release();
    // Errors are answered as the gateway's front end answers them.
    listener_ = new http::testing::RunningServer([](http::ResponseWriter& w, http::Request& r) {
      handlers::HandleWithError(w, r, [](http::ResponseWriter& tracked, http::Request& req) {
        // Forwarding uses the request's own context, so the listener's request lifetime bounds the
        // upstream call.
        return forwarder_->Forward(req.ctx, tracked, req);
      });
    });
  }

  static void TearDownTestSuite() {
    // Deleted in reverse order of creation: first the listener that calls the forwarder, then the
    // forwarder, then the upstream it talks to.
    delete listener_;
    delete forwarder_;
    delete moto_;
    listener_ = nullptr;
    forwarder_ = nullptr;
    moto_ = nullptr;
  }

  static std::string ListenerUrl() { return "http://127.0.0.1:" + std::to_string(listener_->port()); }

  // Runs a boto3 script against the listener (see testing::RunBoto3).
  static ProcessResult Boto3(const std::string& script, std::vector<std::string> args = {},
                             const std::string& secret = "", const std::string& endpoint = "") {
    // An empty endpoint means the listener, so scripts go through the forwarder by default. A
    // non-empty secret lets a test sign with other credentials.
    return testing::RunBoto3(*moto_, endpoint.empty() ? ListenerUrl() : endpoint, script, args, secret);
  }

  // Creates a bucket straight at the upstream, for tests that drive the forwarder directly.
  static void CreateBucketUpstream(const std::string& bucket) {
    // Moto's own endpoint sends create_bucket straight to the upstream, past the forwarder.
    const ProcessResult r = Boto3("s3.create_bucket(Bucket=args[0])", {bucket}, "", moto_->endpoint());
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  static ClientCredentials Credentials() {
    return {moto_->access_key(), moto_->secret_key(), MotoServer::kRegion};
  }

  static inline MotoServer* moto_ = nullptr;
  static inline RequestForwarder* forwarder_ = nullptr;
  static inline http::testing::RunningServer* listener_ = nullptr;
};

// Covers PUT with metadata (one value holds two spaces), HEAD, a ranged GET with 206 and
// Content-Range, copy, tagging and delete, all through the forwarder's re-signing.
TEST_F(ForwarderMotoTest, ObjectOperationsThroughARealClient) {
  const ProcessResult r = Boto3(R"(
b = "fwd-objects"
s3.create_bucket(Bucket=b)
s3.put_object(Bucket=b, Key="plain.txt", Body=b"hello world",
              Metadata={"note": "two  spaces", "Color": "Blue"}, ContentType="text/plain")
h = s3.head_object(Bucket=b, Key="plain.txt")
assert h["ContentLength"] == 11, h
assert h["Metadata"] == {"note": "two  spaces", "color": "Blue"}, h["Metadata"]
assert s3.get_object(Bucket=b, Key="plain.txt")["Body"].read() == b"hello world"
ranged = s3.get_object(Bucket=b, Key="plain.txt", Range="bytes=2-5")
assert ranged["ResponseMetadata"]["HTTPStatusCode"] == 206
assert ranged["Body"].read() == b"llo "
assert ranged["ContentRange"] == "bytes 2-5/11", ranged["ContentRange"]

s3.copy_object(Bucket=b, Key="copy.txt", CopySource={"Bucket": b, "Key": "plain.txt"})
assert s3.get_object(Bucket=b, Key="copy.txt")["Body"].read() == b"hello world"

s3.put_object_tagging(Bucket=b, Key="plain.txt",
                      Tagging={"TagSet": [{"Key": "team", "Value": "storage"}]})
tags = s3.get_object_tagging(Bucket=b, Key="plain.txt")["TagSet"]
assert tags == [{"Key": "team", "Value": "storage"}], tags

s3.delete_object(Bucket=b, Key="copy.txt")
assert error_code(s3.head_object, Bucket=b, Key="copy.txt") == "404"
assert error_code(s3.get_object, Bucket=b, Key="copy.txt") == "NoSuchKey"
)");
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

TEST_F(ForwarderMotoTest, ListingWithPrefixAndContinuation) {
  // MaxKeys 2 over five matching keys takes three pages, so the continuation token must make the
  // round trip. The key "other" checks that Prefix is passed on.
  const ProcessResult r = Boto3(R"(
b = "fwd-listing"
s3.create_bucket(Bucket=b)
for i in range(5):
    s3.put_object(Bucket=b, Key="logs-%d" % i, Body=b"x")
s3.put_object(Bucket=b, Key="other", Body=b"x")
keys, token = [], None
pages = 0
while True:
    kw = {"Bucket": b, "Prefix": "logs-", "MaxKeys": 2}
    if token:
        kw["ContinuationToken"] = token
    page = s3.list_objects_v2(**kw)
    pages += 1
    keys += [o["Key"] for o in page.get("Contents", [])]
    if not page["IsTruncated"]:
        break
    token = page["NextContinuationToken"]
assert keys == ["logs-%d" % i for i in range(5)], keys
assert pages == 3, pages
names = [x["Name"] for x in s3.list_buckets()["Buckets"]]
assert b in names, names
)");
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

TEST_F(ForwarderMotoTest, MultipartUpload) {
  // The first part is 5 MiB because S3 requires every part but the last to be at least that large.
  // The ETag's "-2" suffix marks an object completed from two parts.
  const ProcessResult r = Boto3(R"(
b = "fwd-multipart"
s3.create_bucket(Bucket=b)
up = s3.create_multipart_upload(Bucket=b, Key="big")["UploadId"]
p1 = b"a" * (5 * 1024 * 1024)
p2 = b"tail"
e1 = s3.upload_part(Bucket=b, Key="big", UploadId=up, PartNumber=1, Body=p1)["ETag"]
e2 = s3.upload_part(Bucket=b, Key="big", UploadId=up, PartNumber=2, Body=p2)["ETag"]
parts = s3.list_parts(Bucket=b, Key="big", UploadId=up)["Parts"]
assert [p["PartNumber"] for p in parts] == [1, 2], parts
done = s3.complete_multipart_upload(Bucket=b, Key="big", UploadId=up, MultipartUpload={
    "Parts": [{"PartNumber": 1, "ETag": e1}, {"PartNumber": 2, "ETag": e2}]})
assert done["ETag"].endswith('-2"'), done["ETag"]
body = s3.get_object(Bucket=b, Key="big")["Body"].read()
assert body == p1 + p2, len(body)
aborted = s3.create_multipart_upload(Bucket=b, Key="gone")["UploadId"]
s3.abort_multipart_upload(Bucket=b, Key="gone", UploadId=aborted)
)");
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

TEST_F(ForwarderMotoTest, OddKeysReachTheObjectTheyName) {
  // Keys that moto itself verifies correctly, with its signature check on.
  const ProcessResult checked = Boto3(R"(
b = "fwd-odd-keys"
s3.create_bucket(Bucket=b)
for k in args:
    s3.put_object(Bucket=b, Key=k, Body=k.encode())
    assert s3.get_object(Bucket=b, Key=k)["Body"].read() == k.encode(), k
listed = sorted(o["Key"] for o in s3.list_objects_v2(Bucket=b)["Contents"])
assert listed == sorted(args), listed
)",
                                      {"x//y", "a?b", "dir/./z", "dir/../w"});
  EXPECT_EQ(checked.exit_code, 0) << checked.err;

  // Keys whose correct signatures moto's own check gets wrong (see moto_server.h): our validator
  // still checks the client's signature on the way in; moto's check is off for these requests.
  ASSERT_TRUE(moto_->SetAuth(false).has_value());
  const ProcessResult unchecked = Boto3(R"(
b = "fwd-odd-keys-2"
s3.create_bucket(Bucket=b)
for k in args:
    s3.put_object(Bucket=b, Key=k, Body=k.encode(), Metadata={"k": "v  w"})
    assert s3.get_object(Bucket=b, Key=k)["Body"].read() == k.encode(), k
    assert s3.head_object(Bucket=b, Key=k)["Metadata"] == {"k": "v  w"}, k
listed = sorted(o["Key"] for o in s3.list_objects_v2(Bucket=b, Prefix="")["Contents"])
assert listed == sorted(args), listed
assert [o["Key"] for o in s3.list_objects_v2(Bucket=b, Prefix="dir/")["Contents"]] == ["dir/ü"]
)",
                                        {"a b+c", "\xC3\xBC", "dir/\xC3\xBC", "~!*'()$&=;:@,", "100%"});
  // Restored before the result is checked, so later tests run with moto's signature check on.
  ASSERT_TRUE(moto_->SetAuth(true).has_value());
  EXPECT_EQ(unchecked.exit_code, 0) << unchecked.err;
}

TEST_F(ForwarderMotoTest, WrongSecretIsRefusedBeforeTheUpstream) {
  CreateBucketUpstream("fwd-refused");
  // Counts taken before the script; they must not move, because a request with a bad signature
  // never reaches the upstream.
  const double gets_before = UpstreamRequests("GET");
  const double puts_before = UpstreamRequests("PUT");
  // The last argument signs with a wrong secret while the access key stays moto's.
  const ProcessResult r = Boto3(R"(
assert error_code(s3.list_objects_v2, Bucket="fwd-refused") == "SignatureDoesNotMatch"
assert error_code(s3.put_object, Bucket="fwd-refused", Key="k", Body=b"x") == "SignatureDoesNotMatch"
)",
                                {}, "not-the-secret");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(UpstreamRequests("GET"), gets_before);
  EXPECT_EQ(UpstreamRequests("PUT"), puts_before);
}

TEST_F(ForwarderMotoTest, SignedStreamingUploadArrivesIntactOrNotAtAll) {
  CreateBucketUpstream("fwd-streaming");
  // Two 64 KiB chunks, a short one, and an empty chunk at the end.
  const std::vector<std::string> chunks = {std::string(65536, 'a'), std::string(65536, 'b'), "tail", ""};

  ClientRequestSpec wanted{.method = "PUT", .path = "/fwd-streaming/good"};
  wanted.headers.Set("Content-Type", "application/octet-stream");
  ClientRequest good = testing::SignChunkedUpload(wanted, Credentials(), chunks);
  RecordingWriter put_writer;
  ASSERT_TRUE(forwarder_->Forward(Background(), put_writer, good.request).has_value());
  EXPECT_EQ(put_writer.Status(), 200) << put_writer.body();

  ClientRequest get = testing::SignClientRequest({.path = "/fwd-streaming/good"}, Credentials());
  RecordingWriter got;
  ASSERT_TRUE(forwarder_->Forward(Background(), got, get.request).has_value());
  EXPECT_EQ(got.Status(), 200);
  // Compared with == so that a mismatch prints only the size, not 128 KiB of body.
  EXPECT_TRUE(got.body() == chunks[0] + chunks[1] + chunks[2]) << got.body().size();

  wanted.path = "/fwd-streaming/bad";
  // The same chunks signed with SignChunkedUpload's extra argument 1, which must be refused as a
  // signature mismatch.
  ClientRequest bad = testing::SignChunkedUpload(wanted, Credentials(), chunks, 1);
  RecordingWriter bad_writer;
  Result<void> refused = forwarder_->Forward(Background(), bad_writer, bad.request);
  ASSERT_FALSE(refused.has_value());
  ASSERT_NE(AsAuthError(refused.error()), nullptr) << refused.error().What();
  EXPECT_EQ(AsAuthError(refused.error())->code, AuthErrorCode::kErrCodeSignatureMismatch);

  ClientRequest head = testing::SignClientRequest({.method = "HEAD", .path = "/fwd-streaming/bad"},
                                                  Credentials());
  RecordingWriter head_writer;
  ASSERT_TRUE(forwarder_->Forward(Background(), head_writer, head.request).has_value());
  // A HEAD of the refused key must find nothing stored.
  EXPECT_EQ(head_writer.Status(), 404) << "a part of the refused upload was stored";
}

TEST_F(ForwarderMotoTest, LargeTransfersStreamInBoundedMemory) {
  // 200 MiB in each direction, far above the memory bound checked at the end.
  constexpr int64_t kSize = int64_t{200} << 20;
  CreateBucketUpstream("fwd-large");
  // The peak is reset so the baseline and the final reading cover only this transfer.
  ASSERT_TRUE(ResetPeakMemory());
  const int64_t baseline = PeakResidentBytes();

  // PatternBody generates the upload as it is read, so the test itself never holds 200 MiB.
  ClientRequestSpec put_spec{.method = "PUT", .path = "/fwd-large/blob", .payload_hash = "UNSIGNED-PAYLOAD"};
  ClientRequest put = testing::SignClientRequest(put_spec, Credentials(),
                                                 std::make_unique<testing::PatternBody>(kSize), kSize);
  RecordingWriter put_writer;
  ASSERT_TRUE(forwarder_->Forward(Background(), put_writer, put.request).has_value());
  ASSERT_EQ(put_writer.Status(), 200) << put_writer.body();

  ClientRequest get = testing::SignClientRequest({.path = "/fwd-large/blob"}, Credentials());
  // With keep_body false the writer only counts bytes and checks the pattern, so it adds no memory
  // of its own.
  RecordingWriter got(/*keep_body=*/false);
  ASSERT_TRUE(forwarder_->Forward(Background(), got, get.request).has_value());
  EXPECT_EQ(got.Status(), 200);
  EXPECT_EQ(got.body_bytes(), static_cast<uint64_t>(kSize));
  EXPECT_TRUE(got.pattern_intact());

  const int64_t growth = PeakResidentBytes() - baseline;
  // Under AddressSanitizer freed memory stays resident, so the bound would not hold.
  if (kSanitizerKeepsFreedMemory) return;
  // 32 MiB against 200 MiB each way: neither the upload nor the download may be buffered whole.
  EXPECT_LT(growth, 32 << 20) << "peak resident memory grew by " << growth << " bytes";
}

}  // namespace
}  // namespace kav::proxy
