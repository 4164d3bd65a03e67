// The transparent-mode test upstream (transparent_upstream.py) for C++ tests: an S3 upstream that
// checks the gateway's proxy signature and the client's SigV4 signature, answers 403 to what it
// denies, seals the client's signing key into X-Ostrel-Proxy-Signing-Keys on proxied 2xx answers,
// and forwards everything it allows to a moto_server.
//
// Thread-safe after Start. Stop() (also run by the destructor) ends the process; it does not stop
// the moto_server, which the caller owns and must keep running while the upstream is used.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "support/background_process.h"
#include "support/moto_server.h"

namespace kav::testing {

struct TransparentUpstreamOptions {
  // The gateway's own credential: the proxy signature is checked and the keys sealed with it.
  std::string gateway_access_key;
  std::string gateway_secret_key;
  // "ACCESS_KEY:SECRET" of each client whose signatures the upstream accepts.
  std::vector<std::string> clients;
  // Buckets that anonymous requests may use.
  std::vector<std::string> public_buckets;
  // Hosts "<bucket>.<vhost_domain>" address that bucket in virtual-host style; "" for none.
  std::string vhost_domain;
  // Access keys of clients that may list and write but whose GETs and HEADs of objects get 403.
  std::vector<std::string> no_object_reads{};
};

// How the upstream spoils the signing-keys headers it sends.
enum class SigningKeysFault { kIntact, kTampered, kTruncated };

class TransparentUpstream {
 public:
  // Starts the upstream in front of `moto` (whose own signature check it switches off). Fails when
  // python3, botocore or cryptography is missing, or the upstream does not come up.
  static Result<std::unique_ptr<TransparentUpstream>> Start(const MotoServer& moto,
                                                            const TransparentUpstreamOptions& options);
  ~TransparentUpstream() { Stop(); }
  TransparentUpstream(const TransparentUpstream&) = delete;
  TransparentUpstream& operator=(const TransparentUpstream&) = delete;

  // The port it listens on, on 127.0.0.1.
  int port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Every request it has seen since the last ResetRequests, in order: objects with "method",
  // "host", "path", "query", "vhost", "proxied", "client" (access key or null), "status", and
  // "keys_sent" when a signing-keys header went out, "denied" and "reason" when it refused.
  Result<nlohmann::json> Requests() const;
  Result<void> ResetRequests() const;
  // Spoils (or no longer spoils) the signing-keys headers of the answers that follow.
  Result<void> SetSigningKeysFault(SigningKeysFault fault) const;

  void Stop();

 private:
  TransparentUpstream() = default;
  Result<std::string> Call(const std::string& method, const std::string& path,
                           const std::string& body) const;

  std::unique_ptr<BackgroundProcess> process_;
  int port_ = 0;
};

}  // namespace kav::testing
