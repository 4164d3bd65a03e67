/*
 * Starts a program with fork and execve, its output going to a log file, and then tracks it by
 * process ID: Signal, WaitExit and WaitForOutput poll it, and Stop ends, reaps and cleans up. Once
 * WaitExit has set exit_status_, the signal functions and Stop send nothing more, so no signal
 * goes to a reaped process ID.
 */
#include "e2e/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace kav::e2e {
namespace {

using namespace std::chrono_literals;

// Starts from a copy of environ, skipping entries without '=', and lets env override by name; the
// std::map also sorts the result by name.
std::vector<std::string> MergedEnvironment(const std::map<std::string, std::string>& env) {
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    size_t eq = entry.find('=');
    if (eq != std::string_view::npos) merged[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
  }
  for (const auto& [k, v] : env) merged[k] = v;
  std::vector<std::string> strings;
  for (const auto& [k, v] : merged) strings.push_back(k + "=" + v);
  return strings;
}

// The pointers point into `strings`, which must stay alive and unmodified until execve; the
// trailing nullptr ends the array as execve requires.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

Result<std::unique_ptr<ChildProcess>> ChildProcess::Start(const std::vector<std::string>& argv,
                                                          const std::map<std::string, std::string>& env,
                                                          std::string log_path) {
  // Everything the child needs is built before fork: only async-signal-safe calls after it.
  std::vector<std::string> env_strings = MergedEnvironment(env);
  std::vector<char*> envp = Pointers(env_strings);
  std::vector<std::string> argv_strings = argv;
  std::vector<char*> args = Pointers(argv_strings);
  // The dup2 copies on standard output and error carry no close-on-exec flag, so only they, not
  // log_fd itself, survive execve.
  const int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (log_fd < 0) return Fail(Error::FromErrno(errno, "create " + log_path));

  std::unique_ptr<ChildProcess> child(new ChildProcess());
  child->log_path_ = std::move(log_path);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The test runner may have blocked signals; the child starts as a fresh process would.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::dup2(log_fd, STDOUT_FILENO);
    ::dup2(log_fd, STDERR_FILENO);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(log_fd);
  // Checked only after close, so log_fd is closed on the failure path as well.
  if (pid < 0) return Fail(Error::FromErrno(errno, "fork " + argv[0]));
  ::setpgid(pid, pid);  // also here, so the group exists before either side goes on
  child->pid_ = pid;
  return child;
}

ChildProcess::~ChildProcess() { Stop(); }

std::string ChildProcess::Log() const {
  std::ifstream in(log_path_);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void ChildProcess::Signal(int signal) const {
  if (pid_ > 0 && !exit_status_) ::kill(pid_, signal);
}

void ChildProcess::SignalGroup(int signal) const {
  if (pid_ > 0 && !exit_status_) ::kill(-pid_, signal);
}

std::optional<int> ChildProcess::WaitExit(std::chrono::milliseconds limit) {
  if (exit_status_ || pid_ <= 0) return exit_status_;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // A signal death maps to 128 + its number, e.g. SIGKILL (9) gives 137.
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exit_status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

bool ChildProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (Log().find(text) != std::string::npos) return true;
    // WaitExit(0ms) checks once without sleeping and records the exit status if the child is gone.
    if (WaitExit(0ms) || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

void ChildProcess::Stop(std::chrono::milliseconds grace) {
  if (pid_ > 0 && !exit_status_) {
    ::kill(pid_, SIGTERM);
    if (!WaitExit(grace)) {
      ::kill(pid_, SIGKILL);
      WaitExit(60s);
    }
  }
  if (!log_path_.empty()) {
    ::unlink(log_path_.c_str());
    // Clearing the path, together with exit_status_ already set, makes a second Stop, such as the
    // destructor's after an explicit call, do nothing.
    log_path_.clear();
  }
}

}  // namespace kav::e2e
