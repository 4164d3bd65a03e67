#include "support/background_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>

extern char** environ;

namespace kav::testing {
namespace {

using namespace std::chrono_literals;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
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

std::string DigitsAfter(const std::string& output, std::string_view marker) {
  const size_t at = output.find(marker);
  if (at == std::string::npos) return "";
  const size_t start = at + marker.size();
  size_t end = start;
  while (end < output.size() && output[end] >= '0' && output[end] <= '9') ++end;
  return output.substr(start, end - start);
}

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

Result<std::unique_ptr<BackgroundProcess>> BackgroundProcess::Start(
    const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
    const ReadyProbe& ready, std::chrono::seconds limit, std::string* found) {
  if (argv.empty()) return Fail("no program to start");
  std::unique_ptr<BackgroundProcess> process(new BackgroundProcess());
  char log_template[] = "/tmp/kav-server-XXXXXX";
  const int log_fd = ::mkstemp(log_template);
  if (log_fd < 0) return Fail(Error::FromErrno(errno, "create server log file"));
  process->log_path_ = log_template;

  // Everything the child needs is prepared before fork: only async-signal-safe calls after it.
  std::vector<std::string> env_strings;
  for (const auto& [name, value] : env) env_strings.push_back(name + "=" + value);
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (env.contains(std::string(entry.substr(0, entry.find('='))))) continue;
    env_strings.emplace_back(entry);
  }
  std::vector<char*> envp;
  for (std::string& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argvp;
  for (std::string& s : args) argvp.push_back(s.data());
  argvp.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);  // its own group, so that Stop reaches whatever it starts
    // A test binary that dies without Stop must not leave the server behind. The signal follows
    // the thread that forked, hence the note in the header.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    ::dup2(log_fd, STDOUT_FILENO);
    ::dup2(log_fd, STDERR_FILENO);
    ::execve(argvp[0], argvp.data(), envp.data());
    ::_exit(127);
  }
  ::close(log_fd);
  if (pid < 0) return Fail(Error::FromErrno(errno, "fork " + argv[0]));
  process->pid_ = pid;
  ::setpgid(pid, pid);

  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const std::string output = process->Output();
    if (std::string what = ready(output); !what.empty()) {
      if (found != nullptr) *found = std::move(what);
      return process;
    }
    if (Reaped(pid, 0ms)) {
      process->pid_ = -1;
      return Fail(argv[0] + " exited early; log: " + output);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return Fail(argv[0] + " did not come up in time; log: " + output);
    }
    std::this_thread::sleep_for(20ms);
  }
}

BackgroundProcess::~BackgroundProcess() { Stop(); }

std::string BackgroundProcess::Output() const { return ReadFile(log_path_); }

void BackgroundProcess::Stop() {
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

}  // namespace kav::testing
