// Test fixtures of the router and the call guard: a ring whose owners a test sets, peers that
// misbehave (a port that refuses, a listener that accepts and never speaks), and a real gRPC server
// on 127.0.0.1 serving cache.CacheService through the call guard.
// Test code only; everything here is thread-safe.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include "base/task_group.h"
#include "cache.grpc.pb.h"
#include "quarn/coordinator/ring/ring.h"
#include "quarn/coordinator/router/call_guard.h"

namespace quarn::router::testing {

// Keys map to owners by name; nodes are listed in the order added. A key without an owner has none.
class FixedRing final : public ring::Ring {
 public:
  // The n-th node added joined at 1700000000 + n Unix seconds.
  void AddNode(const std::string& id, const std::string& address,
               ring::NodeStatus status = ring::NodeStatus::kActive) {
    std::lock_guard lock(mu_);
    ring::NodeInfo node;
    node.id = id;
    node.address = address;
    node.listen_address = address;
    node.status = status;
    node.joined_at = std::chrono::system_clock::time_point(
        std::chrono::seconds(1'700'000'000 + static_cast<int64_t>(nodes_.size())));
    nodes_.push_back(node);
  }
  void SetAddress(const std::string& id, const std::string& address) {
    std::lock_guard lock(mu_);
    for (ring::NodeInfo& n : nodes_) {
      if (n.id == id) n.address = n.listen_address = address;
    }
  }
  // The node registers anew (a restart): it joins again, one second later than it last did.
  void Reregister(const std::string& id, const std::string& address) {
    std::lock_guard lock(mu_);
    for (ring::NodeInfo& n : nodes_) {
      if (n.id != id) continue;
      n.address = n.listen_address = address;
      n.joined_at += std::chrono::seconds(1);
    }
  }
  // The node leaves the list of live nodes (a stale heartbeat); Restore brings it back as it was.
  void Hide(const std::string& id) {
    std::lock_guard lock(mu_);
    for (auto it = nodes_.begin(); it != nodes_.end(); ++it) {
      if (it->id == id) {
        hidden_.push_back(*it);
        nodes_.erase(it);
        return;
      }
    }
  }
  // The node's heartbeat goes stale: it leaves the live nodes and the ring names no owner for its
  // keys, yet it still holds them (GetHolder) and is known (GetKnownNodes). Restore brings it back.
  void Stale(const std::string& id) {
    Hide(id);
    std::lock_guard lock(mu_);
    stale_.insert(id);
  }
  void Restore(const std::string& id, const std::string& address) {
    std::lock_guard lock(mu_);
    stale_.erase(id);
    for (auto it = hidden_.begin(); it != hidden_.end(); ++it) {
      if (it->id == id) {
        it->address = it->listen_address = address;
        nodes_.push_back(*it);
        hidden_.erase(it);
        return;
      }
    }
  }
  void SetOwner(const std::string& key, const std::string& node_id) {
    std::lock_guard lock(mu_);
    owners_[key] = node_id;
  }

  std::vector<ring::NodeInfo> GetActiveNodes() const override { return GetAllNodes(); }
  std::vector<ring::NodeInfo> GetAllNodes() const override {
    std::lock_guard lock(mu_);
    return nodes_;
  }
  kav::Result<ring::NodeInfo> GetHolder(std::string_view key) const override {
    std::lock_guard lock(mu_);
    auto it = owners_.find(std::string(key));
    if (it == owners_.end()) return kav::Fail("no owner for key");
    for (const std::vector<ring::NodeInfo>* list : {&nodes_, &hidden_}) {
      for (const ring::NodeInfo& n : *list) {
        if (n.id == it->second) return n;
      }
    }
    return kav::Fail("no owner for key");
  }
  std::vector<ring::NodeInfo> GetKnownNodes() const override {
    std::lock_guard lock(mu_);
    std::vector<ring::NodeInfo> known = nodes_;
    known.insert(known.end(), hidden_.begin(), hidden_.end());
    return known;
  }
  kav::Result<ring::NodeInfo> GetNode(std::string_view key) const override {
    std::lock_guard lock(mu_);
    auto it = owners_.find(std::string(key));
    if (it == owners_.end()) return kav::Fail("no owner for key");
    if (stale_.contains(it->second)) return kav::Fail("no instance with a fresh heartbeat in the wanted states");
    for (const ring::NodeInfo& n : nodes_) {
      if (n.id == it->second) return n;
    }
    ring::NodeInfo gone;  // an owner the ring no longer lists among its healthy nodes
    gone.id = it->second;
    return gone;
  }
  bool IsLocal(std::string_view) const override { return false; }

 private:
  mutable std::mutex mu_;
  std::vector<ring::NodeInfo> nodes_;
  std::vector<ring::NodeInfo> hidden_;
  std::set<std::string> stale_;  // hidden nodes the ring names no owner for
  std::map<std::string, std::string> owners_;
};

inline int ListeningSocket(int backlog, int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      (backlog > 0 && ::listen(fd, backlog) != 0) ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("cannot open a socket on 127.0.0.1");
  }
  port = ntohs(addr.sin_port);
  return fd;
}

// A port on 127.0.0.1 that refuses connections: bound (so nobody else takes it) but not listening.
class RefusingPort {
 public:
  RefusingPort() : fd_(ListeningSocket(0, port_)) {}
  ~RefusingPort() { ::close(fd_); }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int port_ = 0;
  int fd_;
};

// Accepts every connection and never sends a byte. Counts the connections it accepted.
class SilentPeer {
 public:
  SilentPeer() : fd_(ListeningSocket(16, port_)) {
    tasks_.Spawn([this](const kav::Context& ctx) {
      while (!ctx.Done()) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 10) <= 0) continue;
        const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) continue;
        std::lock_guard lock(mu_);
        conns_.push_back(conn);
      }
    });
  }
  ~SilentPeer() {
    tasks_.Stop();
    for (int c : conns_) ::close(c);
    ::close(fd_);
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  size_t Accepted() const {
    std::lock_guard lock(mu_);
    return conns_.size();
  }

 private:
  int port_ = 0;
  int fd_;
  mutable std::mutex mu_;
  std::vector<int> conns_;
  kav::TaskGroup tasks_;  // the acceptor; last, started once everything above exists
};

