// The embedded client in simple mode: its configuration checks, the CacheClient calls, streams
// that fail or are cancelled part-way, the RPC server it starts, and the calls after Close.
#include "quarn/embedded/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/readers.h"
#include "quarn/embedded/testing/client_test_peer.h"
#include "quarn/server/testing/node_testing.h"
#include "quarn/storage/io/testing/files_testing.h"

namespace quarn::embedded {
namespace {

using namespace std::chrono_literals;

// Sets node_id but leaves cluster_addr empty, so IsClusterMode is false and the client runs in
// simple mode. Port 0 in grpc_addr lets the server pick a free port, which GRPCPort then reports.
// A ttl of 1900ms becomes 1 whole second in the store.
Config SimpleConfig(const std::string& dir) {
  Config config;
  config.disk_path = dir;
  config.ttl = 1900ms;
  config.node_id = "solo";
  config.grpc_addr = "127.0.0.1:0";
  config.storage = storage::StorageConfig{};
  config.storage->metadata_cache_size = 8 << 20;
  return config;
}

// Caps the body at 64 MiB. A failed read records a test failure and yields an empty string, so the
// caller's comparison fails as well.
std::string ReadAll(kav::Reader& reader) {
  auto all = kav::ReadAll(reader, 64 << 20);
  EXPECT_TRUE(all.has_value());
  return all.value_or("");
}

// Yields `good` bytes, then fails.
class FailingReader final : public kav::Reader {
 public:
  explicit FailingReader(size_t good) : left_(good) {}
  // Each call fills min(left_, buf.size()) bytes. For example, with good = 10 and a large buffer,
  // the first call returns 10 'x' bytes and the second call fails.
  kav::Result<size_t> Read(std::span<char> buf) override {
    if (left_ == 0) return kav::Fail("the body broke");
    const size_t n = std::min(left_, buf.size());
    std::fill_n(buf.data(), n, 'x');
    left_ -= n;
    return n;
  }

 private:
  size_t left_;
};

// Validate checks the disk path before the TTL, so no_dir sets a TTL to make the missing path the
// only fault. Its messages come back with an "invalid config: " prefix. The third case is a valid
// config whose directory cannot be created, so the failure comes from storage.
TEST(ClientNew, RefusesAnIncompleteConfiguration) {
  Config no_dir;
  no_dir.ttl = 1s;
  auto a = Client::New(no_dir);
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().What(), "invalid config: DiskPath is required");

  Config no_ttl;
  no_ttl.disk_path = "/nonexistent";
  auto b = Client::New(no_ttl);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().What(), "invalid config: TTL must be positive");

  auto c = Client::New(SimpleConfig("/proc/kav-cannot-create"));
  ASSERT_FALSE(c.has_value());
  EXPECT_THAT(c.error().What(), ::testing::StartsWith("failed to create storage: "));
}

class SimpleClient : public ::testing::Test {
 protected:
  // Each test gets a fresh temporary directory and client. A failed ASSERT here stops the test
  // before its body runs.
  void SetUp() override {
    auto made = Client::New(SimpleConfig(dir_.Path()));
    ASSERT_TRUE(made.has_value()) << made.error().What();
    client_ = std::move(*made);
  }
  storage::testing::TempDir dir_;
  std::unique_ptr<Client> client_;
  kav::ContextPtr ctx_ = kav::Background();
};

TEST_F(SimpleClient, IsOneLocalNode) {
  EXPECT_EQ(client_->GetMode(), "simple");
  EXPECT_EQ(client_->GetConnectedNodes(), std::vector<std::string>{"solo"});
  EXPECT_TRUE(client_->WaitReady(*ctx_).has_value());
  // 1900ms is truncated, not rounded, so the store sees 1 second.
  EXPECT_EQ(ClientTestPeer::Store(*client_).Config().ttl_seconds, 1) << "whole seconds";
}

