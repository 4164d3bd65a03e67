// Test helpers: a proxy Service that records what it was called with and answers like a tiny S3,
// and a running front end on 127.0.0.1 and a free port. For tests only (header-only).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "handlers/server.h"
#include "handlers/service.h"

namespace kav::handlers::testing {

// Taken from the request before the behaviour runs, so a call is recorded even when its behaviour
// fails or blocks.
struct Call {
  std::string operation;  // "GetObject", "Passthrough", ...
  std::string method;
  std::string path;
  std::string raw_query;
};

class FakeService final : public Service {
 public:
  // What an operation does; by default it answers 200 with the operation's name as body.
  using Behaviour = std::function<Result<void>(const std::string& operation, http::ResponseWriter&,
                                               http::Request&)>;

  // Applies to calls that start afterwards; a call already running keeps the behaviour it copied.
  void SetBehaviour(Behaviour b) {
    std::lock_guard lock(mu_);
    behaviour_ = std::move(b);
  }
  // Returns a copy, so the caller can read it while calls are still being recorded.
  std::vector<Call> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void ClearCalls() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }

  Result<void> HandleGetObject(http::ResponseWriter& w, http::Request& r) override { return Run("GetObject", w, r); }
  Result<void> HandleHeadObject(http::ResponseWriter& w, http::Request& r) override { return Run("HeadObject", w, r); }
  Result<void> HandlePutObject(http::ResponseWriter& w, http::Request& r) override { return Run("PutObject", w, r); }
  Result<void> HandleDeleteObject(http::ResponseWriter& w, http::Request& r) override {
    return Run("DeleteObject", w, r);
  }
  Result<void> HandleCopyObject(http::ResponseWriter& w, http::Request& r) override { return Run("CopyObject", w, r); }
  Result<void> HandleDeleteObjects(http::ResponseWriter& w, http::Request& r) override {
    return Run("DeleteObjects", w, r);
  }
  Result<void> HandleCompleteMultipartUpload(http::ResponseWriter& w, http::Request& r) override {
    return Run("CompleteMultipartUpload", w, r);
  }
  Result<void> HandlePassthrough(http::ResponseWriter& w, http::Request& r) override {
    return Run("Passthrough", w, r);
  }
  std::string GetRegion() const override { return "eu-test-1"; }

 private:
  // The behaviour is copied under the lock and run outside it, so a behaviour that blocks, as
  // several tests make it do, never holds mu_ against other calls or against SetBehaviour.
  Result<void> Run(const std::string& operation, http::ResponseWriter& w, http::Request& r) {
    Behaviour behaviour;
    {
      std::lock_guard lock(mu_);
      calls_.push_back(Call{operation, r.method, r.path, r.raw_query});
      behaviour = behaviour_;
    }
    if (behaviour) return behaviour(operation, w, r);
    // Default reply: status 200 with the operation's name as the body.
    return w.WriteString(operation);
  }

  mutable std::mutex mu_;
  std::vector<Call> calls_;
  Behaviour behaviour_;
};

// A front end over a FakeService, serving on 127.0.0.1 and a free port until destroyed.
class RunningFrontEnd {
 public:
  // Listen runs before the thread starts, so port() is valid once the constructor returns; a
  // failed Listen throws before any thread exists.
  explicit RunningFrontEnd(bool pprof = false, std::function<void(Server&)> configure = nullptr)
      : service_(std::make_shared<FakeService>()), server_(service_, "127.0.0.1", 0, pprof) {
    if (configure) configure(server_);
    auto listening = server_.Listen();
    if (!listening) throw std::runtime_error(listening.error().What());
    // Start's result is ignored, since it reports ErrServerClosed after the destructor's Stop.
    thread_ = std::thread([this] { (void)server_.Start(); });
  }
  ~RunningFrontEnd() {
    (void)server_.Stop(*WithTimeout(Background(), std::chrono::seconds(5)));
    thread_.join();
  }
  FakeService& service() { return *service_; }
  Server& server() { return server_; }
  int port() const { return server_.Port(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.Port()); }

 private:
  std::shared_ptr<FakeService> service_;
  Server server_;
  std::thread thread_;
};

}  // namespace kav::handlers::testing
