// The cluster re-forms by itself after a restart of any node, in the layout where the first node has
// no seeds and the others name only it: remembered members, and retries of lost members and seeds,
// all in simulated time.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "quarn/coordinator/gossip/members_file.h"
#include "quarn/coordinator/gossip/sim_network.h"
#include "quarn/coordinator/gossip/testing/sim_testing.h"

namespace quarn::gossip {
namespace {

using namespace std::chrono_literals;
using testing::AllSee;

const std::vector<std::string> kNames = {"n0", "n1", "n2"};

std::string Addr(const std::string& name) { return Simulation::AddrOf(name); }

// n0 without seeds, n1 and n2 naming only n0; each remembers its members in a file of its own.
class SimRestart : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_->Made()); }

  std::string FileOf(const std::string& name) const { return dir_->MembersFile(name); }
  Store& Start(const std::string& name, std::vector<std::string> seeds) {
    return sim_->AddNode(name, std::move(seeds), [&](KVConfig& c) { c.members_file = FileOf(name); });
  }
  std::vector<std::string> Remembered(const std::string& name) const {
    auto read = ReadMembersFile(FileOf(name));
    return read ? *read : std::vector<std::string>{"<" + read.error().What() + ">"};
  }
  std::vector<std::string> AddrsBut(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& n : kNames) {
      if (n != name) out.push_back(Addr(n));
    }
    return out;
  }
  bool RemembersTheOthers() const {
    for (const auto& n : kNames) {
      if (Remembered(n) != AddrsBut(n)) return false;
    }
    return true;
  }

  void StartCluster() {
    Start("n0", {});
    Start("n1", {Addr("n0")});
    Start("n2", {Addr("n0")});
    ASSERT_TRUE(sim_->RunUntil([&] { return AllSee(sim_->Running(), kNames, proto::ALIVE); }, 10s))
        << "the cluster did not form";
    ASSERT_TRUE(sim_->RunUntil([&] { return RemembersTheOthers(); }, 1s)) << "members files not written";
  }

  std::optional<testing::DataDir> dir_{std::in_place};
  std::optional<Simulation> sim_{std::in_place, 7};
};

TEST_F(SimRestart, ClusterReformsAfterAnyRestart) {
  enum class File { kKept, kWiped, kDamaged };
  struct Case {
    const char* name;
    std::string node;
    bool crash;  // kill -9 rather than a graceful stop
    File file;
    std::vector<std::string> seeds;  // on its return
  };
  const KVConfig defaults = KVConfig{}.Effective();
  // clang-format off
  const Case cases[] = {
      {"the seedless node stops and returns with its members file", "n0", false, File::kKept, {}},
      {"the seedless node crashes and returns with its members file", "n0", true, File::kKept, {}},
      {"the seedless node stops and returns with an empty data directory", "n0", false, File::kWiped, {}},
      {"a node stops and returns knowing nobody", "n1", false, File::kWiped, {}},
      {"a node crashes and returns knowing nobody", "n1", true, File::kWiped, {}},
      {"a node stops and returns naming only another node", "n1", false, File::kWiped, {Addr("n2")}},
      {"a node returns with a damaged members file", "n1", false, File::kDamaged, {Addr("n0")}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim_.emplace(7);
    dir_.emplace();
    StartCluster();
    if (HasFatalFailure()) return;

    if (c.crash) {
      sim_->Kill(c.node);
    } else {
      sim_->StopNode(c.node);
    }
    const std::vector<std::string> gone{c.node};
    ASSERT_TRUE(sim_->RunUntil([&] {
      return AllSee(sim_->Running(), gone, c.crash ? proto::DEAD : proto::LEFT);
    }, 30s)) << "the others did not notice";
    sim_->RunUntil([] { return false; }, 60s, 20ms);  // away for a minute

    if (c.file == File::kWiped) std::filesystem::remove(FileOf(c.node));
    if (c.file == File::kDamaged) std::ofstream(FileOf(c.node), std::ios::trunc) << R"({"members":["n0:79)";
    Start(c.node, c.seeds);
    // With its file the node joins the others at once; without it, they find it on their next try.
    const auto bound = c.file == File::kKept ? 10s : defaults.max_rejoin_backoff + 2s;
    if (!sim_->RunUntil([&] { return AllSee(sim_->Running(), kNames, proto::ALIVE); },
                        std::chrono::duration_cast<std::chrono::milliseconds>(bound))) {
      ADD_FAILURE() << "no cluster of 3 again; " << c.node << " remembers "
                    << ::testing::PrintToString(Remembered(c.node));
      continue;
    }
    EXPECT_TRUE(sim_->RunUntil([&] { return RemembersTheOthers(); }, 1s))
        << ::testing::PrintToString(Remembered(c.node));
  }
}

// The file follows the set of addresses the node knows, and only that: it is not rewritten while
// the set stays, it keeps a member held dead (a restart tries it too), and it lets go of a member
// when gossip forgets it.
TEST_F(SimRestart, TheMembersFileFollowsTheAddressesKnown) {
  StartCluster();
  const auto inode = [&] {
    struct stat st {};
    return ::stat(FileOf("n0").c_str(), &st) == 0 ? st.st_ino : 0;
  };
  const auto before = inode();
  sim_->RunUntil([] { return false; }, 60s, 20ms);  // probes, gossip and push-pull, nobody new
  EXPECT_EQ(inode(), before) << "rewritten although nothing changed";

  sim_->Kill("n2");
  ASSERT_TRUE(sim_->RunUntil([&] { return AllSee(sim_->Running(), {"n2"}, proto::DEAD); }, 30s));
  sim_->RunUntil([] { return false; }, 1s);
  EXPECT_EQ(Remembered("n0"), AddrsBut("n0"));
  const KVConfig defaults = KVConfig{}.Effective();
  EXPECT_TRUE(sim_->RunUntil([&] { return Remembered("n0") == std::vector<std::string>{Addr("n1")}; },
                            std::chrono::duration_cast<std::chrono::milliseconds>(
                                defaults.dead_node_reclaim_time + 10s),
                            50ms))
      << ::testing::PrintToString(Remembered("n0"));
}

}  // namespace
}  // namespace quarn::gossip
