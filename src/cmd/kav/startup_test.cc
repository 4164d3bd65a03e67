// Start-up of the real kav binary: configuration, logging and the start-up records.
//
// Every run leaves the AWS variables empty unless a case sets them, and none of them gets as far as
// serving: each stops at a check of the start-up steps.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/run_process.h"

namespace kav {
namespace {

using json = nlohmann::json;
using Env = std::map<std::string, std::string>;

class KavStartUp : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kav-startup-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string WriteConfig(std::string_view yaml) {
    std::filesystem::path path = dir_ / ("kav-" + std::to_string(++files_) + ".yaml");
    std::ofstream(path) << yaml;
    return path.string();
  }

  static testing::ProcessResult Run(std::vector<std::string> args, Env env = {}) {
    args.insert(args.begin(), testing::KavBinary());
    env.emplace("AWS_ACCESS_KEY_ID", "");
    env.emplace("AWS_SECRET_ACCESS_KEY", "");
    return testing::RunProcess(args, env);
  }

  std::filesystem::path dir_;
  int files_ = 0;
};

// The JSON records of standard error, in order.
std::vector<json> Records(const std::string& err) {
  std::vector<json> records;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    json record = json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (record.is_object()) records.push_back(std::move(record));
  }
  return records;
}

std::optional<json> Record(const std::string& err, std::string_view message) {
  for (json& record : Records(err)) {
    if (record.value("message", "") == message) return record;
  }
  return std::nullopt;
}

TEST_F(KavStartUp, UnloadableFileEndsWithTheFatalRecord) {
  struct Case {
    std::string name;
    std::optional<std::string> yaml;  // absent: the file does not exist
    std::string cause;
  };
  const Case cases[] = {
      {"missing file", std::nullopt, "No such file or directory"},
      {"malformed yaml", "server: {http_port: [1}\n", "yaml: line 1"},
      {"wrong type", "cache:\n  ttl: 30\n", "cache.ttl (line 2): expected a duration"},
      {"endpoint not allowed", "upstream: {endpoint: 'https://example.com'}\n",
       R"(error="upstream endpoint \"https://example.com\" is not allowed)"},  // quoted: it has blanks
      {"half a TLS pair", "server: {tls_cert_file: /c.pem}\n", "tls_cert_file is set but tls_key_file is missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = c.yaml ? WriteConfig(*c.yaml) : (dir_ / "absent.yaml").string();
    testing::ProcessResult r = Run({"--config", path});
    EXPECT_EQ(r.exit_code, 1);
    // Logging is not configured yet, so the record is in the console layout.
    EXPECT_NE(r.err.find(" FTL Failed to load configuration error="), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.cause), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" path=" + path), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Starting KAV"), std::string::npos) << r.err;
  }
}

TEST_F(KavStartUp, InvalidDefaultConfigurationEndsTheProcess) {
  testing::ProcessResult r = Run({}, {{"KAV_UPSTREAM_ENDPOINT", "http://127.0.0.1:9000"}});
  EXPECT_EQ(r.exit_code, 1);
  std::vector<json> records = Records(r.err);
  ASSERT_EQ(records.size(), 1u) << r.err;
  EXPECT_EQ(records[0]["level"], "fatal");
  EXPECT_EQ(records[0]["message"].get<std::string>().rfind(
                "invalid default configuration: upstream endpoint \"http://127.0.0.1:9000\" is not allowed", 0),
            0u)
      << r.err;
}

