#include "config/yaml_reader.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <array>
#include <string>

#include "base/duration.h"
#include "base/quote.h"
#include "config/number.h"

namespace kav::config {
namespace {

// yaml-cpp tags a plain (unquoted) scalar "?" and a quoted one "!". The distinction matters: a
// quoted "8080" is a text, not a number, and a plain 30 is a number, not a duration.
constexpr std::string_view kPlainTag = "?";

bool IsPlain(const YAML::Node& node) { return node.Tag() == kPlainTag; }

bool IsBareNumber(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(),
                                   [](char c) { return (c >= '0' && c <= '9') || c == '+' || c == '-'; });
}

// YAML 1.1 booleans, which YAML readers still accept for boolean settings.
std::optional<bool> ParseYamlBool(std::string_view s) {
  static constexpr std::array<std::string_view, 11> kTrue = {"true", "True", "TRUE", "yes", "Yes", "YES",
                                                             "on",   "On",   "ON",   "y",   "Y"};
  static constexpr std::array<std::string_view, 11> kFalse = {"false", "False", "FALSE", "no", "No", "NO",
                                                              "off",   "Off",   "OFF",   "n",  "N"};
  if (std::find(kTrue.begin(), kTrue.end(), s) != kTrue.end()) return true;
  if (std::find(kFalse.begin(), kFalse.end(), s) != kFalse.end()) return false;
  return std::nullopt;
}

// Converters of a present, non-null value; nothing when the value has another type.
std::optional<int64_t> AsInt(const YAML::Node& v) {
  if (!v.IsScalar() || !IsPlain(v)) return std::nullopt;
  return ParseDecimalInt64(v.Scalar());
}

std::optional<bool> AsBool(const YAML::Node& v) {
  if (!v.IsScalar() || !IsPlain(v)) return std::nullopt;
  return ParseYamlBool(v.Scalar());
}

std::optional<std::string> AsText(const YAML::Node& v) {
  if (!v.IsScalar()) return std::nullopt;
  return v.Scalar();
}

std::optional<Duration> AsDuration(const YAML::Node& v) {
  if (!v.IsScalar() || (IsPlain(v) && IsBareNumber(v.Scalar()))) return std::nullopt;
  auto parsed = ParseDuration(v.Scalar());
  if (!parsed) return std::nullopt;
  return *parsed;
}

std::optional<std::vector<std::string>> AsTextList(const YAML::Node& v) {
  if (!v.IsSequence()) return std::nullopt;
  std::vector<std::string> items;
  for (const YAML::Node& item : v) {
    if (!item.IsScalar()) return std::nullopt;
    items.push_back(item.Scalar());
  }
  return items;
}

// Reads the settings of one mapping, naming each failure "<section>.<key> (line N)". A setting
// that is missing or null leaves its field alone.
class Section {
 public:
  Section(const YAML::Node& node, std::string_view name) : node_(node), name_(name) {}

  Result<void> Int(std::string_view key, int64_t& out) const {
    return Read(key, "an integer", AsInt, out);
  }
  Result<void> Bool(std::string_view key, bool& out) const {
    return Read(key, "true or false", AsBool, out);
  }
  Result<void> OptionalBool(std::string_view key, std::optional<bool>& out) const {
    return Read(key, "true or false", AsBool, out);
  }
  Result<void> Text(std::string_view key, std::string& out) const {
    return Read(key, "a text", AsText, out);
  }
  Result<void> DurationText(std::string_view key, Duration& out) const {
    return Read(key, "a duration such as 10m or 1h30m", AsDuration, out);
  }
  Result<void> TextList(std::string_view key, std::vector<std::string>& out) const {
    return Read(key, "a list of texts", AsTextList, out);
  }

 private:
  template <typename T, typename Out>
  Result<void> Read(std::string_view key, std::string_view want,
                    std::optional<T> (*convert)(const YAML::Node&), Out& out) const {
    const YAML::Node value = node_[std::string(key)];
    if (!value.IsDefined() || value.IsNull()) return {};
    std::optional<T> converted = convert(value);
    if (!converted) {
      std::string got = value.IsScalar()     ? Quote(value.Scalar())
                        : value.IsSequence() ? std::string("a list")
                                             : std::string("a mapping");
      return Fail(fmt::format("{}.{} (line {}): expected {}, got {}", name_, key, value.Mark().line + 1,
                              want, got));
    }
    out = std::move(*converted);
    return {};
  }