inline constexpr char kPutMethod[] = "/cache.CacheService/Put";
inline constexpr char kPutObjectMethod[] = "/cache.CacheService/PutObject";
inline constexpr char kGetMethod[] = "/cache.CacheService/Get";
inline constexpr char kDeleteMethod[] = "/cache.CacheService/Delete";
inline constexpr char kLostTrackMethod[] = "/cache.CacheService/LostTrack";

// Serves Put, PutObject, Get, Delete and LostTrack through a CallGuard. A key "throw" makes the handler throw;
// Get answers the chunks "ab" and "cd" (none for the key "empty"). Every handler run is counted,
// and the forwarding metadata of the last call is kept.
class TestCacheService final : public cache::CacheService::Service {
 public:
  explicit TestCacheService(GuardOptions options) : guard_(std::move(options)) {}

  grpc::Status Put(grpc::ServerContext* ctx, grpc::ServerReader<cache::PutRequest>* reader,
                   cache::PutResponse* resp) override {
    return guard_.ClientStream(*ctx, kPutMethod, [&] {
      Ran(*ctx);
      cache::PutRequest req;
      std::string value;
      while (reader->Read(&req)) value += req.data();
      resp->set_success(true);
      return grpc::Status::OK;
    });
  }

  grpc::Status PutObject(grpc::ServerContext* ctx, const cache::PutRequest* req,
                         cache::PutResponse* resp) override {
    return guard_.Unary(*ctx, kPutObjectMethod, [&] {
      Ran(*ctx, "PutObject " + req->key());
      if (req->key() == "throw") throw std::runtime_error("handler blew up");
      resp->set_success(true);
      return grpc::Status::OK;
    });
  }

  grpc::Status Get(grpc::ServerContext* ctx, const cache::GetRequest* req,
                   grpc::ServerWriter<cache::GetResponse>* writer) override {
    return guard_.ServerStream<cache::GetResponse>(
        *ctx, kGetMethod, *writer, [&](grpc::ServerWriterInterface<cache::GetResponse>& out) {
          Ran(*ctx);
          if (req->key() == "throw") throw std::runtime_error("handler blew up");
          if (req->key() == "empty") return grpc::Status::OK;
          cache::GetResponse chunk;
          for (const char* data : {"ab", "cd"}) {
            chunk.set_data(data);
            out.Write(chunk);
          }
          return grpc::Status::OK;
        });
  }

  grpc::Status Delete(grpc::ServerContext* ctx, const cache::DeleteRequest* req,
                      cache::DeleteResponse* resp) override {
    return guard_.Unary(*ctx, kDeleteMethod, [&] {
      Ran(*ctx, "Delete " + req->key());
      resp->set_success(true);
      return grpc::Status::OK;
    });
  }

  grpc::Status LostTrack(grpc::ServerContext* ctx, const cache::LostTrackRequest* req,
                         cache::LostTrackResponse* resp) override {
    return guard_.Unary(*ctx, kLostTrackMethod, [&] {
      Ran(*ctx, "LostTrack " + req->node_id());
      resp->set_success(true);
      return grpc::Status::OK;
    });
  }

  int Runs() const { return runs_.load(); }
  RequestMetadata LastMetadata() const {
    std::lock_guard lock(mu_);
    return last_;
  }
  // "PutObject <key>", "Delete <key>" and "LostTrack <sender>" for each such call, in the order
  // they ran.
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  void Ran(const grpc::ServerContext& ctx, std::string call = {}) {
    runs_.fetch_add(1);
    std::lock_guard lock(mu_);
    last_ = ExtractRequestMetadata(ctx);
    if (!call.empty()) calls_.push_back(std::move(call));
  }

  const CallGuard guard_;
  std::atomic<int> runs_{0};
  mutable std::mutex mu_;
  RequestMetadata last_;
  std::vector<std::string> calls_;
};

// A gRPC server on 127.0.0.1 serving `service` on `port` (0: chosen by the system); shut down on
// destruction.
class TestServer {
 public:
  explicit TestServer(grpc::Service& service, int port = 0) {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:" + std::to_string(port), grpc::InsecureServerCredentials(),
                             &port_);
    builder.RegisterService(&service);
    server_ = builder.BuildAndStart();
    if (!server_ || port_ == 0) throw std::runtime_error("cannot start a gRPC server");
  }
  ~TestServer() { server_->Shutdown(std::chrono::system_clock::now()); }
  int Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

}  // namespace quarn::router::testing
