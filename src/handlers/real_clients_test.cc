// Real S3 clients (boto3 and the aws CLI, driven by testing/s3_clients.py) against the front end
// over a fake S3 service, in plain HTTP and in TLS.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "handlers/testing/fake_s3.h"
#include "handlers/testing/fake_service.h"
#include "handlers/testing/test_certificate.h"
#include "support/run_process.h"

namespace kav::handlers {
namespace {

using kav::testing::RunProcess;
using testing::FakeS3;
using testing::RunningFrontEnd;

constexpr int kLargeMib = 100;

std::string Driver() {
  const char* source = std::getenv("KAV_SOURCE_DIR");
  std::string root = source != nullptr ? source : ".";
  return root + "/src/handlers/testing/s3_clients.py";
}

bool ClientsAvailable() {
  return RunProcess({"/usr/bin/env", "python3", "-c", "import boto3"}).exit_code == 0 &&
         std::filesystem::exists(Driver());
}

// The peak resident memory of this process, in KiB, since the last ResetPeakMemory.
long PeakMemoryKib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

void ResetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }

TEST(RealClients, Boto3AndAwsCliOverHttp) {
  if (!ClientsAvailable()) GTEST_SKIP() << "python3 with boto3 is not installed";
  FakeS3 s3;
  RunningFrontEnd fe;
  fe.service().SetBehaviour(s3.Behaviour());
  ResetPeakMemory();
  long before = PeakMemoryKib();
  auto run = RunProcess({"/usr/bin/env", "python3", Driver(), fe.url(), "--large-mib", std::to_string(kLargeMib)},
                        {}, std::chrono::seconds(240));
  long growth_mib = (PeakMemoryKib() - before) / 1024;
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  std::cout << run.out;
  FakeS3::Upload large = s3.LargestUpload();
  EXPECT_EQ(large.size, uint64_t{kLargeMib} << 20);
  EXPECT_TRUE(large.expect_continue);  // the client waited for 100 Continue and got it
  // The body streamed through: the server never held a noticeable part of it.
  EXPECT_LT(growth_mib, kLargeMib / 4) << "peak memory grew by " << growth_mib << " MiB";
}

TEST(RealClients, Boto3AndAwsCliOverTls) {
  if (!ClientsAvailable()) GTEST_SKIP() << "python3 with boto3 is not installed";
  testing::TestCertificate certificate("kav-real-tls");
  ASSERT_EQ(certificate.error(), "");
  FakeS3 s3;
  RunningFrontEnd fe(false, [&](Server& s) { s.SetTLS(certificate.cert(), certificate.key()); });
  fe.service().SetBehaviour(s3.Behaviour());
  auto run = RunProcess({"/usr/bin/env", "python3", Driver(), "https://localhost:" + std::to_string(fe.port()),
                         "--ca-bundle", certificate.cert(), "--large-mib", "8"},
                        {}, std::chrono::seconds(120));
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
}

}  // namespace
}  // namespace kav::handlers
