// Shutdown of the real kav binary while a cache fill still runs behind an upstream that stalls: the
// fill is cancelled and waited for before the cache closes, so it can neither hold the exit nor
// use the cache after it closed.
//
// The upstream is a raw HTTP server: it answers a range at once and the whole object behind it
// (kav's background fetch) with its head and a first part, then nothing more. The client is curl,
// signing with SigV4 as kav's credentials expect.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "e2e/kav_process.h"
#include "support/raw_http_server.h"
#include "support/run_process.h"
#include "support/wait_until.h"

namespace kav::e2e {
namespace {

using namespace std::chrono_literals;

constexpr const char* kAccessKey = "AKIASHUTDOWNTEST0001";
constexpr const char* kSecretKey = "shutdown-test-secret-key-0123456789abcdef";
constexpr int64_t kObjectSize = 1 << 20;

// The largest raw file of the data directory, in bytes: a fill's value being written.
int64_t LargestRawFile(const std::filesystem::path& files) {
  int64_t largest = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(files, ec)) {
    std::error_code size_ec;
    const auto size = std::filesystem::file_size(entry.path(), size_ec);
    if (!size_ec) largest = std::max(largest, static_cast<int64_t>(size));
  }
  return largest;
}

TEST(GatewayShutdown, AFillBehindAStalledUpstreamEndsBeforeTheCacheCloses) {
  const std::string curl = testing::FindInPath("curl");
  if (curl.empty()) GTEST_SKIP() << "curl is needed";
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  testing::RawHttpServer upstream([](testing::RawHttpServer::Exchange& ex) {
    const std::string length = std::to_string(kObjectSize);
    if (ex.request().HasHeader("Range")) {
      ex.Respond(206, "0123456789", {{"Content-Range", "bytes 0-9/" + length}, {"ETag", "\"e1\""}});
      return;
    }
    ex.Write("HTTP/1.1 200 OK\r\nContent-Length: " + length + "\r\nETag: \"e1\"\r\n\r\n");
    ex.Write(std::string(256 << 10, 'x'));
    ex.WaitUntilStopped();
  });

  KavProcess::Options options;
  // kav allows only some upstream hosts; localhost is one.
  options.config_yaml =
      ResigningKavConfig("http://localhost:" + std::to_string(upstream.port()), dir.path() / "data");
  options.env = {{"AWS_ACCESS_KEY_ID", kAccessKey}, {"AWS_SECRET_ACCESS_KEY", kSecretKey}};
  auto kav = KavProcess::Start(dir.path(), std::move(options));
  ASSERT_TRUE(kav.has_value()) << kav.error().What();

  testing::ProcessResult range = testing::RunProcess(
      {curl, "-sS", "--fail", "--aws-sigv4", std::string("aws:amz:") + testing::MotoServer::kRegion + ":s3",
       "--user", std::string(kAccessKey) + ":" + kSecretKey, "-H", "Range: bytes=0-9", "-H",
       "x-amz-content-sha256: e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       (*kav)->url() + "/bucket/object"});
  ASSERT_EQ(range.out, "0123456789") << range.err << "\nkav log:\n" << (*kav)->Log();
  // The background fill is storing the object's first part when the shutdown comes.
  ASSERT_TRUE(testing::WaitUntil([&] { return LargestRawFile(dir.path() / "data" / "files") >= (128 << 10); },
                                 30s, "the fill writing its raw file"))
      << (*kav)->Log();

  (*kav)->Signal(SIGTERM);
  // Without the fill's cancellation the cache's close waits for it, until its 60 s deadline.
  const std::optional<int> status = (*kav)->WaitExit(20s);
  ASSERT_TRUE(status.has_value()) << "kav still runs after shutdown; log:\n" << (*kav)->Log();
  EXPECT_EQ(*status, 0) << (*kav)->Log();
  const std::vector<std::string> messages = Messages((*kav)->Records());
  auto at = [&](const std::string& message) {
    return std::find(messages.begin(), messages.end(), message) - messages.begin();
  };
  EXPECT_LT(at("KAV shutdown complete"), at("Closing embedded cache client")) << (*kav)->Log();
  EXPECT_LT(at("Closing embedded cache client"), static_cast<std::ptrdiff_t>(messages.size())) << (*kav)->Log();
}

}  // namespace
}  // namespace kav::e2e