  const YAML::Node& node_;
  std::string_view name_;
};

// The mapping of a section, or an undefined node when the section is absent or null.
Result<YAML::Node> SectionNode(const YAML::Node& root, std::string_view name) {
  const YAML::Node node = root[std::string(name)];
  if (!node.IsDefined() || node.IsNull()) return YAML::Node(YAML::NodeType::Undefined);
  if (!node.IsMap()) {
    return Fail(fmt::format("{} (line {}): expected a mapping of settings", name, node.Mark().line + 1));
  }
  return node;
}

Result<void> ReadServer(const Section& s, ServerConfig& c) {
  KAV_RETURN_IF_ERROR(s.Int("http_port", c.http_port));
  KAV_RETURN_IF_ERROR(s.Text("bind_ip", c.bind_ip));
  KAV_RETURN_IF_ERROR(s.Bool("pprof_enabled", c.pprof_enabled));
  KAV_RETURN_IF_ERROR(s.Text("tls_cert_file", c.tls_cert_file));
  return s.Text("tls_key_file", c.tls_key_file);
}

Result<void> ReadUpstream(const Section& s, UpstreamConfig& c) {
  KAV_RETURN_IF_ERROR(s.Text("endpoint", c.endpoint));
  KAV_RETURN_IF_ERROR(s.Text("region", c.region));
  KAV_RETURN_IF_ERROR(s.Int("max_idle_conns_per_host", c.max_idle_conns_per_host));
  return s.OptionalBool("transparent_proxy", c.transparent_proxy);
}

Result<void> ReadCredentials(const Section& s, CredentialsConfig& c) {
  return s.DurationText("authz_cache_ttl", c.authz_cache_ttl);
}

Result<void> ReadCache(const Section& s, CacheConfig& c) {
  KAV_RETURN_IF_ERROR(s.OptionalBool("enabled", c.enabled));
  KAV_RETURN_IF_ERROR(s.DurationText("ttl", c.ttl));
  KAV_RETURN_IF_ERROR(s.Int("size_threshold", c.size_threshold));
  KAV_RETURN_IF_ERROR(s.Text("disk_path", c.disk_path));
  KAV_RETURN_IF_ERROR(s.Int("max_disk_usage_bytes", c.max_disk_usage_bytes));
  KAV_RETURN_IF_ERROR(s.Text("node_id", c.node_id));
  KAV_RETURN_IF_ERROR(s.Text("cluster_addr", c.cluster_addr));
  KAV_RETURN_IF_ERROR(s.Text("grpc_addr", c.grpc_addr));
  KAV_RETURN_IF_ERROR(s.Text("advertise_addr", c.advertise_addr));
  KAV_RETURN_IF_ERROR(s.TextList("seed_nodes", c.seed_nodes));
  return s.OptionalBool("grpc_auth", c.grpc_auth);
}

Result<void> ReadBroadcast(const Section& s, BroadcastConfig& c) {
  KAV_RETURN_IF_ERROR(s.Int("chunk_size", c.chunk_size));
  return s.Int("channel_buffer", c.channel_buffer);
}

Result<void> ReadLog(const Section& s, LogConfig& c) {
  KAV_RETURN_IF_ERROR(s.Text("level", c.level));
  return s.Text("format", c.format);
}

// Reads one section with `read` when the document has it.
template <typename SectionConfig>
Result<void> ReadSection(const YAML::Node& root, std::string_view name, SectionConfig& out,
                         Result<void> (*read)(const Section&, SectionConfig&)) {
  KAV_ASSIGN_OR_RETURN(YAML::Node node, SectionNode(root, name));
  if (!node.IsDefined()) return {};
  return read(Section(node, name), out);
}

Result<Config> ReadDocument(const YAML::Node& root) {
  Config config;
  if (!root.IsDefined() || root.IsNull()) return config;  // an empty file
  if (!root.IsMap()) return Fail("expected a mapping of sections at the top level");
  KAV_RETURN_IF_ERROR(ReadSection(root, "server", config.server, ReadServer));
  KAV_RETURN_IF_ERROR(ReadSection(root, "upstream", config.upstream, ReadUpstream));
  KAV_RETURN_IF_ERROR(ReadSection(root, "credentials", config.credentials, ReadCredentials));
  KAV_RETURN_IF_ERROR(ReadSection(root, "cache", config.cache, ReadCache));
  KAV_RETURN_IF_ERROR(ReadSection(root, "broadcast", config.broadcast, ReadBroadcast));
  KAV_RETURN_IF_ERROR(ReadSection(root, "log", config.log, ReadLog));
  return config;
}

}  // namespace

Result<Config> ParseYaml(std::string_view text) {
  try {
    return ReadDocument(YAML::Load(std::string(text)));
  } catch (const YAML::ParserException& e) {
    return Fail(fmt::format("yaml: line {}, column {}: {}", e.mark.line + 1, e.mark.column + 1, e.msg));
  } catch (const YAML::Exception& e) {
    return Fail(fmt::format("yaml: {}", e.what()));
  }
}

}  // namespace kav::config