TEST_F(KavStartUp, DefaultConfigurationIsLogged) {
  testing::ProcessResult r = Run({});
  EXPECT_EQ(r.exit_code, 1);  // stopped after start-up, never serving
  std::vector<json> records = Records(r.err);
  ASSERT_GE(records.size(), 2u) << r.err;
  EXPECT_EQ(records[0]["message"], "Using default configuration");
  EXPECT_EQ(records[1]["message"], "Starting KAV (Varnel)");
  json starting = records[1];
  for (const char* stamp : {"version", "build_time", "git_commit"}) {
    EXPECT_TRUE(starting[stamp].is_string()) << stamp;
    starting.erase(stamp);
  }
  starting.erase("time");
  EXPECT_EQ(starting, json::parse(R"json({
    "level": "info", "message": "Starting KAV (Varnel)",
    "server": {"http_port": 8080, "bind_ip": "0.0.0.0", "tls_enabled": false, "tls_cert_file": "",
               "tls_key_file": "", "pprof_enabled": false},
    "upstream": {"endpoint": "https://s3.ostrel-storage.net", "region": "auto",
                 "max_idle_conns_per_host": 100, "transparent_proxy": true},
    "cache": {"enabled": true, "ttl": "24h0m0s", "size_threshold": 1073741824, "disk_path": "/var/cache/kav",
              "max_disk_usage_bytes": 0, "node_id": "", "cluster_addr": ":7000", "grpc_addr": ":9000",
              "advertise_addr": "", "seed_nodes": [], "grpc_auth": true},
    "credentials": {"authz_cache_ttl": "0s"},
    "broadcast": {"chunk_size": 65536, "channel_buffer": 1024},
    "log": {"level": "info", "format": "json"}
  })json"));
  // The fields come in their documented order.
  EXPECT_LT(r.err.find("\"git_commit\""), r.err.find("\"server\""));
  EXPECT_LT(r.err.find("\"server\""), r.err.find("\"upstream\""));
  EXPECT_LT(r.err.find("\"upstream\""), r.err.find("\"cache\""));
  EXPECT_LT(r.err.find("\"cache\""), r.err.find("\"credentials\""));
  EXPECT_LT(r.err.find("\"credentials\""), r.err.find("\"broadcast\""));
  EXPECT_LT(r.err.find("\"broadcast\""), r.err.find("\"log\""));
}

