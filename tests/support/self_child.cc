/*
 * Starts this test binary again through posix_spawn, filtered to one test. Its stdout goes to a
 * pipe whose read end is returned, and its stderr is appended to a file that the child opens.
 */
#include "support/self_child.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

extern char** environ;

namespace kav::testing {

SelfChild SpawnSelfTest(const std::string& test_name, const std::map<std::string, std::string>& env,
                        const std::string& stderr_path) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_path.c_str(),
                                   O_WRONLY | O_APPEND | O_CREAT, 0644);
  // posix_spawn does no PATH search, so the link is resolved to the binary's path.
  std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=" + test_name;
  char* argv[] = {exe.data(), filter.data(), nullptr};
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) env_strings.emplace_back(*e);
  // Entries from `env` come after the inherited ones in the child's environment.
  for (const auto& [name, value] : env) env_strings.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    return {};
  }
  return {pid, out[0]};
}

}  // namespace kav::testing
