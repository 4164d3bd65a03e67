// A self-signed TLS certificate for "localhost" and 127.0.0.1, made with the openssl command in a
// temporary directory of its own that goes away with the object. For tests only (header-only).
// Construction blocks while openssl runs; check error() before use.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/run_process.h"

namespace kav::handlers::testing {

class TestCertificate {
 public:
  explicit TestCertificate(const std::string& name)
      : dir_(std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()))),
        cert_((dir_ / "cert.pem").string()),
        key_((dir_ / "key.pem").string()) {
    std::filesystem::create_directories(dir_);
    auto made = kav::testing::RunProcess({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                                          "-keyout", key_, "-out", cert_, "-days", "1", "-subj", "/CN=localhost",
                                          "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"});
    if (made.exit_code != 0) error_ = "openssl failed: " + made.err;
  }
  ~TestCertificate() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  TestCertificate(const TestCertificate&) = delete;
  TestCertificate& operator=(const TestCertificate&) = delete;

  // Empty when the certificate was made.
  const std::string& error() const { return error_; }
  const std::string& cert() const { return cert_; }
  const std::string& key() const { return key_; }
  // The directory, for other files of the test.
  const std::filesystem::path& dir() const { return dir_; }

 private:
  const std::filesystem::path dir_;
  const std::string cert_;
  const std::string key_;
  std::string error_;
};

}  // namespace kav::handlers::testing
