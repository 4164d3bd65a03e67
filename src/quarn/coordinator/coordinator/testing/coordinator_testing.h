// What the coordinator's tests share: free loopback ports, scratch data directories, and the
// settings of a node on 127.0.0.1.
// Test code only.
#pragma once

#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "quarn/coordinator/coordinator/config.h"
#include "support/reserved_port.h"

namespace quarn::coordinator::testing {

// A socket of `type` bound to 127.0.0.1:`port` (0: any free port), or -1; `port` is set to the port.
// Without SO_REUSEADDR: it keeps a node that is meant to fail from binding the port.
inline int BindLoopback(int type, int& port) {
  return kav::testing::BindLoopback(type, port, /*reuse_address=*/false).Release();
}

// A port of 127.0.0.1 for a node's gossip (TCP and UDP) or RPC address, kept from other processes
// until the node binds it (the coordinator's settings cannot say "any port").
inline int FreePort() { return kav::testing::ReservePort(/*udp_too=*/true); }

// Whether TCP and UDP can both take `port` now: nothing of ours holds it any more.
inline bool PortIsFree(int port) { return kav::testing::PortIsReleased(port); }

inline std::string Loopback(int port) { return "127.0.0.1:" + std::to_string(port); }

// A scratch directory, removed with everything in it.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "coordinator-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~ScratchDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A valid cluster-mode configuration on 127.0.0.1 (ports not bound by anyone yet).
inline Config NodeConfig(const std::string& id, const std::filesystem::path& disk,
                         std::vector<std::string> seeds = {}) {
  Config c;
  c.enabled = true;
  c.my_node_id = id;
  c.cluster_addr = Loopback(FreePort());
  c.listen_addr = Loopback(FreePort());
  c.seeds = std::move(seeds);
  c.disk_path = (disk / id).string();
  return c;
}

}  // namespace quarn::coordinator::testing
