// Three nodes on loopback, each with its own store, router and RPC server over one ring: where
// values land, how they read back, paged listings across the nodes, the cluster token, a dead
// owner, and relays that would circle for ever.
#include <algorithm>
#include <chrono>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "quarn/common/metrics.h"
#include "quarn/coordinator/router/rpc_status.h"
#include "quarn/server/operations/list_token.h"
#include "quarn/server/rpc_token_glue.h"
#include "quarn/server/testing/node_testing.h"
#include "support/log_capture.h"
#include "support/wait_until.h"

namespace quarn::server {
namespace {

using testing::Connect;
using testing::GetValue;
using testing::HashRing;
using testing::PutString;
using testing::PutValue;
using testing::TestNode;

// Fixture for three nodes that share one ring, one token check and one dial option. Each node is
// served as soon as it is made, and the stubs are connected only after all three run, so stubs_[i]
// talks to nodes_[i] by index.
class ThreeNodes : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* id : {"node-a", "node-b", "node-c"}) {
      nodes_.push_back(std::make_unique<TestNode>(id, &ring_, check_, dial_));
      nodes_.back()->Serve();
    }
    // The stubs dial with the same token option as the nodes; a client with another secret is
    // refused, as ANodeWithAnotherSecretIsRefused shows.
    for (auto& node : nodes_) stubs_.push_back(Connect(node->Address(), dial_));
  }

  // The id must be one of node-a, node-b or node-c, the ids SetUp creates; the found pointer is
  // dereferenced without a check.
  TestNode& NodeOf(const std::string& id) {
    return **std::find_if(nodes_.begin(), nodes_.end(), [&](auto& n) { return n->Id() == id; });
  }

  HashRing ring_;
  // Both sides use the same 64-character secret; the intruder test builds its own from 'b' to get
  // a mismatch.
  router::TokenCheck check_ = GRPCTokenCheck(std::string(64, 'a'));
  std::vector<router::DialOption> dial_ = {GRPCTokenDialOption(std::string(64, 'a'))};
  std::vector<std::unique_ptr<TestNode>> nodes_;
  std::vector<router::CacheClient> stubs_;
};

TEST_F(ThreeNodes, ValuesPutThroughAnyNodeReadBackThroughEveryNodeAndLiveOnlyAtTheirOwner) {
  // Key i gets sizes[i % 4]: 0 bytes, 1 byte, 100 KiB (102400) or 1.5 MiB (3 << 19 = 1572864), so
  // every size is written through each of the three stubs.
  const int64_t sizes[] = {0, 1, 100 << 10, 3 << 19};
  std::vector<std::string> keys;
  for (int i = 0; i < 24; ++i) {
    const std::string key = "k" + std::to_string(i);
    const std::string value = testing::Pattern(i, static_cast<size_t>(sizes[i % 4]));
    // Key i is put through stub i % 3, so most keys enter at a node that does not own them and
    // must be relayed.
    cache::PutResponse put = PutString(*stubs_[i % 3], key, value);
    ASSERT_TRUE(put.success()) << key << ": " << put.error();
    keys.push_back(key);
  }
  std::set<std::string> owners;
  for (int i = 0; i < 24; ++i) {
    const std::string& key = keys[i];
    const std::string want = testing::Pattern(i, static_cast<size_t>(sizes[i % 4]));
    for (size_t n = 0; n < stubs_.size(); ++n) {
      auto got = GetValue(*stubs_[n], key);
      ASSERT_TRUE(got.status.ok()) << key << " via " << n << ": " << got.status.error_message();
      EXPECT_TRUE(got.data == want) << key << " via " << n << ": " << got.data.size() << " bytes";
      // Holds for the 1.5 MiB values too: no single piece reported in `largest` may exceed 1 MiB.
      EXPECT_LE(got.largest, size_t{1} << 20);
    }
    const std::string owner = ring_.OwnerOf(key);
    owners.insert(owner);
    // A value lives only in its owner's store; a relaying node keeps no copy.
    for (auto& node : nodes_) {
      EXPECT_EQ(node->StoredValue(key).has_value(), node->Id() == owner) << key << " on " << node->Id();
    }
  }
  // Relies on the ring spreading 24 keys over all three nodes; no key here is pinned.
  EXPECT_EQ(owners.size(), 3u) << "the keys should spread over every node";

  // A delete through a node that does not own the key removes it at the owner.
  for (int i = 0; i < 6; ++i) {
    grpc::ClientContext ctx;
    cache::DeleteRequest req;
    req.set_key(keys[i]);
    cache::DeleteResponse resp;
    // The delete goes through stub (i + 1) % 3 while the read below uses stub i % 3, so both calls
    // can be relayed.
    ASSERT_TRUE(stubs_[(i + 1) % 3]->Delete(&ctx, req, &resp).ok());
    EXPECT_TRUE(resp.success()) << resp.error();
    EXPECT_FALSE(NodeOf(ring_.OwnerOf(keys[i])).StoredValue(keys[i]).has_value());
    EXPECT_EQ(GetValue(*stubs_[i % 3], keys[i]).status.error_code(), grpc::StatusCode::NOT_FOUND)
        << "a relayed miss reads as a miss";
  }
}

