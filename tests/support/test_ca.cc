/*
 * Builds a throwaway certificate authority by running the openssl command. Create makes a
 * temporary directory and a self-signed CA key and certificate in it. Issue then makes a key and
 * signing request per server and signs them with that CA. Each Issue writes its files under a
 * fresh base name counted by issued_, plus an extension file carrying the subject alternative
 * names. The directory and everything in it go with the object.
 */
#include "support/test_ca.h"

#include <arpa/inet.h>
#include <stdlib.h>

#include <cerrno>
#include <chrono>
#include <fstream>

#include "support/background_process.h"
#include "support/run_process.h"

namespace kav::testing {
namespace {

using namespace std::chrono_literals;

// Runs openssl with `args`; its standard error in the failure.
Result<void> OpenSsl(std::vector<std::string> args) {
  // Looked up once per process; an empty result means openssl was not found.
  static const std::string openssl = FindInPath("openssl");
  if (openssl.empty()) return Fail("openssl is not on PATH");
  args.insert(args.begin(), openssl);
  const ProcessResult r = RunProcess(args, {}, 60s);
  // args[1] is the openssl subcommand, since the binary was inserted in front of it.
  if (r.exit_code != 0) return Fail("openssl " + args[1] + " failed: " + r.err);
  return {};
}

bool IsIpAddress(const std::string& name) {
  unsigned char buf[sizeof(in6_addr)];
  // A name that parses as IPv4 or IPv6 counts as an address, anything else as a DNS name; the
  // buffer is sized for the larger of the two.
  return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

constexpr const char* kNewEcKey[] = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};

}  // namespace

TestCa::TestCa(std::filesystem::path dir)
    : dir_(std::move(dir)), cert_((dir_ / "ca.pem").string()), key_((dir_ / "ca.key").string()) {}

TestCa::~TestCa() {
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

Result<std::unique_ptr<TestCa>> TestCa::Create(const std::string& name) {
  std::string pattern = (std::filesystem::temp_directory_path() / "kav-test-ca-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return Fail(Error::FromErrno(errno, "mkdtemp " + pattern));
  std::unique_ptr<TestCa> ca(new TestCa(pattern));  // removes the directory on every return below
  std::vector<std::string> args = {"req", "-x509"};
  args.insert(args.end(), std::begin(kNewEcKey), std::end(kNewEcKey));
  args.insert(args.end(), {"-keyout", ca->key_, "-out", ca->cert_, "-days", "1", "-subj", "/CN=" + name,
                           "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                           "keyUsage=critical,keyCertSign,cRLSign"});
  KAV_RETURN_IF_ERROR(OpenSsl(std::move(args)));
  return ca;
}

Result<TestCa::Issued> TestCa::Issue(const std::vector<std::string>& names) {
  if (names.empty()) return Fail("a certificate needs at least one name");
  // Pre-increment, so the first certificate's files are named server-1.pem, server-1.key and so
  // on.
  const std::string base = (dir_ / ("server-" + std::to_string(++issued_))).string();
  Issued issued{base + ".pem", base + ".key"};
  std::string alt_names;
  for (const std::string& name : names) {
    alt_names += (alt_names.empty() ? "" : ",") + std::string(IsIpAddress(name) ? "IP:" : "DNS:") + name;
  }
  {
    std::ofstream ext(base + ".ext");
    ext << "basicConstraints=critical,CA:FALSE\n"
        << "keyUsage=critical,digitalSignature\n"
        << "extendedKeyUsage=serverAuth\n"
        << "subjectAltName=" << alt_names << "\n";
    // The inner scope closes the file before openssl is run to read it.
    if (!ext) return Fail("cannot write " + base + ".ext");
  }
  std::vector<std::string> request = {"req", "-new"};
  request.insert(request.end(), std::begin(kNewEcKey), std::end(kNewEcKey));
  request.insert(request.end(), {"-keyout", issued.key, "-out", base + ".csr", "-subj", "/CN=" + names.front()});
  KAV_RETURN_IF_ERROR(OpenSsl(std::move(request)));
  // The serial numbers differ from one certificate of this authority to the next, as clients expect.
  KAV_RETURN_IF_ERROR(OpenSsl({"x509", "-req", "-in", base + ".csr", "-CA", cert_, "-CAkey", key_,
                               "-set_serial", std::to_string(issued_ + 1), "-days", "1", "-out", issued.cert,
                               "-extfile", base + ".ext"}));
  return issued;
}

}  // namespace kav::testing
