#include "config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace kav::config {
namespace {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::string>;

Getenv EnvOf(Env env) {
  return [env = std::move(env)](std::string_view name) {
    auto it = env.find(std::string(name));
    return it == env.end() ? std::string() : it->second;
  };
}

// Writes configuration files into a temporary directory that is removed afterwards.
class ConfigFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kav-config-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path Write(std::string_view yaml) {
    std::filesystem::path path = dir_ / ("kav-" + std::to_string(++count_) + ".yaml");
    std::ofstream(path) << yaml;
    return path;
  }

  // Loads `yaml` with `env`, or builds the default configuration when `yaml` is absent.
  Result<Config> Build(const std::optional<std::string>& yaml, const Env& env = {}) {
    if (!yaml) return BuildDefault(EnvOf(env));
    return Load(Write(*yaml), EnvOf(env));
  }

  std::filesystem::path dir_;
  int count_ = 0;
};

Config Defaults() {
  Config c;
  c.server.http_port = 8080;
  c.server.bind_ip = "0.0.0.0";
  c.upstream.endpoint = "https://s3.ostrel-storage.net";
  c.upstream.region = "auto";
  c.upstream.max_idle_conns_per_host = 100;
  c.cache.ttl = 24h;
  c.cache.size_threshold = 1073741824;
  c.cache.disk_path = "/var/cache/kav";
  c.cache.cluster_addr = ":7000";
  c.cache.grpc_addr = ":9000";
  c.broadcast.chunk_size = 65536;
  c.broadcast.channel_buffer = 1024;
  c.log.level = "info";
  c.log.format = "json";
  return c;
}

TEST_F(ConfigFiles, DefaultsWithoutFileOrWithAnEmptyOne) {
  for (std::optional<std::string> yaml :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>("# nothing set\n"), std::optional<std::string>("server:\ncache: ~\n")}) {
    SCOPED_TRACE(yaml.value_or("<no file>"));
    auto config = Build(yaml);
    ASSERT_TRUE(config.has_value()) << config.error().What();
    EXPECT_EQ(*config, Defaults());
    EXPECT_FALSE(config->upstream.transparent_proxy.has_value());
    EXPECT_FALSE(config->cache.enabled.has_value());
    EXPECT_FALSE(config->cache.grpc_auth.has_value());
    EXPECT_TRUE(config->upstream.IsTransparentProxy());
    EXPECT_TRUE(config->cache.IsEnabled());
    EXPECT_TRUE(config->cache.IsGRPCAuthEnabled());
    EXPECT_FALSE(config->server.TLSEnabled());
  }
}

TEST_F(ConfigFiles, FileSetsEverySetting) {
  auto config = Build(R"(
server:
  http_port: 9090
  bind_ip: 127.0.0.1
  pprof_enabled: true
  tls_cert_file: /etc/kav/cert.pem
  tls_key_file: "/etc/kav/key.pem"
upstream:
  endpoint: http://localhost:4566
  region: eu-west-1
  max_idle_conns_per_host: 7
  transparent_proxy: false
  unknown_upstream_key: [1, 2]
credentials:
  authz_cache_ttl: 1h30m
cache:
  enabled: true
  ttl: "90s"
  size_threshold: 4096
  disk_path: /data/kav
  max_disk_usage_bytes: 5000
  node_id: node-a
  cluster_addr: 10.0.0.1:7000
  grpc_addr: 10.0.0.1:9000
  advertise_addr: kav-a:9000
  seed_nodes: [kav-b:7000, kav-c:7000]
  grpc_auth: no
broadcast:
  chunk_size: 1024
  channel_buffer: 8
log:
  level: debug
  format: console
unknown_section:
  anything: goes
)");
  ASSERT_TRUE(config.has_value()) << config.error().What();
  Config want;
  want.server = {9090, "127.0.0.1", true, "/etc/kav/cert.pem", "/etc/kav/key.pem"};
  want.upstream = {"http://localhost:4566", "eu-west-1", 7, false};
  want.credentials.authz_cache_ttl = 90min;
  want.cache = {true,
                90s,
                4096,
                "/data/kav",
                5000,
                "node-a",
                "10.0.0.1:7000",
                "10.0.0.1:9000",
                "kav-a:9000",
                {"kav-b:7000", "kav-c:7000"},
                false};
  want.broadcast = {1024, 8};
  want.log = {"debug", "console"};
  EXPECT_EQ(*config, want);
  EXPECT_TRUE(config->server.TLSEnabled());
  EXPECT_FALSE(config->upstream.IsTransparentProxy());
  EXPECT_FALSE(config->cache.IsGRPCAuthEnabled());
}