TEST_F(SimpleClient, StoresReadsAndRemovesValuesAndAMissIsNoError) {
  const std::string value = server::testing::Pattern(1, 200 << 10);
  ASSERT_TRUE(client_->Put(*ctx_, "k", value, 60).has_value());
  auto got = client_->Get(*ctx_, "k");
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_TRUE(**got == value);

  auto whole = client_->GetStream(*ctx_, "k");
  ASSERT_TRUE(whole.has_value() && *whole != nullptr);
  EXPECT_TRUE(ReadAll(**whole) == value);
  // Range ends are inclusive: 100..199 is 100 bytes, and 0..9 below is 10 bytes.
  auto range = client_->GetRangeStream(*ctx_, "k", 100, 199);
  ASSERT_TRUE(range.has_value() && *range != nullptr);
  EXPECT_EQ(ReadAll(**range), value.substr(100, 100));
  auto bytes = client_->GetRange(*ctx_, "k", 0, 9);
  ASSERT_TRUE(bytes.has_value() && bytes->has_value());
  EXPECT_EQ(**bytes, value.substr(0, 10));

  // A 3 MiB body exercises the streaming path rather than a single buffer.
  server::testing::PatternReader streamed(2, 3 << 20);
  ASSERT_TRUE(client_->PutStream(*ctx_, "s", streamed, 60).has_value());
  auto s = client_->Get(*ctx_, "s");
  ASSERT_TRUE(s.has_value() && s->has_value());
  EXPECT_TRUE(**s == server::testing::Pattern(2, 3 << 20));

  ASSERT_TRUE(client_->Delete(*ctx_, "k").has_value());
  // Deleting a key that was never stored still succeeds.
  ASSERT_TRUE(client_->Delete(*ctx_, "never").has_value());
  auto miss = client_->Get(*ctx_, "k");
  ASSERT_TRUE(miss.has_value());
  EXPECT_FALSE(miss->has_value());
  // A miss on a stream is success with a null reader, not an error.
  auto no_stream = client_->GetStream(*ctx_, "k");
  ASSERT_TRUE(no_stream.has_value());
  EXPECT_EQ(*no_stream, nullptr);

  // An empty prefix lists every key; only "s" is left after "k" was deleted.
  auto keys = client_->List(*ctx_, "");
  ASSERT_TRUE(keys.has_value());
  EXPECT_EQ(*keys, std::vector<std::string>{"s"});
}

TEST_F(SimpleClient, AStreamThatFailsOrIsCancelledStoresNothing) {
  ASSERT_TRUE(client_->Put(*ctx_, "k", "old", 60).has_value());
  // Fails at the first read, after a few bytes, and after 5 MiB spread over many reads. Each
  // failure must leave "old" in place.
  for (size_t good : {size_t{0}, size_t{10}, size_t{5} << 20}) {
    FailingReader broken(good);
    EXPECT_FALSE(client_->PutStream(*ctx_, "k", broken, 60).has_value()) << good;
  }
  // The context is cancelled before the put starts, and the error must match ErrCanceled.
  auto cancelled = kav::WithCancel(kav::Background());
  cancelled->Cancel();
  server::testing::PatternReader body(3, 1 << 20);
  auto put = client_->PutStream(*cancelled, "k", body, 60);
  ASSERT_FALSE(put.has_value());
  EXPECT_TRUE(kav::Is(put.error(), kav::ErrCanceled()));
  auto got = client_->Get(*ctx_, "k");
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ(**got, "old");
}

TEST_F(SimpleClient, ServesItsCacheOverRPCAndStopsCleanly) {
  ASSERT_TRUE(client_->StartGRPCServer().has_value());
  ASSERT_GT(client_->GRPCPort(), 0);
  ASSERT_TRUE(client_->Put(*ctx_, "shared", "value", 60).has_value());
  auto stub = server::testing::Connect("127.0.0.1:" + std::to_string(client_->GRPCPort()));
  ASSERT_NE(stub, nullptr);
  EXPECT_EQ(server::testing::GetValue(*stub, "shared").data, "value");
  ASSERT_TRUE(server::testing::PutString(*stub, "remote", "from rpc").success());
  auto got = client_->Get(*ctx_, "remote");
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ(**got, "from rpc");

  // After Close, calls fail with ErrClientClosed, the server cannot be restarted, and the stub's
  // RPC fails because the server has stopped.
  ASSERT_TRUE(client_->Close().has_value());
  ASSERT_TRUE(client_->Close().has_value()) << "Close is idempotent";
  auto after = client_->Get(*ctx_, "shared");
  ASSERT_FALSE(after.has_value());
  EXPECT_TRUE(kav::Is(after.error(), ErrClientClosed()));
  EXPECT_FALSE(client_->Put(*ctx_, "k", "v", 60).has_value());
  EXPECT_FALSE(client_->StartGRPCServer().has_value());
  EXPECT_FALSE(server::testing::GetValue(*stub, "shared").status.ok()) << "the server stopped";
}

TEST_F(SimpleClient, AServerNeedsAnAddress) {
  // Uses a subdirectory so that this second client does not open the fixture's store a second time
  // in the same process.
  Config config = SimpleConfig(dir_.Path() + "/other");
  config.grpc_addr.clear();
  auto other = Client::New(config);
  ASSERT_TRUE(other.has_value()) << other.error().What();
  // New accepts an empty grpc_addr; only starting the server refuses it.
  auto started = (*other)->StartGRPCServer();
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().What(), "GRPCAddr not configured");
}

}  // namespace
}  // namespace quarn::embedded
