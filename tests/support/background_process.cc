/*
 * Runs a program in the background with fork and execve, in a process group of its own, with its
 * standard output and error sent to a log file, and then tracks it by pid. Log reads the file
 * again on every call. WaitExit polls waitpid and keeps the exit status in exit_status_. Signal,
 * SignalGroup and Stop do nothing once that status is known, so a pid that has already been reaped
 * is not signalled. The second Start runs the first and then polls the log with a probe. Stop ends
 * the group, reaps the process and deletes the log.
 */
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
#include <thread>

extern char** environ;

namespace kav::testing {
namespace {

using namespace std::chrono_literals;

// Copies environ into a map and then lets `env` override it, so each name appears once and the
// result is sorted by name. Entries without '=' are dropped. For example, PATH=/bin with {"PATH":
// "/x"} gives "PATH=/x".
std::vector<std::string> MergedEnvironment(const std::map<std::string, std::string>& env) {
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const size_t eq = entry.find('=');
    if (eq != std::string_view::npos) merged[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
  }
  for (const auto& [k, v] : env) merged[k] = v;
  std::vector<std::string> strings;
  for (const auto& [k, v] : merged) strings.push_back(k + "=" + v);
  return strings;
}

// The pointers point into `strings`, so they are valid only while those strings live and are not
// changed. The trailing null is what execve expects at the end of the list.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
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
  // An empty PATH entry means the current directory. When PATH is unset, "/usr/bin:/bin" is
  // searched instead.
  while (std::getline(dirs, dir, ':')) {
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

Result<std::unique_ptr<BackgroundProcess>> BackgroundProcess::Start(
    const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
    std::string log_path) {
  if (argv.empty()) return Fail("no program to start");
  int log_fd = -1;
  // mkostemp fills in the XXXXXX of the template, and the chosen name is kept as the log path.
  // O_CLOEXEC does not reach the child's standard output and error, because the copies that dup2
  // makes do not carry the flag.
  if (log_path.empty()) {
    char log_template[] = "/tmp/kav-process-XXXXXX";
    log_fd = ::mkostemp(log_template, O_CLOEXEC);
    log_path = log_template;
  } else {
    log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  }
  if (log_fd < 0) return Fail(Error::FromErrno(errno, "create " + log_path));
  std::unique_ptr<BackgroundProcess> process(new BackgroundProcess());
  process->log_path_ = std::move(log_path);

  // Everything the child needs is built before fork: only async-signal-safe calls after it.
  std::vector<std::string> env_strings = MergedEnvironment(env);
  std::vector<char*> envp = Pointers(env_strings);
  std::vector<std::string> argv_strings = argv;
  std::vector<char*> args = Pointers(argv_strings);

  const pid_t pid = ::fork();
  // In the child, setpgid(0, 0) makes it the leader of a group numbered by its own pid.
  // PR_SET_PDEATHSIG kills it when the thread that forked it ends. 127 is its exit status if
  // execve fails.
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
  // At this point the process's pid_ is still -1, so its destructor deletes the log but signals
  // nothing.
  if (pid < 0) return Fail(Error::FromErrno(errno, "fork " + argv[0]));
  ::setpgid(pid, pid);  // also here, so the group exists before either side goes on
  process->pid_ = pid;
  return process;
}

// Polls every 20 ms. When this fails, the process goes out of scope and its destructor stops it
// and deletes the log, but the error text has already copied the output.
Result<std::unique_ptr<BackgroundProcess>> BackgroundProcess::Start(
    const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
    const ReadyProbe& ready, std::chrono::seconds limit, std::string* found) {
  std::unique_ptr<BackgroundProcess> process;
  KAV_ASSIGN_OR_RETURN(process, Start(argv, env));
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const std::string output = process->Log();
    if (std::string what = ready(output); !what.empty()) {
      if (found != nullptr) *found = std::move(what);
      return process;
    }
    if (process->WaitExit(0ms)) return Fail(argv[0] + " exited early; log: " + output);
    if (std::chrono::steady_clock::now() >= deadline) {
      return Fail(argv[0] + " did not come up in time; log: " + output);
    }
    std::this_thread::sleep_for(20ms);
  }
}

BackgroundProcess::~BackgroundProcess() { Stop(); }

// After Stop, log_path_ is empty, the open fails, and "" is returned.
std::string BackgroundProcess::Log() const {
  std::ifstream in(log_path_);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void BackgroundProcess::Signal(int signal) const {
  if (pid_ > 0 && !exit_status_) ::kill(pid_, signal);
}

// A negative pid makes kill reach every member of the group whose leader is pid_.
void BackgroundProcess::SignalGroup(int signal) const {
  if (pid_ > 0 && !exit_status_) ::kill(-pid_, signal);
}

// A limit of 0 makes a single non-blocking check. For example, a process killed by SIGKILL (9)
// gives 137.
std::optional<int> BackgroundProcess::WaitExit(std::chrono::milliseconds limit) {
  if (exit_status_ || pid_ <= 0) return exit_status_;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exit_status_;
    }
    if (done < 0 && errno == ECHILD) {  // reaped elsewhere: gone, its status unknown
      exit_status_ = -1;
      return exit_status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

bool BackgroundProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (Log().find(text) != std::string::npos) return true;
    if (WaitExit(0ms) || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

// Only the group leader is reaped here; the other members of the group are only signalled. The log
// is deleted even when the process had already exited, and a second call finds exit_status_ set
// and the path empty, so it does nothing.
void BackgroundProcess::Stop(std::chrono::milliseconds grace) {
  if (pid_ > 0 && !exit_status_) {
    SignalGroup(SIGTERM);
    // SIGKILL is sent only when the process is still running after `grace`; after it, the wait is
    // capped at 60 s.
    if (!WaitExit(grace)) {
      SignalGroup(SIGKILL);
      WaitExit(60s);
    }
  }
  if (!log_path_.empty()) {
    ::unlink(log_path_.c_str());
    log_path_.clear();
  }
}

}  // namespace kav::testing