TEST_F(ConfigFiles, ZeroAndEmptyValuesTakeTheDefaults) {
  auto config = Build(R"(
server: {http_port: 0, bind_ip: ""}
upstream: {endpoint: "", region: "", max_idle_conns_per_host: 0}
cache: {ttl: 0s, size_threshold: 0, disk_path: "", cluster_addr: "", grpc_addr: "", enabled: false}
broadcast: {chunk_size: 0, channel_buffer: 0}
log: {level: "", format: ""}
)");
  ASSERT_TRUE(config.has_value()) << config.error().What();
  Config want = Defaults();
  want.cache.enabled = false;  // an explicit off is not a zero to fill
  EXPECT_EQ(*config, want);
  EXPECT_FALSE(config->cache.IsEnabled());
}

TEST_F(ConfigFiles, NullOptionalFlagsStayAbsent) {
  auto config = Build("upstream: {transparent_proxy: null}\ncache: {enabled: ~, grpc_auth:}\n");
  ASSERT_TRUE(config.has_value()) << config.error().What();
  EXPECT_EQ(*config, Defaults());
}

TEST_F(ConfigFiles, EnvironmentOverrides) {
  // Applied over a file that sets what the variables change, so an override is visible.
  const std::string file = R"(
cache: {max_disk_usage_bytes: 5000, node_id: from-file, seed_nodes: [f:7000], ttl: 2h}
credentials: {authz_cache_ttl: 5m}
server: {http_port: 9090, pprof_enabled: true}
)";
  struct Case {
    std::string name;
    Env env;
    std::function<void(Config&)> change;  // what the variables do to the file's configuration
  };
  const Case cases[] = {
      {"empty values change nothing",
       {{"KAV_UPSTREAM_ENDPOINT", ""},
        {"KAV_HTTP_PORT", ""},
        {"KAV_CACHE_SEED_NODES", ""},
        {"KAV_TRANSPARENT_PROXY", ""},
        {"KAV_CACHE_GRPC_AUTH", ""},
        {"KAV_CACHE_DISABLED", ""}},
       [](Config&) {}},
      {"endpoint",
       {{"KAV_UPSTREAM_ENDPOINT", "http://localhost:9000"}},
       [](Config& c) { c.upstream.endpoint = "http://localhost:9000"; }},
      {"idle conns",
       {{"KAV_MAX_IDLE_CONNS_PER_HOST", "+12"}},
       [](Config& c) { c.upstream.max_idle_conns_per_host = 12; }},
      {"idle conns not positive", {{"KAV_MAX_IDLE_CONNS_PER_HOST", "0"}}, [](Config&) {}},
      {"idle conns malformed", {{"KAV_MAX_IDLE_CONNS_PER_HOST", "12 "}}, [](Config&) {}},
      {"cache disabled by true",
       {{"KAV_CACHE_DISABLED", "true"}},
       [](Config& c) { c.cache.enabled = false; }},
      {"cache disabled by 1 skips the cache variables",
       {{"KAV_CACHE_DISABLED", "1"},
        {"KAV_CACHE_NODE_ID", "from-env"},
        {"KAV_CACHE_DISK_PATH", "/env"},
        {"KAV_CACHE_TTL", "1h"},
        {"KAV_CACHE_GRPC_AUTH", "false"}},
       [](Config& c) { c.cache.enabled = false; }},
      {"cache disabled needs exact text", {{"KAV_CACHE_DISABLED", "TRUE"}}, [](Config&) {}},
      {"disk path",
       {{"KAV_CACHE_DISK_PATH", "/srv/cache"}},
       [](Config& c) { c.cache.disk_path = "/srv/cache"; }},
      {"disk budget zero removes the file's",
       {{"KAV_CACHE_MAX_DISK_USAGE", "0"}},
       [](Config& c) { c.cache.max_disk_usage_bytes = 0; }},
      {"disk budget",
       {{"KAV_CACHE_MAX_DISK_USAGE", "9223372036854775807"}},
       [](Config& c) { c.cache.max_disk_usage_bytes = INT64_MAX; }},
      {"disk budget negative", {{"KAV_CACHE_MAX_DISK_USAGE", "-1"}}, [](Config&) {}},
      {"disk budget overflow", {{"KAV_CACHE_MAX_DISK_USAGE", "9223372036854775808"}}, [](Config&) {}},
      {"node id", {{"KAV_CACHE_NODE_ID", "node-7"}}, [](Config& c) { c.cache.node_id = "node-7"; }},
      {"addresses",
       {{"KAV_CACHE_CLUSTER_ADDR", ":7100"},
        {"KAV_CACHE_GRPC_ADDR", ":9100"},
        {"KAV_CACHE_ADVERTISE_ADDR", "kav:9100"}},
       [](Config& c) {
         c.cache.cluster_addr = ":7100";
         c.cache.grpc_addr = ":9100";
         c.cache.advertise_addr = "kav:9100";
       }},
      {"seed nodes trimmed, empties dropped",
       {{"KAV_CACHE_SEED_NODES", " a:7000 , ,b:7000,"}},
       [](Config& c) {
         c.cache.seed_nodes = {"a:7000", "b:7000"};
       }},
      {"seed nodes of only separators empty the list",
       {{"KAV_CACHE_SEED_NODES", " , ,"}},
       [](Config& c) { c.cache.seed_nodes.clear(); }},
      {"grpc auth false", {{"KAV_CACHE_GRPC_AUTH", "false"}}, [](Config& c) { c.cache.grpc_auth = false; }},
      {"grpc auth 0", {{"KAV_CACHE_GRPC_AUTH", "0"}}, [](Config& c) { c.cache.grpc_auth = false; }},
      {"grpc auth no means on", {{"KAV_CACHE_GRPC_AUTH", "no"}}, [](Config& c) { c.cache.grpc_auth = true; }},
      {"grpc auth FALSE means on",
       {{"KAV_CACHE_GRPC_AUTH", "FALSE"}},
       [](Config& c) { c.cache.grpc_auth = true; }},
      {"cache ttl", {{"KAV_CACHE_TTL", "1h30m"}}, [](Config& c) { c.cache.ttl = 90min; }},
      {"cache ttl zero", {{"KAV_CACHE_TTL", "0s"}}, [](Config&) {}},
      {"cache ttl negative", {{"KAV_CACHE_TTL", "-5m"}}, [](Config&) {}},
      {"cache ttl bare number", {{"KAV_CACHE_TTL", "60"}}, [](Config&) {}},
      {"log level and format unchecked",
       {{"KAV_LOG_LEVEL", "trace"}, {"KAV_LOG_FORMAT", "text"}},
       [](Config& c) {
         c.log.level = "trace";
         c.log.format = "text";
       }},
      {"http port has no upper bound",
       {{"KAV_HTTP_PORT", "70000"}},
       [](Config& c) { c.server.http_port = 70000; }},
      {"http port abc", {{"KAV_HTTP_PORT", "abc"}}, [](Config&) {}},
      {"http port -1", {{"KAV_HTTP_PORT", "-1"}}, [](Config&) {}},
      {"http port 0", {{"KAV_HTTP_PORT", "0"}}, [](Config&) {}},
      {"http port +-5", {{"KAV_HTTP_PORT", "+-5"}}, [](Config&) {}},
      {"pprof cannot be turned off", {{"KAV_PPROF_ENABLED", "false"}}, [](Config&) {}},
      {"tls files",
       {{"KAV_TLS_CERT_FILE", "/c.pem"}, {"KAV_TLS_KEY_FILE", "/k.pem"}},
       [](Config& c) {
         c.server.tls_cert_file = "/c.pem";
         c.server.tls_key_file = "/k.pem";
       }},
      {"transparent true",
       {{"KAV_TRANSPARENT_PROXY", "true"}},
       [](Config& c) { c.upstream.transparent_proxy = true; }},
      {"transparent 1",
       {{"KAV_TRANSPARENT_PROXY", "1"}},
       [](Config& c) { c.upstream.transparent_proxy = true; }},
      {"transparent yes means off",
       {{"KAV_TRANSPARENT_PROXY", "yes"}},
       [](Config& c) { c.upstream.transparent_proxy = false; }},
      {"authz ttl", {{"KAV_AUTHZ_CACHE_TTL", "30s"}}, [](Config& c) { c.credentials.authz_cache_ttl = 30s; }},
      {"authz ttl malformed", {{"KAV_AUTHZ_CACHE_TTL", "30x"}}, [](Config&) {}},
  };
  auto base = Build(file);
  ASSERT_TRUE(base.has_value()) << base.error().What();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = Build(file, c.env);
    ASSERT_TRUE(config.has_value()) << config.error().What();
    Config want = *base;
    c.change(want);
    EXPECT_EQ(*config, want);
  }
}

