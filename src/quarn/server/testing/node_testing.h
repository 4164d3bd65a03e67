// Test fixtures of the cache node: values made and checked on the fly (so a 300 MiB value is never
// held), a ring whose owners follow a hash of the key or a test's choice, the KeyRouting of a node
// over it, a whole node (store, routing, RPC server) that can be killed and restarted on its port,
// and client helpers that speak the cache protocol and report the largest message they saw.
// Test code only. Thread-safe where noted.
#pragma once

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <grpcpp/client_context.h>

#include "base/context.h"
#include "base/readers.h"
#include "base/stream.h"
#include "cache.grpc.pb.h"
#include "quarn/coordinator/ring/ring.h"
#include "quarn/coordinator/router/connection.h"
#include "quarn/coordinator/router/key_routing.h"
#include "quarn/coordinator/router/metadata.h"
#include "quarn/coordinator/router/router.h"
#include "quarn/coordinator/router/testing/router_testing.h"
#include "quarn/server/node_server.h"
#include "quarn/server/operations/operations.h"
#include "quarn/storage/io/testing/files_testing.h"
#include "quarn/storage/storage.h"

namespace quarn::server::testing {

// Byte i of pattern `seed`: varies within and across 1 MiB chunks, so a chunk sent twice, dropped
// or out of order shows.
inline char PatternByte(uint64_t seed, uint64_t i) {
  return static_cast<char>((i * 131 + (i >> 20) * 7 + seed * 17 + (i >> 8)) & 0xff);
}

inline std::string Pattern(uint64_t seed, size_t size) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) out[i] = PatternByte(seed, i);
  return out;
}

// Yields `size` bytes of a pattern without holding them.
class PatternReader final : public kav::Reader {
 public:
  PatternReader(uint64_t seed, int64_t size) : seed_(seed), size_(size) {}
  kav::Result<size_t> Read(std::span<char> buf) override {
    const size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), size_ - pos_));
    for (size_t i = 0; i < n; ++i) buf[i] = PatternByte(seed_, static_cast<uint64_t>(pos_) + i);
    pos_ += static_cast<int64_t>(n);
    return n;
  }

 private:
  uint64_t seed_;
  int64_t size_;
  int64_t pos_ = 0;
};

// Checks bytes against a pattern as they arrive, from `offset` on.
class PatternChecker {
 public:
  PatternChecker(uint64_t seed, int64_t offset = 0) : seed_(seed), pos_(offset) {}
  void Feed(std::string_view data) {
    for (char c : data) {
      if (mismatch_ < 0 && c != PatternByte(seed_, static_cast<uint64_t>(pos_))) mismatch_ = pos_;
      ++pos_;
    }
  }
  int64_t Position() const { return pos_; }
  int64_t FirstMismatch() const { return mismatch_; }  // -1: none

 private:
  uint64_t seed_;
  int64_t pos_;
  int64_t mismatch_ = -1;
};

// The resident set of this process, in bytes.
inline int64_t ResidentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  }
  return -1;
}

// The value of `key` in `store` itself (never another node's), or nothing.
inline std::optional<std::string> StoredValue(storage::Storage& store, std::string_view key) {
  auto reader = store.Get(key);
  if (!reader || *reader == nullptr) return std::nullopt;
  std::string out(1 << 16, '\0'), all;
  while (true) {
    auto n = (*reader)->Read(out);
    if (!n || *n == 0) break;
    all.append(out.data(), *n);
  }
  return all;
}

// Self-checking values of the soaks: "<key>|<seed>|<length>|" then `length` pattern bytes of
// `seed`, so a read shows whether it is a whole value written for that key.
inline std::string MakeCheckedValue(const std::string& key, uint64_t seed, size_t length) {
  return key + "|" + std::to_string(seed) + "|" + std::to_string(length) + "|" +
         Pattern(seed, length);
}