TEST_F(KavStartUp, EffectiveConfigurationFromFileEnvironmentAndFlags) {
  std::string path = WriteConfig(R"(
server: {http_port: 9090, tls_cert_file: /c.pem, tls_key_file: /k.pem}
upstream: {endpoint: 'http://localhost:4566', transparent_proxy: true}
cache: {ttl: 90m, seed_nodes: [a:7000], enabled: true}
credentials: {authz_cache_ttl: 30s}
log: {level: warn}
)");
  testing::ProcessResult r =
      Run({"--config", path, "-http-port=0", "--log-level", "debug", "--disable-cache"},
          {{"KAV_UPSTREAM_ENDPOINT", "http://admin:s3cr3t@localhost:4566/base"},
           {"KAV_HTTP_PORT", "9191"},
           {"KAV_CACHE_SEED_NODES", "b:7000, c:7000"}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_FALSE(Record(r.err, "Using default configuration").has_value()) << r.err;
  std::optional<json> starting = Record(r.err, "Starting KAV (Varnel)");
  ASSERT_TRUE(starting.has_value()) << r.err;
  json& s = *starting;
  EXPECT_EQ(s["server"]["http_port"], 0);  // the flag wins over file and environment
  EXPECT_EQ(s["server"]["tls_enabled"], true);
  EXPECT_EQ(s["upstream"]["endpoint"], "http://admin:xxxxx@localhost:4566/base");
  EXPECT_EQ(r.err.find("s3cr3t"), std::string::npos) << r.err;
  EXPECT_EQ(s["cache"]["enabled"], false);  // --disable-cache over the file's explicit on
  EXPECT_EQ(s["cache"]["ttl"], "1h30m0s");
  EXPECT_EQ(s["cache"]["seed_nodes"], json::array({"b:7000", "c:7000"}));
  EXPECT_EQ(s["credentials"]["authz_cache_ttl"], "30s");
  EXPECT_EQ(s["log"]["level"], "debug");
}

TEST_F(KavStartUp, LoggingFollowsTheEffectiveConfiguration) {
  struct Case {
    std::vector<std::string> args;
    Env env;
    bool starting_logged;
    bool console;
  };
  const Case cases[] = {
      {{"--log-level", "error"}, {}, false, false},
      {{}, {{"KAV_LOG_LEVEL", "warn"}}, false, false},
      {{"--log-level", "trace"}, {}, true, false},  // unknown levels mean info
      {{"--log-level", ""}, {{"KAV_LOG_LEVEL", "error"}}, true, false},
      {{"--log-format", "console"}, {}, true, true},
      {{"--log-format=text"}, {{"KAV_LOG_FORMAT", "console"}}, true, false},  // unknown formats mean JSON
      {{}, {{"KAV_LOG_FORMAT", "console"}}, true, true},
  };
  for (const Case& c : cases) {
    std::string trace;
    for (const std::string& a : c.args) trace += a + " ";
    for (const auto& [k, v] : c.env) trace += k + "=" + v + " ";
    SCOPED_TRACE(trace);
    testing::ProcessResult r = Run(c.args, c.env);
    EXPECT_EQ(r.exit_code, 1);
    bool json_starting = Record(r.err, "Starting KAV (Varnel)").has_value();
    bool console_starting = r.err.find(" INF Starting KAV (Varnel) version=") != std::string::npos;
    EXPECT_EQ(json_starting || console_starting, c.starting_logged) << r.err;
    if (c.starting_logged) {
      EXPECT_EQ(console_starting, c.console) << r.err;
    }
  }
}

// The checks between the configuration and serving: each case ends at its fatal record, having
// logged the records that come before it in start-up order.
TEST_F(KavStartUp, ModeAndCredentialChecksStopBeforeServing) {
  // A data directory that cannot be made, so that a start-up that reaches the cache stops there.
  const Env resigning = {{"KAV_TRANSPARENT_PROXY", "false"}, {"KAV_CACHE_DISK_PATH", "/dev/null/kav"}};
  Env resigning_with_keys = resigning;
  resigning_with_keys["AWS_ACCESS_KEY_ID"] = "AKIDEXAMPLE";
  resigning_with_keys["AWS_SECRET_ACCESS_KEY"] = "secret";
  Env resigning_cache_no_auth = resigning;
  resigning_cache_no_auth["KAV_CACHE_GRPC_AUTH"] = "false";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    Env env;
    // Start-up's own messages from the credentials on, in order, the last one ending the process
    // (the components log records of their own in between).
    std::vector<std::string> records;
  };
  const Case cases[] = {
      {"transparent mode needs the gateway's keys", {"--disable-cache"}, {},
       {"Transparent proxy requires AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY"}},
      {"cache RPC authentication needs them in re-signing mode too", {}, resigning,
       {"No credentials loaded - KAV will reject all requests", "Initializing embedded cache",
        "Cache gRPC auth requires AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY (set "
        "KAV_CACHE_GRPC_AUTH=false to disable)"}},
      {"transparent mode with its keys goes on to the cache",
       {},
       {{"AWS_ACCESS_KEY_ID", "AKIDEXAMPLE"}, {"AWS_SECRET_ACCESS_KEY", "secret"},
        {"KAV_CACHE_DISK_PATH", "/dev/null/kav"}},
       {"Loaded credentials from environment", "Transparent proxy mode enabled", "Initializing embedded cache",
        "Cache gRPC auth enabled", "Failed to initialize embedded cache"}},
      {"a cache that cannot be opened stops start-up", {}, resigning_with_keys,
       {"Loaded credentials from environment", "Initializing embedded cache", "Cache gRPC auth enabled",
        "Failed to initialize embedded cache"}},
      {"without RPC authentication no keys are needed up to the cache", {}, resigning_cache_no_auth,
       {"No credentials loaded - KAV will reject all requests", "Initializing embedded cache",
        "Failed to initialize embedded cache"}},
      // Ports that do not fit the listener are refused, not wrapped into another port.
      {"a port past 65535 from the environment", {"--disable-cache"},
       {{"KAV_TRANSPARENT_PROXY", "false"}, {"KAV_HTTP_PORT", "4294975376"}},
       {"No credentials loaded - KAV will reject all requests", "Cache disabled, running in pass-through mode",
        "HTTP server failed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ProcessResult r = Run(c.args, c.env);
    EXPECT_EQ(r.exit_code, 1);
    std::vector<std::string> messages;
    bool after_starting = false;
    for (const json& record : Records(r.err)) {
      const std::string message = record.value("message", "");
      if (after_starting && std::find(c.records.begin(), c.records.end(), message) != c.records.end()) {
        messages.push_back(message);
      }
      if (message == "Starting KAV (Varnel)") after_starting = true;
    }
    EXPECT_EQ(messages, c.records) << r.err;
    std::vector<json> all = Records(r.err);
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back().value("message", ""), c.records.back()) << r.err;
    EXPECT_EQ(r.err.find("KAV is ready"), std::string::npos) << r.err;
  }
}

TEST_F(KavStartUp, PortFromTheFileIsNotNarrowed) {
  std::string path = WriteConfig(R"(
server: {http_port: 65536, bind_ip: 127.0.0.1}
upstream: {transparent_proxy: false}
cache: {enabled: false}
)");
  testing::ProcessResult r = Run({"--config", path});
  EXPECT_EQ(r.exit_code, 1);
  std::optional<json> failed = Record(r.err, "HTTP server failed");
  ASSERT_TRUE(failed.has_value()) << r.err;
  EXPECT_EQ((*failed)["level"], "fatal");
  EXPECT_EQ((*failed)["error"], "listen tcp 127.0.0.1:65536: invalid port");
}

TEST_F(KavStartUp, VersionNeedsNoConfiguration) {
  testing::ProcessResult r = Run({"--config", (dir_ / "absent.yaml").string(), "--version"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out.rfind("KAV (Varnel)\n  Version:    ", 0), 0u) << r.out;
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace kav
