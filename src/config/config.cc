#include "config/config.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/log.h"
#include "config/yaml_reader.h"

namespace kav::config {
namespace {

// A configuration file is small; the cap keeps a wrong path (a device, a huge log) from filling
// memory.
constexpr size_t kMaxFileSize = 16 << 20;

// Closes the descriptor on every way out.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

Result<std::string> ReadFile(const std::filesystem::path& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(Error::FromErrno(errno, "open " + path.string()));
  std::string text;
  char buffer[64 * 1024];
  while (true) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::FromErrno(errno, "read " + path.string()));
    if (n == 0) return text;
    if (text.size() + static_cast<size_t>(n) > kMaxFileSize) {
      return Fail(fmt::format("read {}: file is larger than {} bytes", path.string(), kMaxFileSize));
    }
    text.append(buffer, static_cast<size_t>(n));
  }
}

// The steps shared by a configuration with and without a file.
Result<Config> Complete(Config config, const Getenv& env) {
  ApplyDefaults(config);
  ApplyEnvOverrides(config, env);
  KAV_RETURN_IF_ERROR(Validate(config));
  return config;
}

template <typename T>
void DefaultIfZero(T& field, const T& default_value) {
  if (field == T{}) field = default_value;
}

void DefaultIfEmpty(std::string& field, std::string_view default_value) {
  if (field.empty()) field = default_value;
}

}  // namespace

void ApplyDefaults(Config& config) {
  DefaultIfZero(config.server.http_port, kDefaultHTTPPort);
  DefaultIfEmpty(config.server.bind_ip, kDefaultBindIP);
  DefaultIfEmpty(config.upstream.endpoint, kDefaultUpstreamEndpoint);
  DefaultIfEmpty(config.upstream.region, kDefaultRegion);
  DefaultIfZero(config.upstream.max_idle_conns_per_host, kDefaultMaxIdleConnsPerHost);
  DefaultIfZero(config.cache.ttl, kDefaultCacheTTL);
  DefaultIfZero(config.cache.size_threshold, kDefaultCacheSizeThreshold);
  DefaultIfEmpty(config.cache.disk_path, kDefaultDiskPath);
  DefaultIfEmpty(config.cache.cluster_addr, kDefaultClusterAddr);
  DefaultIfEmpty(config.cache.grpc_addr, kDefaultGRPCAddr);
  DefaultIfZero(config.broadcast.chunk_size, kDefaultBroadcastChunkSize);
  DefaultIfZero(config.broadcast.channel_buffer, kDefaultBroadcastChannelBuffer);
  DefaultIfEmpty(config.log.level, kDefaultLogLevel);
  DefaultIfEmpty(config.log.format, kDefaultLogFormat);
}

Result<Config> Load(const std::filesystem::path& path, const Getenv& env) {
  KAV_ASSIGN_OR_RETURN(std::string text, ReadFile(path));
  auto parsed = ParseYaml(text);
  if (!parsed) return Fail(Wrap(parsed.error(), "parse " + path.string()));
  return Complete(std::move(*parsed), env);
}

Result<Config> BuildDefault(const Getenv& env) { return Complete(Config{}, env); }

Config NewDefault(const Getenv& env) {
  auto config = BuildDefault(env);
  if (!config) log::Fatal(fmt::format("invalid default configuration: {}", config.error().What()));
  return std::move(*config);
}

void ApplyFlagOverrides(Config& config, const FlagOverrides& flags) {
  if (flags.disable_cache) config.cache.SetEnabled(false);
  if (flags.http_port) config.server.http_port = *flags.http_port;
  if (flags.log_level) config.log.level = *flags.log_level;
  if (flags.log_format) config.log.format = *flags.log_format;
}

}  // namespace kav::config