TEST_F(ThreeNodes, OperationsReachTheOwnerAndStreamItsValue) {
  Operations& ops = nodes_[0]->Ops();
  const auto ctx = kav::Background();
  std::string remote_key;
  // Tries r0, r1, ... until the ring names an owner other than node-a, so every call below from
  // node-a must be relayed.
  for (int i = 0; remote_key.empty(); ++i) {
    if (ring_.OwnerOf("r" + std::to_string(i)) != "node-a") remote_key = "r" + std::to_string(i);
  }
  // 7 << 19 = 3670016 bytes; the read-back must come through many pieces.
  const std::string value = testing::Pattern(9, 7 << 19);  // 3.5 MiB
  ASSERT_TRUE(ops.PutBytes(*ctx, remote_key, value, 60).has_value());
  EXPECT_FALSE(nodes_[0]->StoredValue(remote_key).has_value());

  auto whole = ops.GetBytes(*ctx, remote_key);
  ASSERT_TRUE(whole.has_value()) << whole.error().What();
  ASSERT_TRUE(whole->has_value());
  EXPECT_TRUE(**whole == value);
  // The end is inclusive: bytes 5..1048576 are 1048576 - 5 + 1 = 1048572 bytes, which is (1 << 20)
  // - 4.
  auto range = ops.GetRange(*ctx, remote_key, 5, 1 << 20);
  ASSERT_TRUE(range.has_value() && range->has_value());
  EXPECT_TRUE(**range == value.substr(5, (1 << 20) - 4));
  // Ends the protocol cannot state as they are (its end 0 means "to the end") read the same from
  // the owner as from the store itself.
  struct Case {
    int64_t start;
    std::optional<int64_t> end;
    size_t offset, length;
  };
  const int64_t last3 = static_cast<int64_t>(value.size()) - 3;
  // {0, 0} is byte 0 alone; {9, 0}, {9, 8} and {9, -1} end before the start and read nothing; {1,
  // 1} is byte 1; no end from last3 reads the final 3 bytes.
  const Case cases[] = {
      {0, 0, 0, 1},  {9, 0, 0, 0}, {9, 8, 0, 0},
      {9, -1, 0, 0}, {1, 1, 1, 1}, {last3, std::nullopt, value.size() - 3, 3},
  };
  for (const Case& c : cases) {
    // The trace names the case as start..end, with nothing after the dots when there is no end.
    SCOPED_TRACE(std::to_string(c.start) + ".." + (c.end ? std::to_string(*c.end) : ""));
    auto got = ops.GetRange(*ctx, remote_key, c.start, c.end);
    ASSERT_TRUE(got.has_value() && got->has_value());
    EXPECT_TRUE(**got == value.substr(c.offset, c.length)) << (*got)->size();
  }

  auto miss = ops.GetBytes(*ctx, remote_key + "-absent");
  ASSERT_TRUE(miss.has_value()) << miss.error().What();
  EXPECT_FALSE(miss->has_value());

  // An empty value is still a hit: the reader is non-null and its first Read returns 0 bytes.
  ASSERT_TRUE(ops.PutBytes(*ctx, remote_key, "", 60).has_value());
  auto empty = ops.Get(*ctx, remote_key, 0, std::nullopt);
  ASSERT_TRUE(empty.has_value());
  ASSERT_NE(*empty, nullptr) << "an empty value is found";
  std::array<char, 8> buf;
  // value_or(99) turns a failed Read into 99, so an error cannot pass as the expected 0.
  EXPECT_EQ((*empty)->Read(buf).value_or(99), 0u);
}

