// A certificate authority made for one test, and the server certificates it issues, for tests of
// TLS clients that must verify their peer: a client told to trust cert() accepts what Issue made,
// and a client that trusts only the system's store refuses it.
//
// Keys and certificates are made with the openssl command (EC P-256, valid for a day) in a
// temporary directory of the object's own, removed with it; nothing of it is checked in.
// Not thread-safe: one owner. Create and Issue block while openssl runs (bounded).
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace kav::testing {

class TestCa {
 public:
  // PEM files of an issued server certificate and its private key.
  struct Issued {
    std::string cert;
    std::string key;
  };

  // Makes the authority's key and self-signed certificate, its common name `name`.
  static Result<std::unique_ptr<TestCa>> Create(const std::string& name = "kav test CA");
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  // The authority's certificate (a PEM file): what a client is told to trust.
  const std::string& cert() const { return cert_; }

  // A server certificate signed by this authority for `names` (DNS names and IP addresses, each a
  // subject alternative name; the first is also the common name). At least one name.
  Result<Issued> Issue(const std::vector<std::string>& names);

 private:
  explicit TestCa(std::filesystem::path dir);

  const std::filesystem::path dir_;
  const std::string cert_;
  const std::string key_;
  int issued_ = 0;  // certificates issued so far; names their files and serial numbers
};

}  // namespace kav::testing
