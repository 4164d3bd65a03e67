#include "support/moto_server.h"

#include <chrono>
#include <sstream>
#include <vector>

#include "support/run_process.h"

namespace kav::testing {
namespace {

using namespace std::chrono_literals;

// How long the server may take to come up, and its identity to be made. Both are Python starting
// (a few seconds on an idle machine, through a version manager's shims); on a machine busy with a
// parallel test run they take many times that, and a test that gives up there tests nothing.
constexpr auto kStartBound = 180s;

// Spends moto's three unauthenticated actions and prints "<access key> <secret key>".
constexpr const char* kSetUpIdentity = R"(
import json, sys, boto3
iam = boto3.client("iam", endpoint_url=sys.argv[1], region_name="us-east-1",
                   aws_access_key_id="bootstrap", aws_secret_access_key="bootstrap")
iam.create_user(UserName="kav-test")
key = iam.create_access_key(UserName="kav-test")["AccessKey"]
iam.put_user_policy(UserName="kav-test", PolicyName="allow-all", PolicyDocument=json.dumps(
    {"Version": "2012-10-17", "Statement": [{"Effect": "Allow", "Action": "*", "Resource": "*"}]}))
print(key["AccessKeyId"], key["SecretAccessKey"])
)";

}  // namespace

Result<std::unique_ptr<MotoServer>> MotoServer::Start(const Options& options) {
  const std::string moto = FindInPath("moto_server");
  const std::string python = FindInPath("python3");
  if (moto.empty() || python.empty()) return Fail("moto_server or python3 is not on PATH");

  const bool tls = !options.tls_cert.empty() && !options.tls_key.empty();
  const std::string origin = std::string(tls ? "https" : "http") + "://127.0.0.1:";
  // moto_server's own arguments, through a launcher that mends a race of moto's (see the script).
  std::vector<std::string> argv = {python, SourcePath("tests/support/moto_launch.py"), "-H", "127.0.0.1", "-p", "0"};
  if (tls) argv.insert(argv.end(), {"-s", "-c", options.tls_cert, "-k", options.tls_key});

  std::unique_ptr<MotoServer> server(new MotoServer());
  server->ca_file_ = tls ? options.ca_file : "";
  std::string port;
  KAV_ASSIGN_OR_RETURN(
      server->process_,
      BackgroundProcess::Start(
          argv, {{"INITIAL_NO_AUTH_ACTION_COUNT", "3"}, {"PYTHONUNBUFFERED", "1"}},
          [&origin](const std::string& output) { return DigitsAfter(output, "Running on " + origin); },
          kStartBound, &port));
  server->endpoint_ = origin + port;

  std::map<std::string, std::string> env;
  if (!server->ca_file_.empty()) env["AWS_CA_BUNDLE"] = server->ca_file_;
  const ProcessResult setup = RunProcess({python, "-c", kSetUpIdentity, server->endpoint_}, env, kStartBound);
  std::istringstream keys(setup.out);
  keys >> server->access_key_ >> server->secret_key_;
  if (setup.exit_code != 0 || server->secret_key_.empty()) {
    return Fail("creating the moto identity failed: " + setup.err);
  }
  return server;
}

MotoServer::~MotoServer() { Stop(); }

void MotoServer::Stop() {
  if (process_) process_->Stop(std::chrono::seconds(5));
}

Result<void> MotoServer::SetAuth(bool on) const {
  static const std::string curl = FindInPath("curl");
  if (curl.empty()) return Fail("curl is not on PATH");
  // moto reads the count from the raw body, which it only keeps for a non-form content type.
  std::vector<std::string> argv = {curl, "-sS", "-f", "-X", "POST", "-H", "Content-Type: text/plain",
                                   "--data-binary", on ? "0" : "inf", endpoint_ + "/moto-api/reset-auth"};
  if (!ca_file_.empty()) argv.insert(argv.end(), {"--cacert", ca_file_});
  const ProcessResult r = RunProcess(argv, {}, 120s);
  if (r.exit_code != 0) return Fail("moto reset-auth failed: " + r.err);
  return {};
}

std::map<std::string, std::string> MotoServer::ClientEnv(const std::string& endpoint) const {
  std::map<std::string, std::string> env = {{"AWS_ACCESS_KEY_ID", access_key_},
                                            {"AWS_SECRET_ACCESS_KEY", secret_key_},
                                            {"AWS_DEFAULT_REGION", kRegion},
                                            {"AWS_REGION", kRegion},
                                            {"AWS_ENDPOINT_URL", endpoint},
                                            {"AWS_EC2_METADATA_DISABLED", "true"},
                                            {"AWS_CONFIG_FILE", "/dev/null"},
                                            {"AWS_SHARED_CREDENTIALS_FILE", "/dev/null"}};
  if (!ca_file_.empty()) env["AWS_CA_BUNDLE"] = ca_file_;
  return env;
}

}  // namespace kav::testing