TEST_F(ThreeNodes, AnOwnersInBandRefusalIsTheErrorTextAndCountsAsAnError) {
  ring_.Pin("", "node-b");  // the owner refuses a put without a key
  // The counter is labelled by operation and outcome; the test reads only the Put error series.
  auto& errors = common::Metrics().rpc_requests.WithLabelValues("Operations.Put", "error");
  // Folding before taking the baseline brings earlier per-thread counts in, so the later
  // difference is this one call alone.
  kav::metrics::FoldPerThreadMetrics();  // the operations count per thread; a scrape folds
  const double before = errors.Value();
  auto put = nodes_[0]->Ops().PutBytes(*kav::Background(), "", "v", 60);
  ASSERT_FALSE(put.has_value());
  EXPECT_EQ(put.error().What(), "missing key");
  EXPECT_NE(kav::As<PutError>(put.error()), nullptr);
  kav::metrics::FoldPerThreadMetrics();
  // Exactly one error is counted for the refused put.
  EXPECT_EQ(errors.Value(), before + 1);

  auto del = nodes_[0]->Ops().Delete(*kav::Background(), "");
  ASSERT_FALSE(del.has_value());
  // Unlike the put, the delete's refusal arrives as an RPC status, so its text keeps the status
  // code prefix while still being a DeleteError.
  EXPECT_EQ(del.error().What(), "rpc error: code = InvalidArgument desc = missing key");
  EXPECT_NE(kav::As<DeleteError>(del.error()), nullptr);
}

TEST_F(ThreeNodes, ListingsPageThroughEveryKeyOnceInOrder) {
  std::vector<std::string> want;
  for (int i = 0; i < 50; ++i) {
    // Keys list/1000 to list/1343 in steps of 7; all have four digits, so string order equals
    // numeric order.
    const std::string key = "list/" + std::to_string(1000 + i * 7);
    ASSERT_TRUE(PutString(*stubs_[0], key, "v" + key).success());
    want.push_back(key);
  }
  // Lies outside the prefix and must never appear in a listing.
  ASSERT_TRUE(PutString(*stubs_[0], "other/x", "v").success());
  std::sort(want.begin(), want.end());

  for (bool with_values : {false, true}) {
    SCOPED_TRACE(with_values ? "with values" : "keys");
    std::vector<std::string> got;
    std::string token;
    // 50 keys at 7 per page take 8 pages, the last with one key; the cap of 20 only stops a
    // listing that never ends.
    for (int page = 0; page < 20; ++page) {
      grpc::ClientContext ctx;
      cache::ListRequest req;
      req.set_prefix("list/");
      req.set_limit(7);
      req.set_continuation_token(token);
      bool more = false;
      auto& stub = *stubs_[page % 3];  // any node continues a listing another one began
      if (with_values) {
        cache::ListWithValuesResponse resp;
        ASSERT_TRUE(stub.ListWithValues(&ctx, req, &resp).ok());
        EXPECT_LE(resp.entries_size(), 7);
        for (const auto& e : resp.entries()) {
          got.push_back(e.key());
          EXPECT_EQ(e.value(), "v" + e.key());
        }
        more = resp.has_more();
        token = resp.continuation_token();
      } else {
        cache::ListResponse resp;
        ASSERT_TRUE(stub.List(&ctx, req, &resp).ok());
        EXPECT_LE(resp.keys_size(), 7);
        got.insert(got.end(), resp.keys().begin(), resp.keys().end());
        more = resp.has_more();
        token = resp.continuation_token();
      }
      // A page that says more must carry a token, or the next request would restart from the
      // beginning.
      if (!more) break;
      ASSERT_FALSE(token.empty());
    }
    // Equality with the sorted list proves each key came exactly once and in order, across pages
    // served by different nodes.
    EXPECT_EQ(got, want);
  }

  // The unpaged List from node-b returns the same keys in one call.
  auto all = nodes_[1]->Ops().List(*kav::Background(), "list/");
  ASSERT_TRUE(all.has_value()) << all.error().What();
  EXPECT_EQ(*all, want);
}

