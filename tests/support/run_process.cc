/*
 * Runs a program with pipes on its stdout and stderr. Everything execve needs is built before
 * fork, and the child only redirects its output and execs. The parent polls both pipes until each
 * reaches end of file or the deadline passes, then reaps the child for its exit status.
 */
#include "support/run_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace kav::testing {

ProcessResult RunProcess(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& env, std::chrono::seconds timeout) {
  ProcessResult result;
  int out_pipe[2], err_pipe[2];
  // If a pipe cannot be made, the default result comes back (exit_code -1) and nothing is started.
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return result;
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    return result;
  }
  // A map lets `env` override inherited variables of the same name, with each name appearing once.
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    const size_t eq = kv.find('=');
    if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) merged[k] = v;
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : merged) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  // execve takes non-const char*, so the pointers come from a local copy.
  std::vector<std::string> argv_copy = argv;
  for (auto& s : argv_copy) args.push_back(s.data());
  args.push_back(nullptr);

  const pid_t pid = fork();
  // The pipes are O_CLOEXEC, so only the dup2 copies on stdout and stderr survive exec. execve
  // does no PATH search, so args[0] must be a path. If exec fails, the child exits with 127.
  if (pid == 0) {
    dup2(out_pipe[1], STDOUT_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  // The parent drops its write ends so its reads see end of file once the child closes its own.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (pid < 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    return result;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_fds = 2;
  // Both pipes are read in one loop, so a child that fills one pipe does not block while the
  // parent waits on the other.
  while (open_fds > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // At the deadline the child is killed; output read so far stays in the result.
    if (left.count() <= 0) {
      result.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    fds[0].revents = fds[1].revents = 0;
    if (poll(fds, 2, static_cast<int>(left.count())) < 0) {
      if (errno == EINTR) continue;
      kill(pid, SIGKILL);
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // exit_code stays -1 when a signal ended the child, including the SIGKILL sent above.
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

std::string KavBinary() {
  const char* dir = std::getenv("KAV_BINARY_DIR");
  return std::string(dir ? dir : ".") + "/kav";
}

std::string SourcePath(const std::string& relative) {
  const char* source = std::getenv("KAV_SOURCE_DIR");
  return std::string(source != nullptr ? source : ".") + "/" + relative;
}

}  // namespace kav::testing