// Empty when `value` is a whole value of `key` made by MakeCheckedValue, else what is wrong.
inline std::string CheckValue(const std::string& key, const std::string& value) {
  if (value.rfind(key + "|", 0) != 0) return "another key's value or no header";
  const size_t a = key.size() + 1;
  const size_t b = value.find('|', a);
  const size_t c = b == std::string::npos ? b : value.find('|', b + 1);
  if (c == std::string::npos) return "a broken header";
  uint64_t seed = 0;
  size_t length = 0;
  std::from_chars(value.data() + a, value.data() + b, seed);
  std::from_chars(value.data() + b + 1, value.data() + c, length);
  if (value.size() - c - 1 != length) return "a value of the wrong length";
  if (value.compare(c + 1, length, Pattern(seed, length)) != 0) return "wrong bytes";
  return "";
}

// The soak's run time: KAV_SOAK_SECONDS, else 5 s.
inline int SoakSeconds() {
  const char* env = std::getenv("KAV_SOAK_SECONDS");
  return env != nullptr ? std::max(1, std::atoi(env)) : 5;
}

// Owners follow a hash of the key over the nodes in the order added, unless a test pinned one.
// Thread-safe.
class HashRing final : public ring::Ring {
 public:
  void AddNode(const std::string& id, const std::string& address) { nodes_.AddNode(id, address); }
  void Pin(const std::string& key, const std::string& node_id) { nodes_.SetOwner(key, node_id); }
  // The ring names no owner for `key` (as while its owner leaves): its lookup fails.
  void Orphan(const std::string& key) {
    std::lock_guard lock(mu_);
    orphans_.insert(key);
  }

  // The node's heartbeat goes stale (router::testing::FixedRing::Stale): the ring names no owner
  // for the keys pinned to it, yet holds it for them. Restore brings it back.
  void Stale(const std::string& id) { nodes_.Stale(id); }
  void Restore(const std::string& id, const std::string& address) { nodes_.Restore(id, address); }

  std::vector<ring::NodeInfo> GetActiveNodes() const override { return nodes_.GetActiveNodes(); }
  std::vector<ring::NodeInfo> GetAllNodes() const override { return nodes_.GetAllNodes(); }
  std::vector<ring::NodeInfo> GetKnownNodes() const override { return nodes_.GetKnownNodes(); }
  kav::Result<ring::NodeInfo> GetHolder(std::string_view key) const override {
    if (auto pinned = nodes_.GetHolder(key)) return pinned;
    return GetNode(key);
  }
  kav::Result<ring::NodeInfo> GetNode(std::string_view key) const override {
    {
      std::lock_guard lock(mu_);
      if (orphans_.contains(std::string(key))) return kav::Fail("no owner for the key's token");
    }
    kav::Result<ring::NodeInfo> pinned = nodes_.GetNode(key);
    // A key pinned to a stale node has no owner: it does not pass to another.
    if (pinned || nodes_.GetHolder(key)) return pinned;
    const std::vector<ring::NodeInfo> nodes = nodes_.GetAllNodes();
    if (nodes.empty()) return kav::Fail("empty ring");
    uint64_t h = 1469598103934665603ull;  // FNV-1a
    for (char c : key) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    return nodes[h % nodes.size()];
  }
  bool IsLocal(std::string_view) const override { return false; }
  std::string OwnerOf(std::string_view key) const { return GetNode(key)->id; }

 private:
  router::testing::FixedRing nodes_;
  mutable std::mutex mu_;
  std::set<std::string> orphans_;  // guarded by mu_
};

// One node's view of a shared ring, with a real router. `local_view` lets a test make a node
// believe it does not own a key that the ring gives it (a disagreement that makes relays loop).
class TestRouting final : public router::KeyRouting {
 public:
  TestRouting(const HashRing& ring, std::string id, router::RouterConfig config)
      : ring_(ring), id_(std::move(id)),
        router_(router::Router::NewRouterWithConfig(ring_, id_, std::move(config))) {}

