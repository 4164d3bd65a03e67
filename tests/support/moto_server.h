// A real S3 server for integration tests: moto_server on 127.0.0.1, with signature checking on.
//
// Start() runs moto_server on a free port with INITIAL_NO_AUTH_ACTION_COUNT=3 and spends those three
// unauthenticated actions on creating an IAM user, its access key and an allow-all inline policy.
// From then on moto verifies the SigV4 signature of every request against that key, so a request
// signed wrongly fails with 403. Known limits of moto's own check (it rebuilds the URL it verifies
// with sub-delimiters, "%" and non-ASCII characters unescaped, and decodes %2F in query values):
// correctly signed requests for keys like "a b+c" or "ü", or with prefix=dir/, fail there; switch
// the check off around such requests with SetAuth(false).
//
// With TLS options it serves https with the given certificate (see support/test_ca.h), and its own
// set-up and SetAuth trust the given authority.
//
// Thread-safe after Start. The server's output goes to a log file whose path is reported when it
// fails to come up. Stop() (also run by the destructor) ends the process and removes the log.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "base/error.h"
#include "support/background_process.h"

namespace kav::testing {

class MotoServer {
 public:
  struct Options {
    // PEM files of the server's certificate and key: https instead of http when both are set.
    std::string tls_cert;
    std::string tls_key;
    // The authority that issued tls_cert (a PEM file).
    std::string ca_file;
  };

  // Fails when moto_server or python3 with boto3 is missing, or the server does not come up. The
  // server also ends when the calling thread does, so call this from a thread that outlives it
  // (a test's main thread).
  static Result<std::unique_ptr<MotoServer>> Start(const Options& options = {});
  ~MotoServer();
  MotoServer(const MotoServer&) = delete;
  MotoServer& operator=(const MotoServer&) = delete;

  // "http://127.0.0.1:<port>", or https with TLS options
  const std::string& endpoint() const { return endpoint_; }
  const std::string& access_key() const { return access_key_; }
  const std::string& secret_key() const { return secret_key_; }
  static constexpr const char* kRegion = "us-east-1";

  // Turns moto's signature checking on or off.
  Result<void> SetAuth(bool on) const;

  // The environment for an S3 client (aws CLI, boto3) that talks to `endpoint` with this server's
  // credentials and region (and trusts the server's authority, with TLS options).
  std::map<std::string, std::string> ClientEnv(const std::string& endpoint) const;

  // Ends the server (SIGTERM, then SIGKILL after a bounded wait). Idempotent.
  void Stop();

 private:
  MotoServer() = default;

  std::unique_ptr<BackgroundProcess> process_;
  std::string endpoint_;
  std::string access_key_;
  std::string secret_key_;
  std::string ca_file_;  // empty without TLS
};

}  // namespace kav::testing
