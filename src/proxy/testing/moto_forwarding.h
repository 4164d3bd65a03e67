// Test helpers for the proxy tests that run against moto: the upstream with the re-signing
// forwarder in front of it, and a boto3 script runner pointed at whatever listens for the client.
// For tests only (header-only, so it never enters the library). Start from a thread that outlives
// the server (see support/background_process.h); RunBoto3 blocks until the script ends (bounded).
#pragma once

#include <stdlib.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "auth/credential_store.h"
#include "base/error.h"
#include "proxy/new_forwarder.h"
#include "support/moto_server.h"
#include "support/run_process.h"

namespace kav::proxy::testing {

struct MotoForwarding {
  std::unique_ptr<kav::testing::MotoServer> moto;
  std::unique_ptr<RequestForwarder> forwarder;
};

// Another re-signing forwarder to the running `moto`, with the credentials StartMotoForwarding put
// into the environment.
inline Result<std::unique_ptr<RequestForwarder>> NewMotoForwarder(const kav::testing::MotoServer& moto) {
  auto store = std::make_shared<auth::CredentialStore>();
  store->LoadFromEnv();
  ForwarderSettings settings;
  settings.credential_store = store;
  settings.upstream_endpoint = moto.endpoint();
  settings.region = kav::testing::MotoServer::kRegion;
  return NewForwarder(settings);
}

// Starts moto and builds the re-signing forwarder to it. The forwarder's credentials come from the
// environment, as in a deployment, so this sets AWS_ACCESS_KEY_ID/AWS_SECRET_ACCESS_KEY of the
// test process to moto's identity.
inline Result<MotoForwarding> StartMotoForwarding() {
  MotoForwarding result;
  KAV_ASSIGN_OR_RETURN(result.moto, kav::testing::MotoServer::Start());
  ::setenv("AWS_ACCESS_KEY_ID", result.moto->access_key().c_str(), 1);
  ::setenv("AWS_SECRET_ACCESS_KEY", result.moto->secret_key().c_str(), 1);
  KAV_ASSIGN_OR_RETURN(result.forwarder, NewMotoForwarder(*result.moto));
  return result;
}

// Runs a boto3 script against `endpoint` with moto's identity (or `secret` instead of its secret
// key). The script gets `s3` (a path-style client without retries), `args`, and
// `error_code(fn, ...)` (the S3 error code fn raised, or None); it fails by raising.
inline kav::testing::ProcessResult RunBoto3(const kav::testing::MotoServer& moto, const std::string& endpoint,
                                            const std::string& script, const std::vector<std::string>& args = {},
                                            const std::string& secret = "") {
  static const std::string kPrelude = R"(
import sys, boto3, botocore
from botocore.config import Config
s3 = boto3.client("s3", config=Config(s3={"addressing_style": "path"},
                                      retries={"max_attempts": 1, "mode": "standard"}))
args = sys.argv[1:]
def error_code(fn, *a, **kw):
    try:
        fn(*a, **kw)
    except botocore.exceptions.ClientError as e:
        return e.response["Error"]["Code"]
    return None
)";
  auto env = moto.ClientEnv(endpoint);
  if (!secret.empty()) env["AWS_SECRET_ACCESS_KEY"] = secret;
  std::vector<std::string> argv = {kav::testing::FindInPath("python3"), "-c", kPrelude + script};
  argv.insert(argv.end(), args.begin(), args.end());
  return kav::testing::RunProcess(argv, env, std::chrono::seconds(120));
}

}  // namespace kav::proxy::testing
