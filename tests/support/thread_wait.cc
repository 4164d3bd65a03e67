/*
 * Reads thread state from Linux /proc. WaitUntilBlocked polls a thread's stat file every 200
 * microseconds until it shows a sleeping state, the file can no longer be read, or the deadline
 * passes. ProcessThreadCount counts the entries of the task directory.
 */
#include "support/thread_wait.h"

#include <dirent.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

namespace kav::testing {

pid_t CurrentThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

bool WaitUntilBlocked(pid_t tid, std::chrono::milliseconds limit) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line)) return true;  // the thread has ended
    // The state follows the command name, which is in parentheses and may hold spaces.
    const size_t close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size()) {
      // For "123 (my worker) S 1 ..." the last ')' ends the name, and the state sits two
      // characters later, past the space.
      const char state = line[close + 2];
      if (state == 'S' || state == 'D') return true;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return false;
}

size_t ProcessThreadCount() {
  size_t count = 0;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (const dirent* entry = ::readdir(dir)) {
      // Skips "." and "..", leaving one entry per thread.
      if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(dir);
  }
  return count;
}

}  // namespace kav::testing