  bool IsLocal(std::string_view key) const override {
    if (detour_.count(std::string(key)) > 0) return false;
    auto owner = ring_.GetNode(key);
    return owner && owner->id == id_;
  }
  kav::Result<router::CacheClient> Route(const kav::Context& ctx, std::string_view key) override {
    if (auto it = detour_.find(std::string(key)); it != detour_.end()) {
      return router_->GetClientForNode(ctx, it->second);
    }
    return router_->RouteWithRetry(ctx, key, router_->Config().max_retries);
  }
  const std::string& GetLocalNodeID() const override { return id_; }
  bool IsReady() const override { return true; }
  bool IsCurrent() const override { return current_.load(); }
  // Whether the node counts as current (KeyRouting::IsCurrent); true until a test says otherwise.
  void SetCurrent(bool current) { current_.store(current); }
  bool Joined() const override { return joined_.load(); }
  // Whether the node has joined its cluster (KeyRouting::Joined); true until a test says otherwise.
  void SetJoined(bool joined) { joined_.store(joined); }
  const ring::Ring& GetRing() const override { return ring_; }
  router::Router& GetRouter() override { return *router_; }

  // Set before the node serves: this node treats `key` as another's and sends it to `node_id`.
  void Detour(const std::string& key, const std::string& node_id) { detour_[key] = node_id; }

 private:
  const HashRing& ring_;
  const std::string id_;
  std::unique_ptr<router::Router> router_;
  std::map<std::string, std::string> detour_;
  std::atomic<bool> current_{true};
  std::atomic<bool> joined_{true};
};

// A node: its store in a temp dir, its routing (cluster mode) or none, and its RPC server.
class TestNode {
 public:
  // `ring` null: simple mode. The store lives in `disk_path`, or in a temp dir of its own.
  TestNode(std::string id, HashRing* ring, router::TokenCheck token_check = nullptr,
           std::vector<router::DialOption> dial = {}, std::string disk_path = {})
      : id_(std::move(id)), ring_(ring), token_check_(std::move(token_check)) {
    storage::StorageConfig config;
    config.disk_path = disk_path.empty() ? dir_.Path() : std::move(disk_path);
    config.metadata_cache_size = 8 << 20;
    auto opened = storage::Storage::NewStorageWithConfig(config);
    EXPECT_TRUE(opened.has_value()) << opened.error().What();
    storage_ = std::move(*opened);
    if (ring_ != nullptr) {
      router::RouterConfig rc = router::DefaultRouterConfig();
      rc.grpc_dial_options = std::move(dial);
      rc.connection_timeout = std::chrono::milliseconds(2000);
      routing_ = std::make_unique<TestRouting>(*ring_, id_, std::move(rc));
    }
    auto ops = Operations::Open(*storage_, routing_.get());
    EXPECT_TRUE(ops.has_value()) << ops.error().What();
    ops_ = std::move(*ops);
  }
  ~TestNode() {
    Kill();
    storage_->Close();
  }

  // Starts the server on `port` (0: any); in cluster mode the first start adds the node to the ring.
  void Serve(int port = 0) {
    ServerOptions options;
    options.grpc_addr = "127.0.0.1:" + std::to_string(port);
    options.token_check = token_check_;
    options.stop_grace = std::chrono::milliseconds(200);
    if (routing_) options.epoch = [] { return uint64_t{7}; };
    auto started = NodeServer::Start(std::move(options), *ops_);
    ASSERT_TRUE(started.has_value()) << started.error().What();
    server_ = std::move(*started);
    if (ring_ != nullptr && port == 0) ring_->AddNode(id_, Address());
  }
  // Stops serving at once; the port may be served again by Serve(Port()).
  void Kill() { server_.reset(); }

  std::string Address() const { return "127.0.0.1:" + std::to_string(server_->Port()); }
  int Port() const { return server_->Port(); }
  const std::string& Id() const { return id_; }
  storage::Storage& Store() { return *storage_; }
  TestRouting& Routing() { return *routing_; }
  // The node's operations over its store and routing, as its RPC service calls them.
  Operations& Ops() { return *ops_; }

