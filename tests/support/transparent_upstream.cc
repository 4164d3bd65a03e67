/*
 * Runs transparent_upstream.py under python3 as a background process and drives it through curl.
 * Start turns the options into command-line flags and waits for the script to print its listening
 * port, which it records. The control calls then go to the script's /__test/ paths on that port.
 * Stop gives the process five seconds to end.
 */
#include "support/transparent_upstream.h"

#include <chrono>
#include <cstdlib>

#include "support/run_process.h"

namespace kav::testing {
namespace {

using namespace std::chrono_literals;

std::string ScriptPath() { return SourcePath("tests/support/transparent_upstream.py"); }

}  // namespace

Result<std::unique_ptr<TransparentUpstream>> TransparentUpstream::Start(
    const MotoServer& moto, const TransparentUpstreamOptions& options) {
  const std::string python = FindInPath("python3");
  if (python.empty()) return Fail("python3 is not on PATH");
  std::vector<std::string> argv = {python,
                                   ScriptPath(),
                                   "--moto",
                                   moto.endpoint(),
                                   "--gateway-access-key",
                                   options.gateway_access_key,
                                   "--gateway-secret-key",
                                   options.gateway_secret_key};
  for (const std::string& client : options.clients) {
    // Flags repeat once per entry, so two clients give "--client A:S --client B:T".
    argv.insert(argv.end(), {"--client", client});
  }
  for (const std::string& bucket : options.public_buckets) {
    argv.insert(argv.end(), {"--public-bucket", bucket});
  }
  for (const std::string& access_key : options.no_object_reads) {
    argv.insert(argv.end(), {"--no-object-reads", access_key});
  }
  if (!options.vhost_domain.empty()) argv.insert(argv.end(), {"--vhost-domain", options.vhost_domain});

  std::unique_ptr<TransparentUpstream> upstream(new TransparentUpstream());
  std::string port;
  KAV_ASSIGN_OR_RETURN(upstream->process_,
                       BackgroundProcess::Start(
                           argv, {{"PYTHONUNBUFFERED", "1"}},
                           [](const std::string& output) {
                             // Start waits for output carrying this prefix, and the digits that
                             // follow it become the port.
                             return DigitsAfter(output, "listening on http://127.0.0.1:");
                           },
                           // A Python start, which a machine busy with a parallel test run
                           // stretches from seconds to minutes.
                           180s, &port));
  // Only reached when the start succeeded; any failure has already returned.
  upstream->port_ = std::stoi(port);
  return upstream;
}

void TransparentUpstream::Stop() {
  // process_ is still null when the start failed and the destructor runs this.
  if (process_) process_->Stop(std::chrono::seconds(5));
}

Result<std::string> TransparentUpstream::Call(const std::string& method, const std::string& path,
                                              const std::string& body) const {
  static const std::string curl = FindInPath("curl");
  if (curl.empty()) return Fail("curl is not on PATH");
  // With -f, curl exits nonzero on an HTTP error status, so a refused control call becomes a
  // failure; -sS hides progress but keeps curl's error text for r.err.
  std::vector<std::string> argv = {curl, "-sS", "-f", "-X", method};
  // Only POST sends a body; for other methods the body argument is ignored.
  if (method == "POST") argv.insert(argv.end(), {"--data-binary", body});
  argv.push_back(endpoint() + path);
  const ProcessResult r = RunProcess(argv, {}, 30s);
  if (r.exit_code != 0) return Fail("test upstream " + method + " " + path + " failed: " + r.err);
  return r.out;
}

Result<nlohmann::json> TransparentUpstream::Requests() const {
  KAV_ASSIGN_OR_RETURN(std::string text, Call("GET", "/__test/requests", ""));
  // Parsing without exceptions yields a discarded value on bad input, which is checked below along
  // with the array shape.
  nlohmann::json parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_array()) {
    return Fail("test upstream answered requests with " + text);
  }
  return parsed;
}

Result<void> TransparentUpstream::ResetRequests() const {
  KAV_RETURN_IF_ERROR(Call("POST", "/__test/reset", ""));
  return {};
}

Result<void> TransparentUpstream::SetSigningKeysFault(SigningKeysFault fault) const {
  // Any value other than the two faults, kIntact included, sends "intact".
  const char* name = fault == SigningKeysFault::kTampered    ? "tampered"
                     : fault == SigningKeysFault::kTruncated ? "truncated"
                                                             : "intact";
  KAV_RETURN_IF_ERROR(Call("POST", "/__test/signing-keys", name));
  return {};
}

}  // namespace kav::testing