TEST_F(ConfigFiles, PprofFromEnvironmentAndCacheOffInFileSkipsCacheVariables) {
  auto config = Build("cache: {enabled: false}\n",
                      {{"KAV_PPROF_ENABLED", "1"}, {"KAV_CACHE_NODE_ID", "n"}, {"KAV_CACHE_TTL", "1h"}});
  ASSERT_TRUE(config.has_value()) << config.error().What();
  EXPECT_TRUE(config->server.pprof_enabled);
  EXPECT_EQ(config->cache.node_id, "");
  EXPECT_EQ(config->cache.ttl, kDefaultCacheTTL);
}

TEST_F(ConfigFiles, ValidationFailures) {
  struct Case {
    std::optional<std::string> yaml;
    Env env;
    std::string error;  // empty: valid
  };
  const Case cases[] = {
      {"upstream: {endpoint: 'http://localhost:9000'}", {}, ""},
      {"upstream: {endpoint: 'http://localhost'}", {}, ""},
      {"upstream: {endpoint: 'https://s3.ostrel.io'}", {}, ""},
      {"upstream: {endpoint: 'http://eu.s3.ostrel-storage.net:8443/base'}", {}, ""},
      {"upstream: {endpoint: 'ftp://.ostrel.io'}", {}, ""},  // a host that is only the suffix
      {std::nullopt, {{"KAV_UPSTREAM_ENDPOINT", "http://user:pw@localhost:1/"}}, ""},
      {"upstream: {endpoint: 'localhost:9000'}",
       {},
       "upstream endpoint \"localhost:9000\" is not allowed: its host must be localhost or end in "
       ".ostrel.io or .ostrel-storage.net"},
      {"upstream: {endpoint: 'http://LOCALHOST:9000'}",
       {},
       "upstream endpoint \"http://LOCALHOST:9000\" is not allowed"},
      {"upstream: {endpoint: 'http://127.0.0.1:9000'}",
       {},
       "upstream endpoint \"http://127.0.0.1:9000\" is not allowed"},
      {"upstream: {endpoint: 'https://s3.OSTREL.io'}", {}, "is not allowed"},
      {"upstream: {endpoint: 'https://evil.com/.ostrel.io'}", {}, "is not allowed"},
      {"upstream: {endpoint: 'https://s3.ostrel.io.evil.com'}", {}, "is not allowed"},
      {"upstream: {endpoint: 'https://evilostrel.io'}", {}, "is not allowed"},
      {std::nullopt,
       {{"KAV_UPSTREAM_ENDPOINT", "http://local host"}},
       "invalid upstream endpoint \"http://local host\": parse \"http://local host\": invalid "
       "character \" \" in host name"},
      {"upstream: {endpoint: '://x.ostrel.io'}",
       {},
       "invalid upstream endpoint \"://x.ostrel.io\": parse \"://x.ostrel.io\": missing protocol scheme"},
      {"server: {tls_cert_file: /c.pem}", {}, "tls_cert_file is set but tls_key_file is missing"},
      {"server: {tls_key_file: /k.pem}", {}, "tls_key_file is set but tls_cert_file is missing"},
      {std::nullopt, {{"KAV_TLS_KEY_FILE", "/k.pem"}}, "tls_key_file is set but tls_cert_file is missing"},
      {"server: {tls_cert_file: /c.pem, tls_key_file: /k.pem}", {}, ""},
      // The endpoint is checked before the TLS pair.
      {"upstream: {endpoint: 'http://x'}\nserver: {tls_key_file: /k}", {}, "is not allowed"},
      {"cache: {ttl: -1s}", {}, "cache.ttl must not be negative"},
      {"cache: {max_disk_usage_bytes: -1}", {}, "cache.max_disk_usage_bytes must not be negative"},
      {"broadcast: {chunk_size: -4096}", {}, "broadcast.chunk_size must not be negative"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml.value_or("<no file>"));
    auto config = Build(c.yaml, c.env);
    if (c.error.empty()) {
      EXPECT_TRUE(config.has_value()) << config.error().What();
    } else {
      ASSERT_FALSE(config.has_value());
      EXPECT_THAT(config.error().What(), ::testing::HasSubstr(c.error));
    }
  }
}