// A node whose keys are not taken on a page keeps its cursor; a key that two nodes hold is listed
// once; a limit outside 1..1000 means 1000.
TEST_F(ThreeNodes, TheMergeKeepsEachNodesPlaceAndListsAKeyOnce) {
  // m/0 and m/9 go to node-b and m/1..m/6 to node-a; m/7 and m/8 are never written, so 8 keys
  // exist in all.
  for (const char* key : {"m/0", "m/9"}) ring_.Pin(key, "node-b");
  for (int i = 1; i <= 6; ++i) ring_.Pin("m/" + std::to_string(i), "node-a");
  for (int i = 0; i <= 9; ++i) {
    if (i == 7 || i == 8) continue;
    ASSERT_TRUE(PutString(*stubs_[2], "m/" + std::to_string(i), "v").success());
  }
  // The same key in two stores (as during a move of ownership).
  storage::MemoryReader twice_body("v");
  // Written straight into node-c's store, bypassing routing, so m/3 sits in two stores at once.
  ASSERT_TRUE(NodeOf("node-c").Store().Put("m/3", twice_body, 60).has_value());

  Operations& ops = nodes_[2]->Ops();
  const auto ctx = kav::Background();
  std::vector<std::vector<std::string>> pages;
  std::string token;
  for (int i = 0; i < 10; ++i) {
    auto page = ops.ListPage(*ctx, "m/", 2, token);
    ASSERT_TRUE(page.has_value()) << page.error().What();
    pages.push_back(page->items);
    if (!page->has_more) {
      EXPECT_EQ(page->next_token, "");
      break;
    }
    token = page->next_token;
  }
  // Node-b's cursor stays at m/0 while node-a supplies m/1..m/6, and m/3 appears once although two
  // nodes hold it.
  const std::vector<std::vector<std::string>> want = {
      {"m/0", "m/1"}, {"m/2", "m/3"}, {"m/4", "m/5"}, {"m/6", "m/9"}};
  EXPECT_EQ(pages, want);

  // Zero, a negative limit and 5000 all fall back to 1000, so all 8 keys fit in one page with no
  // more to come.
  for (int limit : {0, -5, 5000}) {
    auto page = ops.ListPage(*ctx, "m/", limit, "");
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->items.size(), 8u) << limit;
    EXPECT_FALSE(page->has_more);
  }
  // A token made for prefix x/ is refused when the request asks for m/.
  auto foreign = ops.ListPage(*ctx, "m/", 2, EncodeContinuationToken({{"node-a", "m/1"}}, "x/"));
  ASSERT_FALSE(foreign.has_value());
  EXPECT_EQ(foreign.error().What(),
            "invalid continuation token: prefix mismatch: token has 'x/', request has 'm/'");
  // A token that is not an encoded one is taken as a start key, exclusive, for every node: after
  // m/5 only m/6 and m/9 remain.
  auto after = ops.ListPage(*ctx, "m/", 100, "m/5");  // a plain start key for every node
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->items, (std::vector<std::string>{"m/6", "m/9"}));
}

TEST_F(ThreeNodes, ANodeThatCannotBeListedIsSkippedWithAWarning) {
  for (int i = 0; i < 9; ++i) {
    const std::string key = "s/" + std::to_string(i);
    // Key i is pinned to node i % 3, so node-b holds s/1, s/4 and s/7.
    ring_.Pin(key, nodes_[i % 3]->Id());
    ASSERT_TRUE(PutString(*stubs_[0], key, "v").success());
  }
  NodeOf("node-b").Kill();
  kav::testing::LogCapture logs;
  auto page = nodes_[0]->Ops().ListPage(*kav::Background(), "s/", 100, "");
  ASSERT_TRUE(page.has_value()) << page.error().What();
  // The listing still succeeds with the six keys of the two live nodes.
  EXPECT_EQ(page->items, (std::vector<std::string>{"s/0", "s/2", "s/3", "s/5", "s/6", "s/8"}));
  // Either the connection is known to be down, or the listing call on it fails.
  auto warned = logs.WithMessage("Failed to get client for node, skipping");
  // Which of the two warnings appears depends on whether the dead connection was already noticed;
  // exactly one must be logged.
  for (auto& record : logs.WithMessage("Failed to list from node, skipping")) warned.push_back(record);
  ASSERT_EQ(warned.size(), 1u) << logs.All();
  EXPECT_EQ(warned[0]["node_id"], "node-b");
  EXPECT_EQ(warned[0]["level"], "warn");
}

