#include "support/moto_server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "support/run_process.h"

extern char** environ;

namespace kav::testing {
namespace {

using namespace std::chrono_literals;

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

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The port moto reports in its "Running on http://127.0.0.1:<port>" line, or "".
std::string ReportedPort(const std::string& log) {
  static constexpr std::string_view kMarker = "Running on http://127.0.0.1:";
  const size_t at = log.find(kMarker);
  if (at == std::string::npos) return "";
  size_t end = at + kMarker.size();
  while (end < log.size() && log[end] >= '0' && log[end] <= '9') ++end;
  return end == at + kMarker.size() ? "" : log.substr(at + kMarker.size(), end - at - kMarker.size());
}

bool Reaped(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno == ECHILD)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

}  // namespace

std::string FindInPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

Result<std::unique_ptr<MotoServer>> MotoServer::Start() {
  const std::string moto = FindInPath("moto_server");
  const std::string python = FindInPath("python3");
  if (moto.empty() || python.empty()) return Fail("moto_server or python3 is not on PATH");

  std::unique_ptr<MotoServer> server(new MotoServer());
  char log_template[] = "/tmp/kav-moto-XXXXXX";
  const int log_fd = ::mkstemp(log_template);
  if (log_fd < 0) return Fail(Error::FromErrno(errno, "create moto log file"));
  server->log_path_ = log_template;

  // Everything the child needs is prepared before fork: only async-signal-safe calls after it.
  std::vector<std::string> env_strings = {"INITIAL_NO_AUTH_ACTION_COUNT=3", "PYTHONUNBUFFERED=1"};
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).starts_with("INITIAL_NO_AUTH_ACTION_COUNT=")) continue;
    env_strings.emplace_back(*e);
  }
  std::vector<char*> envp;
  for (std::string& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = {moto, "-H", "127.0.0.1", "-p", "0"};
  std::vector<char*> argv;
  for (std::string& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);  // its own group, so that Stop reaches whatever it starts
    // A test binary that dies without Stop must not leave the server behind. The signal follows
    // the thread that forked, hence the note on Start.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    ::dup2(log_fd, STDOUT_FILENO);
    ::dup2(log_fd, STDERR_FILENO);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(log_fd);
  if (pid < 0) return Fail(Error::FromErrno(errno, "fork moto_server"));
  server->pid_ = pid;
  ::setpgid(pid, pid);

  const auto deadline = std::chrono::steady_clock::now() + 30s;
  std::string port;
  while ((port = ReportedPort(ReadFile(server->log_path_))).empty()) {
    if (Reaped(pid, 0ms)) {
      server->pid_ = -1;
      return Fail("moto_server exited early; log: " + ReadFile(server->log_path_));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return Fail("moto_server did not come up within 30 s; log: " + server->log_path_);
    }
    std::this_thread::sleep_for(20ms);
  }
  server->endpoint_ = "http://127.0.0.1:" + port;

  const ProcessResult setup = RunProcess({python, "-c", kSetUpIdentity, server->endpoint_}, {}, 60s);
  std::istringstream keys(setup.out);
  keys >> server->access_key_ >> server->secret_key_;
  if (setup.exit_code != 0 || server->secret_key_.empty()) {
    return Fail("creating the moto identity failed: " + setup.err);
  }
  return server;
}

MotoServer::~MotoServer() { Stop(); }

void MotoServer::Stop() {
  if (pid_ > 0) {
    ::kill(-pid_, SIGTERM);
    if (!Reaped(pid_, 5000ms)) {
      ::kill(-pid_, SIGKILL);
      Reaped(pid_, 60000ms);
    }
    pid_ = -1;
  }
  if (!log_path_.empty()) {
    ::unlink(log_path_.c_str());
    log_path_.clear();
  }
}

Result<void> MotoServer::SetAuth(bool on) const {
  static const std::string curl = FindInPath("curl");
  if (curl.empty()) return Fail("curl is not on PATH");
  // moto reads the count from the raw body, which it only keeps for a non-form content type.
  const ProcessResult r =
      RunProcess({curl, "-sS", "-f", "-X", "POST", "-H", "Content-Type: text/plain", "--data-binary",
                  on ? "0" : "inf", endpoint_ + "/moto-api/reset-auth"},
                 {}, 30s);
  if (r.exit_code != 0) return Fail("moto reset-auth failed: " + r.err);
  return {};
}

std::map<std::string, std::string> MotoServer::ClientEnv(const std::string& endpoint) const {
  return {{"AWS_ACCESS_KEY_ID", access_key_},
          {"AWS_SECRET_ACCESS_KEY", secret_key_},
          {"AWS_DEFAULT_REGION", kRegion},
          {"AWS_REGION", kRegion},
          {"AWS_ENDPOINT_URL", endpoint},
          {"AWS_EC2_METADATA_DISABLED", "true"},
          {"AWS_CONFIG_FILE", "/dev/null"},
          {"AWS_SHARED_CREDENTIALS_FILE", "/dev/null"}};
}

}  // namespace kav::testing