// A refused endpoint is quoted in the error, and so in the fatal start-up record: its password must
// be masked there, also when the text does not parse.
TEST_F(ConfigFiles, RefusedEndpointsNeverShowTheirPassword) {
  struct Case {
    std::string endpoint;
    std::string error;
  };
  const Case cases[] = {
      {"http://user:s3cr3t@example.com",
       "upstream endpoint \"http://user:xxxxx@example.com\" is not allowed"},
      {"user:s3cr3t@example.com",  // no scheme: read as scheme "user"
       "upstream endpoint \"user:xxxxx@example.com\" is not allowed"},
      {"http://user:s3cr3t@exa mple.com",
       "invalid upstream endpoint \"http://user:xxxxx@exa mple.com\": parse "
       "\"http://user:xxxxx@exa mple.com\": invalid character \" \" in host name"},
      // Faults inside the password itself: the parser would quote them.
      {"http://user:s3%zzcr3t@localhost",
       "invalid upstream endpoint \"http://user:xxxxx@localhost\": parse "
       "\"http://user:xxxxx@localhost\": invalid user info"},
      {"http://user:s3cr/3t@localhost:9000/x",
       "invalid upstream endpoint \"http://user:xxxxx@localhost:9000/x\": parse "
       "\"http://user:xxxxx@localhost:9000/x\": invalid user info"},
      {"http://user:s3cr3t@local host/a@b", "invalid upstream endpoint \"http://user:xxxxx@b\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    auto from_env = Build(std::nullopt, {{"KAV_UPSTREAM_ENDPOINT", c.endpoint}});
    auto from_file = Build("upstream: {endpoint: '" + c.endpoint + "'}");
    for (const Result<Config>* config : {&from_env, &from_file}) {
      ASSERT_FALSE(config->has_value());
      EXPECT_THAT(config->error().What(), ::testing::HasSubstr(c.error));
      EXPECT_THAT(config->error().What(), ::testing::Not(::testing::HasSubstr("3t")));
    }
  }
  EXPECT_EXIT(NewDefault(EnvOf({{"KAV_UPSTREAM_ENDPOINT", "http://user:s3cr3t@example.com"}})),
              ::testing::ExitedWithCode(1),
              "invalid default configuration: upstream endpoint \\\\\"http://user:xxxxx@example.com\\\\\" is "
              "not allowed");
}

TEST_F(ConfigFiles, WronglyTypedValuesNameTheirKey) {
  struct Case {
    std::string yaml;
    std::string error;  // after "parse <path>: "
  };
  const Case cases[] = {
      {"server:\n  http_port: abc\n", "server.http_port (line 2): expected an integer, got \"abc\""},
      {"server: {http_port: '8080'}", "server.http_port (line 1): expected an integer, got \"8080\""},
      {"server: {http_port: 1.5}", "server.http_port (line 1): expected an integer, got \"1.5\""},
      {"server: {http_port: [1]}", "server.http_port (line 1): expected an integer, got a list"},
      {"server: {pprof_enabled: maybe}",
       "server.pprof_enabled (line 1): expected true or false, got \"maybe\""},
      {"server: {bind_ip: {a: b}}", "server.bind_ip (line 1): expected a text, got a mapping"},
      {"upstream: {transparent_proxy: 'true'}",
       "upstream.transparent_proxy (line 1): expected true or false, got \"true\""},
      {"cache:\n  ttl: 30\n", "cache.ttl (line 2): expected a duration such as 10m or 1h30m, got \"30\""},
      {"cache: {ttl: 0}", "cache.ttl (line 1): expected a duration such as 10m or 1h30m, got \"0\""},
      {"cache: {ttl: 1d}", "cache.ttl (line 1): expected a duration such as 10m or 1h30m, got \"1d\""},
      {"credentials: {authz_cache_ttl: 600}",
       "credentials.authz_cache_ttl (line 1): expected a duration such as 10m or 1h30m, got \"600\""},
      {"cache: {seed_nodes: a:7000}", "cache.seed_nodes (line 1): expected a list of texts, got \"a:7000\""},
      {"cache: {seed_nodes: [[a]]}", "cache.seed_nodes (line 1): expected a list of texts, got a list"},
      {"cache: {size_threshold: 99999999999999999999}",
       "cache.size_threshold (line 1): expected an integer, got \"99999999999999999999\""},
      {"broadcast: 5", "broadcast (line 1): expected a mapping of settings"},
      {"- server", "expected a mapping of sections at the top level"},
      {"server: {http_port: [1}", "yaml: line 1, column 23: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    std::filesystem::path path = Write(c.yaml);
    auto config = Load(path, EnvOf({}));
    ASSERT_FALSE(config.has_value());
    std::string prefix = "parse " + path.string() + ": ";
    EXPECT_EQ(config.error().What().substr(0, prefix.size() + c.error.size()), prefix + c.error);
  }
}

TEST_F(ConfigFiles, UnreadableFiles) {
  auto missing = Load(dir_ / "absent.yaml", EnvOf({}));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().What(),
            "open " + (dir_ / "absent.yaml").string() + ": No such file or directory");
  EXPECT_EQ(ErrnoOf(missing.error()), ENOENT);

  auto directory = Load(dir_, EnvOf({}));
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(ErrnoOf(directory.error()), EISDIR);
}

TEST_F(ConfigFiles, FlagsOverrideFileAndEnvironment) {
  auto config = Build("server: {http_port: 9090}\nlog: {level: warn, format: console}\n",
                      {{"KAV_HTTP_PORT", "9191"}, {"KAV_LOG_LEVEL", "error"}});
  ASSERT_TRUE(config.has_value()) << config.error().What();

  Config unchanged = *config;
  ApplyFlagOverrides(unchanged, FlagOverrides{});
  EXPECT_EQ(unchanged, *config);

  // Given flags win whatever their value, unvalidated: port 0 and an empty level included.
  ApplyFlagOverrides(
      *config, FlagOverrides{.disable_cache = true, .http_port = 0, .log_level = "", .log_format = "json"});
  EXPECT_FALSE(config->cache.IsEnabled());
  EXPECT_EQ(config->server.http_port, 0);
  EXPECT_EQ(config->log.level, "");
  EXPECT_EQ(config->log.format, "json");
}

TEST(ExampleFile, ShowsTheDefaults) {
  const char* source_dir = std::getenv("KAV_SOURCE_DIR");
  if (source_dir == nullptr) GTEST_SKIP() << "KAV_SOURCE_DIR is not set (run through ctest)";
  auto config = Load(std::filesystem::path(source_dir) / "examples" / "kav.yaml", EnvOf({}));
  ASSERT_TRUE(config.has_value()) << config.error().What();
  Config want = Defaults();
  want.upstream.transparent_proxy = true;  // the example spells out the three on/off settings
  want.cache.enabled = true;
  want.cache.grpc_auth = true;
  EXPECT_EQ(*config, want);
}

TEST(NewDefault, InvalidDefaultConfigurationEndsTheProcess) {
  Getenv env = EnvOf({{"KAV_UPSTREAM_ENDPOINT", "https://example.com"}});
  EXPECT_EXIT(
      NewDefault(env), ::testing::ExitedWithCode(1),
      "invalid default configuration: upstream endpoint \\\\\"https://example.com\\\\\" is not allowed");
  EXPECT_EQ(NewDefault(EnvOf({})), Defaults());
}

TEST(SplitEndpoints, TrimsAndDropsEmptyItems) {
  EXPECT_EQ(SplitEndpoints(" a:7000 , ,b:7000,"), (std::vector<std::string>{"a:7000", "b:7000"}));
  EXPECT_EQ(SplitEndpoints("\ta\t"), (std::vector<std::string>{"a"}));
  EXPECT_TRUE(SplitEndpoints("").empty());
  EXPECT_TRUE(SplitEndpoints(" , ").empty());
}

}  // namespace
}  // namespace kav::config