TEST_F(ThreeNodes, ANodeWithAnotherSecretIsRefused) {
  const std::string other_token(64, 'b');
  // node-x joins the same ring but checks and dials with another secret.
  TestNode intruder("node-x", &ring_, GRPCTokenCheck(other_token), {GRPCTokenDialOption(other_token)});
  intruder.Serve();
  ring_.Pin("secret", "node-a");
  const auto ctx = kav::Background();
  // Its relay to node-a is refused, so nothing reaches node-a's store.
  auto put = intruder.Ops().PutBytes(*ctx, "secret", "v", 60);
  ASSERT_FALSE(put.has_value());
  EXPECT_EQ(router::StatusCodeOf(put.error()), grpc::StatusCode::UNAUTHENTICATED) << put.error().What();
  EXPECT_FALSE(nodes_[0]->StoredValue("secret").has_value());

  auto stranger = Connect(nodes_[0]->Address(), {GRPCTokenDialOption(other_token)});
  auto got = GetValue(*stranger, "secret");
  EXPECT_EQ(got.status.error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(got.status.error_message(), "invalid auth token");
}

TEST_F(ThreeNodes, AKilledOwnerFailsFastAndItsKeysComeBackAfterItsRestart) {
  ring_.Pin("dead", "node-c");
  ASSERT_TRUE(PutString(*stubs_[0], "dead", "alive again").success());
  TestNode& owner = NodeOf("node-c");
  const int port = owner.Port();
  owner.Kill();

  // The timing shows a refused connection fails at once rather than waiting out a time-out.
  const auto started = std::chrono::steady_clock::now();
  auto got = GetValue(*stubs_[0], "dead");
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(got.status.error_code(), grpc::StatusCode::UNAVAILABLE) << got.status.error_message();
  EXPECT_LT(took, std::chrono::seconds(3)) << "a refused owner must not stall the caller";

  // Restarting on the same port keeps the address the others already know valid.
  owner.Serve(port);
  // Polls for up to 10 seconds, since the others must reconnect to the restarted owner.
  ASSERT_TRUE(kav::testing::WaitUntil(
      [&] { return GetValue(*stubs_[0], "dead").status.ok(); }, std::chrono::seconds(10),
      "the restarted owner serves its key again"));
  EXPECT_EQ(GetValue(*stubs_[0], "dead").data, "alive again");
}

TEST_F(ThreeNodes, ARelayLoopIsStoppedByTheHopLimit) {
  // node-a and node-b each believe the other owns the key.
  nodes_[0]->Routing().Detour("loop", "node-b");
  nodes_[1]->Routing().Detour("loop", "node-a");

  cache::PutResponse looped = PutString(*stubs_[0], "loop", "v");
  EXPECT_FALSE(looped.success());
  EXPECT_THAT(looped.error(), ::testing::HasSubstr("max hop count exceeded"));
  // A value of many messages: the last hop refuses after the first, while the relays before it
  // still have chunks to pass on. What the caller hears is still the refusal.
  testing::PatternReader many(7, 8 << 20);
  // An 8 MiB value put with 16 KiB as PutValue's last argument: the caller must still see the hop
  // refusal and not an error from a relay still passing chunks on.
  cache::PutResponse looped_many = PutValue(*stubs_[0], "loop", many, 16 << 10);
  EXPECT_FALSE(looped_many.success());
  EXPECT_THAT(looped_many.error(), ::testing::HasSubstr("max hop count exceeded"));

  auto got = GetValue(*stubs_[0], "loop");
  EXPECT_FALSE(got.status.ok());
  EXPECT_THAT(got.status.error_message(), ::testing::HasSubstr("max hop count exceeded"));

  // A call that arrives with the limit used up fails before any attempt to reach the owner: the
  // owner is down, and the failure is still the hop limit, not the connection.
  ring_.Pin("spent", "node-a");
  nodes_[0]->Kill();
  router::RequestMetadata spent;
  // A hop count of 4 marks the limit as already spent on arrival.
  spent.hop_count = 4;
  Operations& ops = nodes_[2]->Ops();
  const auto ctx = kav::Background();
  // node-a, the pinned owner, is dead, yet each of get, delete and put fails with
  // RESOURCE_EXHAUSTED and not UNAVAILABLE, so the limit is checked before the owner is dialled.
  auto get = ops.Get(*ctx, "spent", 0, std::nullopt, spent);
  ASSERT_FALSE(get.has_value());
  EXPECT_EQ(router::StatusCodeOf(get.error()), grpc::StatusCode::RESOURCE_EXHAUSTED);
  auto del = ops.Delete(*ctx, "spent", spent);
  ASSERT_FALSE(del.has_value());
  EXPECT_EQ(router::StatusCodeOf(del.error()), grpc::StatusCode::RESOURCE_EXHAUSTED);
  auto put = ops.PutBytes(*ctx, "spent", "v", 60, spent);
  ASSERT_FALSE(put.has_value());
  EXPECT_EQ(router::StatusCodeOf(put.error()), grpc::StatusCode::RESOURCE_EXHAUSTED);
}

}  // namespace
}  // namespace quarn::server
