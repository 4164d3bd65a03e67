#include "e2e/kav_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "support/run_process.h"

extern char** environ;

namespace kav::e2e {
namespace {

using namespace std::chrono_literals;

constexpr auto kReadyLimit = 30s;
constexpr int kPortAttempts = 3;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs kav with its output in `log_fd`; the child's ID, or -1.
pid_t Spawn(const std::vector<std::string>& args, const std::map<std::string, std::string>& env, int log_fd) {
  // Everything the child needs is built before fork: only async-signal-safe calls after it.
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    size_t eq = entry.find('=');
    if (eq != std::string_view::npos) merged[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
  }
  for (const auto& [k, v] : env) merged[k] = v;
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : merged) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (std::string& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_strings = args;
  std::vector<char*> argv;
  for (std::string& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The test runner may have blocked signals; kav expects to find them as a fresh process would.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::dup2(log_fd, STDOUT_FILENO);
    ::dup2(log_fd, STDERR_FILENO);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

}  // namespace

int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

std::vector<std::string> Messages(const std::vector<nlohmann::json>& records) {
  std::vector<std::string> messages;
  for (const nlohmann::json& r : records) messages.push_back(r.value("message", ""));
  return messages;
}

Result<std::unique_ptr<KavProcess>> KavProcess::Start(const std::filesystem::path& dir, Options options) {
  static int files = 0;
  const std::filesystem::path config = dir / ("kav-" + std::to_string(++files) + ".yaml");
  std::ofstream(config) << options.config_yaml;

  std::string last_log;
  for (int attempt = 0; attempt < kPortAttempts; ++attempt) {
    std::unique_ptr<KavProcess> kav(new KavProcess());
    kav->port_ = options.port ? *options.port : FreePort();
    kav->log_path_ = (dir / ("kav-" + std::to_string(files) + "-" + std::to_string(attempt) + ".log")).string();
    const int log_fd = ::open(kav->log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (log_fd < 0) return Fail(Error::FromErrno(errno, "create kav log"));
    std::vector<std::string> args = {testing::KavBinary(), "--config", config.string(), "--http-port",
                                     std::to_string(kav->port_)};
    args.insert(args.end(), options.extra_args.begin(), options.extra_args.end());
    kav->pid_ = Spawn(args, options.env, log_fd);
    ::close(log_fd);
    if (kav->pid_ < 0) return Fail(Error::FromErrno(errno, "fork kav"));

    const auto deadline = std::chrono::steady_clock::now() + kReadyLimit;
    for (;;) {
      if (kav->Log().find("\"message\":\"KAV is ready\"") != std::string::npos) return kav;
      if (auto status = kav->WaitExit(0ms)) {
        last_log = kav->Log();
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        last_log = kav->Log();
        return Fail("kav was not ready within 30 s; log:\n" + last_log);
      }
      std::this_thread::sleep_for(10ms);
    }
    // Another process took the port between FreePort and kav's bind: try another one.
    if (options.port || last_log.find("Address already in use") == std::string::npos) break;
  }
  return Fail("kav exited during start-up; log:\n" + last_log);
}

KavProcess::~KavProcess() { Stop(); }

std::string KavProcess::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string KavProcess::Log() const { return ReadFile(log_path_); }

std::vector<nlohmann::json> KavProcess::Records() const {
  std::vector<nlohmann::json> records;
  std::istringstream lines(Log());
  for (std::string line; std::getline(lines, line);) {
    nlohmann::json record = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (record.is_object()) records.push_back(std::move(record));
  }
  return records;
}

void KavProcess::Signal(int signal) const {
  if (pid_ > 0 && !exit_status_) ::kill(pid_, signal);
}

std::optional<int> KavProcess::WaitExit(std::chrono::milliseconds limit) {
  if (exit_status_ || pid_ <= 0) return exit_status_;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exit_status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

void KavProcess::Stop() {
  if (pid_ > 0 && !exit_status_) {
    ::kill(pid_, SIGTERM);
    if (!WaitExit(40s)) {  // past the 30 s that shutdown may take
      ::kill(pid_, SIGKILL);
      WaitExit(60s);
    }
  }
  if (!log_path_.empty()) {
    ::unlink(log_path_.c_str());
    log_path_.clear();
  }
}

}  // namespace kav::e2e
