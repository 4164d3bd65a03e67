// One node over real gRPC on 127.0.0.1: values of every size class through put and get, ranges,
// misses, the in-band answers, a put that its caller cancels, the token check and the memory a
// large value costs.
#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/readers.h"
#include "quarn/common/metrics.h"
#include "quarn/server/rpc_token_glue.h"
#include "quarn/server/testing/node_testing.h"
#include "support/wait_until.h"

namespace quarn::server {
namespace {

using testing::Connect;
using testing::GetValue;
using testing::PatternReader;
using testing::PutString;
using testing::PutValue;
using testing::TestNode;

// Also the largest message the tests accept from the server.
constexpr int64_t kMiB = 1 << 20;

class OneNode : public ::testing::Test {
 protected:
  void SetUp() override {
    node_.Serve();
    // Each test gets a fresh node and a connected stub; a failed Connect ends the test before it
    // starts.
    stub_ = Connect(node_.Address());
    ASSERT_NE(stub_, nullptr);
  }
  TestNode node_{"solo", nullptr};
  router::CacheClient stub_;
};

TEST_F(OneNode, ValuesOfEverySizeComeBackExactInMessagesOfAtMostOneMiB) {
  // The sizes are an empty value, one byte, exactly one message, and two and a half messages.
  for (const int64_t size : {int64_t{0}, int64_t{1}, kMiB, 5 * kMiB / 2}) {
    SCOPED_TRACE(size);
    const std::string key = "v/" + std::to_string(size);
    // The same number is given to GetValue as its last argument, so the bytes read back are
    // checked against the pattern that was written (mismatch -1).
    PatternReader value(static_cast<uint64_t>(size), size);
    cache::PutResponse put = PutValue(*stub_, key, value);
    ASSERT_TRUE(put.success()) << put.error();

    auto got = GetValue(*stub_, key, 0, 0, static_cast<uint64_t>(size));
    ASSERT_TRUE(got.status.ok()) << got.status.error_message();
    EXPECT_EQ(got.length, size);
    EXPECT_EQ(got.mismatch, -1);
    EXPECT_LE(got.largest, static_cast<size_t>(kMiB));
    // The message count is the ceiling of size over 1 MiB: 0 bytes gives 0 messages, 1 byte gives
    // 1, 1 MiB gives 1, and 2.5 MiB gives 3.
    EXPECT_EQ(got.messages, static_cast<size_t>((size + kMiB - 1) / kMiB));
  }
}

TEST_F(OneNode, RangesSelectInclusiveWindows) {
  const std::string value = testing::Pattern(3, 3 * kMiB);
  ASSERT_TRUE(PutString(*stub_, "r", value).success());
  struct Case {
    int64_t start, end;
    std::string want;
  };
  // The end is inclusive and 0 means the end of the value: {10, 19} is 10 bytes, {kMiB - 1, kMiB}
  // is 2 bytes across the first message boundary, and {0, 0} is the whole value.
  const Case cases[] = {
      {0, 0, value},
      {10, 19, value.substr(10, 10)},
      {kMiB - 1, kMiB, value.substr(kMiB - 1, 2)},
      {2 * kMiB + 5, 0, value.substr(2 * kMiB + 5)},
      {3 * kMiB, 0, ""},  // starts at the end
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + ".." + std::to_string(c.end));
    auto got = GetValue(*stub_, "r", c.start, c.end);
    ASSERT_TRUE(got.status.ok()) << got.status.error_message();
    EXPECT_TRUE(got.data == c.want) << got.data.size() << " bytes instead of " << c.want.size();
  }
}

TEST_F(OneNode, MissesAndRefusalsAnswerAsTheProtocolSays) {
  auto miss = GetValue(*stub_, "absent");
  EXPECT_EQ(miss.status.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(miss.status.error_message(), "key not found");

  {  // a stream that ends before its first message
    grpc::ClientContext ctx;
    cache::PutResponse resp;
    auto stream = stub_->Put(&ctx, &resp);
    stream->WritesDone();
    ASSERT_TRUE(stream->Finish().ok());
    EXPECT_FALSE(resp.success());
    EXPECT_EQ(resp.error(), "EOF");
  }
  EXPECT_EQ(PutString(*stub_, "", "x").error(), "missing key");

  // Unary refusals also finish with an OK status and carry this text in the response's error
  // field.
  const std::string invalid = "rpc error: code = InvalidArgument desc = missing key";
  grpc::ClientContext put_ctx, del_ctx, del2_ctx, topo_ctx;
  cache::PutRequest put;
  put.set_data("x");
  cache::PutResponse put_resp;
  ASSERT_TRUE(stub_->PutObject(&put_ctx, put, &put_resp).ok());
  EXPECT_EQ(put_resp.error(), invalid);
  cache::DeleteRequest del;
  cache::DeleteResponse del_resp;
  ASSERT_TRUE(stub_->Delete(&del_ctx, del, &del_resp).ok());
  EXPECT_EQ(del_resp.error(), invalid);
  // Deleting a key that was never stored counts as success.
  del.set_key("never-stored");
  ASSERT_TRUE(stub_->Delete(&del2_ctx, del, &del_resp).ok());
  EXPECT_TRUE(del_resp.success());
  cache::GetTopologyResponse topo;
  ASSERT_TRUE(stub_->GetTopology(&topo_ctx, {}, &topo).ok());
  EXPECT_EQ(topo.error(), "cluster mode not enabled");
}

TEST_F(OneNode, LaterMessagesOfAPutCannotChangeItsKey) {
  grpc::ClientContext ctx;
  cache::PutResponse resp;
  auto stream = stub_->Put(&ctx, &resp);
  cache::PutRequest msg;
  msg.set_key("first");
  msg.set_data("ab");
  ASSERT_TRUE(stream->Write(msg));
  // The second message's key is ignored and only its data is appended, so "first" ends up as
  // "abcd".
  msg.set_key("second");
  msg.set_data("cd");
  ASSERT_TRUE(stream->Write(msg));
  stream->WritesDone();
  ASSERT_TRUE(stream->Finish().ok());
  ASSERT_TRUE(resp.success()) << resp.error();
  EXPECT_EQ(GetValue(*stub_, "first").data, "abcd");
  EXPECT_EQ(GetValue(*stub_, "second").status.error_code(), grpc::StatusCode::NOT_FOUND);
}

TEST_F(OneNode, APutThatItsCallerCancelsLeavesTheOldValue) {
  ASSERT_TRUE(PutString(*stub_, "k", "old value").success());
  for (int round = 0; round < 5; ++round) {
    grpc::ClientContext ctx;
    cache::PutResponse resp;
    auto stream = stub_->Put(&ctx, &resp);
    cache::PutRequest msg;
    msg.set_key("k");
    msg.set_data(std::string(kMiB, 'n'));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(stream->Write(msg));
    // The call is cancelled after 3 MiB has been sent, before WritesDone, so the server never sees
    // an ordinary end of stream.
    ctx.TryCancel();
    EXPECT_EQ(stream->Finish().error_code(), grpc::StatusCode::CANCELLED);
  }
  // The cancelled handlers may still be running: wait until every streaming handler has ended, so
  // that a partial value one of them stored would show below.
  ASSERT_TRUE(kav::testing::WaitUntil(
      [] { return common::Metrics().streams_active.Value() == 0; }, std::chrono::seconds(10),
      "the cancelled puts' handlers end"));
  auto got = GetValue(*stub_, "k");
  ASSERT_TRUE(got.status.ok());
  EXPECT_TRUE(got.data == "old value") << "a value of " << got.data.size() << " bytes was stored";
}

// With no cluster mode, even a large x-hop value does not stop the call.
TEST_F(OneNode, AHopCountIsNotCheckedInSimpleMode) {
  ASSERT_TRUE(PutString(*stub_, "h", "v").success());
  grpc::ClientContext ctx;
  ctx.AddMetadata("x-hop", "9");
  cache::GetRequest req;
  req.set_key("h");
  auto stream = stub_->Get(&ctx, req);
  cache::GetResponse msg;
  ASSERT_TRUE(stream->Read(&msg));
  EXPECT_EQ(msg.data(), "v");
  // The stream is drained so that Finish reports the server's final status.
  while (stream->Read(&msg)) {
  }
  EXPECT_TRUE(stream->Finish().ok());
}

TEST_F(OneNode, AListingPagesThroughTheStore) {
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(PutString(*stub_, "p/" + std::to_string(i), "v").success());
  std::vector<std::string> keys;
  std::string token;
  for (int pages = 0; pages < 5; ++pages) {
    grpc::ClientContext ctx;
    cache::ListRequest req;
    req.set_prefix("p/");
    // With a limit of 4 over 10 keys the pages hold 4, 4 and 2 keys. The cap of 5 pages ends the
    // loop even if has_more never turns false.
    req.set_limit(4);
    req.set_continuation_token(token);
    cache::ListResponse resp;
    ASSERT_TRUE(stub_->List(&ctx, req, &resp).ok());
    keys.insert(keys.end(), resp.keys().begin(), resp.keys().end());
    if (!resp.has_more()) break;
    token = resp.continuation_token();
  }
  std::vector<std::string> want;
  for (int i = 0; i < 10; ++i) want.push_back("p/" + std::to_string(i));
  // Keys come back in lexicographic order, which equals numeric order here because every suffix is
  // one digit.
  EXPECT_EQ(keys, want);
}

// 300 MiB through put and get: exact bytes, no message above 1 MiB, and the process's resident
// memory never grows by more than a fraction of the value (neither end holds it).
TEST_F(OneNode, ALargeValueStreamsThroughWithoutBeingHeld) {
  // At this size a copy held by either end would exceed every allowed growth below.
  constexpr int64_t kSize = 300 * kMiB;
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer keeps freed blocks in its quarantine (256 MiB by default) and their shadow
  // resident, so every message buffer the transfer frees still counts here.
  constexpr int64_t kAllowedGrowth = 150 * kMiB + 256 * kMiB;
#elif defined(__SANITIZE_THREAD__)
  constexpr int64_t kAllowedGrowth = 150 * kMiB;  // the sanitizer's shadow of every buffer touched
#else
  // Less than a third of the value.
  constexpr int64_t kAllowedGrowth = 96 * kMiB;
#endif
  // The baseline is taken before the sampler starts, so peak - before is growth caused by the
  // transfer alone.
  std::atomic<int64_t> peak{testing::ResidentBytes()};
  const int64_t before = peak.load();
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    while (!done.load()) {
      const int64_t now = testing::ResidentBytes();
      // This load followed by a store is not an atomic maximum, but it is correct because only the
      // sampler thread writes `peak`.
      if (now > peak.load()) peak.store(now);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  PatternReader value(42, kSize);
  cache::PutResponse put = PutValue(*stub_, "large", value);
  auto got = GetValue(*stub_, "large", 0, 0, 42);
  // The sampler is stopped before any ASSERT can return, because a std::thread destroyed while
  // still joinable terminates the process.
  done.store(true);
  sampler.join();
  ASSERT_TRUE(put.success()) << put.error();
  ASSERT_TRUE(got.status.ok()) << got.status.error_message();
  EXPECT_EQ(got.length, kSize);
  EXPECT_EQ(got.mismatch, -1);
  EXPECT_LE(got.largest, static_cast<size_t>(kMiB));
  EXPECT_LT(peak.load() - before, kAllowedGrowth)
      << "resident memory grew by " << (peak.load() - before) / kMiB << " MiB";
}

// The cluster RPC token: checked before anything else on every incoming call.
TEST(NodeToken, CallsWithoutTheRightTokenAreRefused) {
  // The node requires a token of 64 'a' characters on every call.
  TestNode node("solo", nullptr, GRPCTokenCheck(std::string(64, 'a')));
  node.Serve();
  struct Case {
    std::vector<router::DialOption> dial;
    grpc::StatusCode code;
    std::string message;
  };
  // The cases are no token, a wrong token, and a token differing only in case, all refused. The
  // right token passes the guard and reaches the store, which answers NOT_FOUND for the absent
  // key.
  const Case cases[] = {
      {{}, grpc::StatusCode::UNAUTHENTICATED, "missing auth token"},
      {{GRPCTokenDialOption(std::string(64, 'b'))}, grpc::StatusCode::UNAUTHENTICATED,
       "invalid auth token"},
      {{GRPCTokenDialOption(std::string(64, 'A'))}, grpc::StatusCode::UNAUTHENTICATED,
       "invalid auth token"},
      {{GRPCTokenDialOption(std::string(64, 'a'))}, grpc::StatusCode::NOT_FOUND, "key not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto stub = Connect(node.Address(), c.dial);
    ASSERT_NE(stub, nullptr);
    auto got = GetValue(*stub, "k");
    EXPECT_EQ(got.status.error_code(), c.code);
    EXPECT_EQ(got.status.error_message(), c.message);
  }
  // The first value of the key decides.
  grpc::ClientContext ctx;
  ctx.AddMetadata("x-cache-auth-token", std::string(64, 'b'));
  // The wrong value is sent first and the right one second, so the call is refused.
  ctx.AddMetadata("x-cache-auth-token", std::string(64, 'a'));
  cache::DeleteResponse resp;
  cache::DeleteRequest req;
  req.set_key("k");
  // No dial option, so the only tokens sent are the two metadata values above.
  auto stub = Connect(node.Address());
  EXPECT_EQ(stub->Delete(&ctx, req, &resp).error_code(), grpc::StatusCode::UNAUTHENTICATED);
}

TEST(NodeServerStart, AnEmptyOrBusyAddressFails) {
  TestNode node("solo", nullptr);
  // The options have an empty address and are checked before the node serves.
  auto empty = NodeServer::Start(ServerOptions{}, node.Ops());
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().What(), "GRPCAddr not configured");

  node.Serve();
  ServerOptions busy;
  busy.grpc_addr = node.Address();
  // The same address a second time: GRPC_ARG_ALLOW_REUSEPORT is 0, so gRPC's bind fails instead of
  // sharing the port.
  auto taken = NodeServer::Start(busy, node.Ops());
  ASSERT_FALSE(taken.has_value());
  EXPECT_THAT(taken.error().What(), ::testing::StartsWith("failed to listen on " + node.Address() + ": "));
  // The errno comes from ListenFailureCause's own bind, not from gRPC.
  EXPECT_EQ(kav::ErrnoOf(taken.error()), EADDRINUSE) << taken.error().What();  // the real cause

  ServerOptions malformed;
  // CheckListenAddress refuses this before gRPC sees it, so the full message below is exact.
  malformed.grpc_addr = "127.0.0.1:70000";  // no such port
  auto refused = NodeServer::Start(malformed, node.Ops());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().What(),
            "failed to listen on 127.0.0.1:70000: address 127.0.0.1:70000: invalid port \"70000\"");
}

}  // namespace
}  // namespace quarn::server
