// `make run` without ARGS (scripts/run-demo): it serves at once, its printed lines work as pasted,
// and Ctrl-C stops both of its servers.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>

#include "e2e/kav_process.h"
#include "support/moto_server.h"
#include "support/run_process.h"

namespace kav::e2e {
namespace {

using namespace std::chrono_literals;
using testing::FindInPath;
using testing::RunProcess;

// The first match of `pattern`'s group 1 in `text`, or "".
std::string Find(const std::string& text, const std::string& pattern) {
  std::smatch m;
  return std::regex_search(text, m, std::regex(pattern)) ? m[1].str() : std::string();
}

// How long the demo may take to come up or to stop. Coming up runs five AWS CLI calls and a Python
// S3 server's start, a few seconds on an idle machine but minutes on a loaded one: "at once" means
// that nothing but the script is needed, not that it is quick.
constexpr auto kDemoBound = 300s;

bool Answers(const std::string& url) {
  return RunProcess({FindInPath("curl"), "-s", "-o", "/dev/null", "--max-time", "5", url}).exit_code == 0;
}

TEST(RunDemo, ServesAtOnceAndCtrlCStopsBoth) {
  if (FindInPath("moto_server").empty() || FindInPath("aws").empty()) GTEST_SKIP() << "moto_server and aws needed";
  // A build directory of its own holding the built kav, so the demo's files land in a temporary place.
  std::string tmpl = (std::filesystem::temp_directory_path() / "kav-demo-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::filesystem::path build = tmpl;
  std::filesystem::create_symlink(testing::KavBinary(), build / "kav");
  const int port = FreePort();

  {
    auto started =
        testing::BackgroundProcess::Start({"/bin/bash", testing::SourcePath("scripts/run-demo"), build.string()},
                                          {{"KAV_DEMO_PORT", std::to_string(port)}}, (build / "run-demo.log").string());
    ASSERT_TRUE(started.has_value()) << started.error().What();
    testing::BackgroundProcess& demo = **started;
    ASSERT_TRUE(demo.WaitForOutput("Press Ctrl-C to stop both.", kDemoBound)) << demo.Log();
    const std::string out = demo.Log();

    // The printed lines, as a person would paste them.
    const std::string access_key = Find(out, "export AWS_ACCESS_KEY_ID=(\\S+)");
    const std::string secret_key = Find(out, "AWS_SECRET_ACCESS_KEY=(\\S+)");
    const std::string upload = Find(out, "\\n  (aws --endpoint-url http://localhost:\\d+ s3 cp \\S+ s3://demo/hello.txt)\\n");
    const std::string moto_url = Find(out, "in front of a local S3 server \\((http://127.0.0.1:\\d+)\\)");
    ASSERT_FALSE(access_key.empty() || secret_key.empty() || upload.empty() || moto_url.empty()) << out;
    EXPECT_NE(upload.find("http://localhost:" + std::to_string(port) + " "), std::string::npos) << upload;
    const std::map<std::string, std::string> env = {{"AWS_ACCESS_KEY_ID", access_key},
                                                    {"AWS_SECRET_ACCESS_KEY", secret_key},
                                                    {"AWS_DEFAULT_REGION", "us-east-1"},
                                                    {"AWS_CONFIG_FILE", "/dev/null"},
                                                    {"AWS_SHARED_CREDENTIALS_FILE", "/dev/null"}};
    testing::ProcessResult up = RunProcess({"/bin/sh", "-c", upload}, env);
    EXPECT_EQ(up.exit_code, 0) << up.err;
    testing::ProcessResult down = RunProcess({FindInPath("aws"), "--endpoint-url", "http://localhost:" + std::to_string(port),
                                              "s3", "cp", "s3://demo/hello.txt", "-"}, env);
    EXPECT_EQ(down.out, "hello from kav\n") << down.err;

    // Ctrl-C reaches the terminal's whole foreground group.
    demo.SignalGroup(SIGINT);
    EXPECT_EQ(demo.WaitExit(kDemoBound), std::optional<int>(0)) << demo.Log();
    EXPECT_NE(demo.Log().find("KAV shutdown complete"), std::string::npos) << demo.Log();
    EXPECT_FALSE(Answers("http://localhost:" + std::to_string(port) + "/health"));
    EXPECT_FALSE(Answers(moto_url + "/"));
  }
  std::filesystem::remove_all(build);
}

}  // namespace
}  // namespace kav::e2e