  // The stored value of `key` in this node's own store, or nothing.
  std::optional<std::string> StoredValue(std::string_view key) {
    return testing::StoredValue(*storage_, key);
  }

 private:
  const std::string id_;
  HashRing* ring_;
  const router::TokenCheck token_check_;
  storage::testing::TempDir dir_;
  std::unique_ptr<storage::Storage> storage_;
  std::unique_ptr<TestRouting> routing_;
  std::unique_ptr<Operations> ops_;
  std::unique_ptr<NodeServer> server_;
};

// A client of a node's cache service, as another process would make one: like the router, it
// dials again when an attempt fails, for a single attempt can fail although the node listens
// (this gRPC reports a loopback connect still in progress on a loaded host as failed, "connect
// failed (No such file or directory)"). Null, after a test failure, when no attempt succeeds.
inline router::CacheClient Connect(const std::string& address,
                                   std::vector<router::DialOption> dial = {}) {
  router::RouterConfig config = router::DefaultRouterConfig();
  config.grpc_dial_options = std::move(dial);
  // A bounded loop of its own rather than the tests' WaitUntil: the node benchmark uses this too.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (true) {
    auto conn = router::Dial(*kav::Background(), address, config);
    if (conn) return conn->client;
    if (std::chrono::steady_clock::now() >= deadline) {
      ADD_FAILURE() << "no connection to " << address << " within 30 s: " << conn.error().What();
      return nullptr;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Streams `value` in chunks of at most `chunk` bytes, the key in the first message.
inline cache::PutResponse PutValue(cache::CacheService::StubInterface& stub, std::string_view key,
                                   kav::Reader& value, size_t chunk = 1 << 20,
                                   grpc::Status* status = nullptr) {
  grpc::ClientContext ctx;
  cache::PutResponse resp;
  auto stream = stub.Put(&ctx, &resp);
  cache::PutRequest msg;
  msg.set_key(std::string(key));
  msg.set_ttl_seconds(3600);
  std::string buf(chunk, '\0');
  bool first = true;
  while (true) {
    auto n = value.Read(buf);
    EXPECT_TRUE(n.has_value());
    if (!n || (*n == 0 && !first)) break;
    msg.set_data(buf.data(), *n);
    if (!stream->Write(msg)) break;
    msg.Clear();
    first = false;
    if (*n == 0) break;
  }
  stream->WritesDone();
  grpc::Status st = stream->Finish();
  if (status != nullptr) *status = st;
  return resp;
}

inline cache::PutResponse PutString(cache::CacheService::StubInterface& stub, std::string_view key,
                                    std::string_view value) {
  kav::BytesReader reader(value);
  return PutValue(stub, key, reader);
}

// What a get answered.
struct GetResult {
  grpc::Status status;
  std::string data;        // when collected
  size_t messages = 0;
  size_t largest = 0;      // bytes of the largest message
  int64_t mismatch = -1;   // with a checker: the first byte that differs
  int64_t length = 0;
};

// Gets `key`; collects the bytes, or checks them against a pattern when `seed` is given.
inline GetResult GetValue(cache::CacheService::StubInterface& stub, std::string_view key,
                          int64_t start = 0, int64_t end = 0,
                          std::optional<uint64_t> seed = std::nullopt) {
  grpc::ClientContext ctx;
  cache::GetRequest req;
  req.set_key(std::string(key));
  req.set_start(start);
  req.set_end(end);
  auto stream = stub.Get(&ctx, req);
  GetResult out;
  std::optional<PatternChecker> checker;
  if (seed) checker.emplace(*seed, start);
  cache::GetResponse msg;
  while (stream->Read(&msg)) {
    ++out.messages;
    out.largest = std::max(out.largest, msg.data().size());
    out.length += static_cast<int64_t>(msg.data().size());
    if (checker) {
      checker->Feed(msg.data());
    } else {
      out.data += msg.data();
    }
  }
  out.status = stream->Finish();
  if (checker) out.mismatch = checker->FirstMismatch();
  return out;
}

}  // namespace quarn::server::testing
