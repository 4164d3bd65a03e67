/*
 * Validates a node's cluster settings: the node ID byte by byte as UTF-8, bind addresses, and seed
 * addresses. Each check returns the first failure as an error message and success otherwise. Bind
 * addresses and seeds share CheckPort, so their port errors read alike, with only the subject
 * differing.
 */
#include "quarn/coordinator/coordinator/config.h"

#include <fmt/format.h>

#include "base/host_port.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/utf8.h"
#include "quarn/coordinator/gossip/memberlist.h"

namespace quarn::coordinator {
namespace {

// Both kinds of address word their port errors alike; `subject` names the address.
kav::Result<void> CheckPort(std::string_view port_text, std::string_view subject) {
  // A port that does not parse fails before its range is checked.
  auto port = gossip::ParsePort(port_text);
  if (!port) {
    return kav::Fail(
        fmt::format("{} port must be a number, got {}", subject, kav::Quote(port_text)));
  }
  // Port 0 and anything above 65535 fail, so 70000 gives "between 1 and 65535, got 70000".
  if (*port < 1 || *port > 65535) {
    return kav::Fail(fmt::format("{} port must be between 1 and 65535, got {}", subject, *port));
  }
  return {};
}

}  // namespace

kav::Result<void> ValidateNodeID(std::string_view id) {
  if (id.empty()) return kav::Fail("node ID is required in cluster mode");
  // The limit is compared with the byte size of the ID.
  if (id.size() > kMaxNodeIDLength) {
    return kav::Fail(
        fmt::format("node ID exceeds maximum length of {} characters", kMaxNodeIDLength));
  }
  size_t at = 0;
  while (at < id.size()) {
    uint32_t code = 0;
    // DecodeUtf8 returns the length of the sequence it decoded, or 0 when the bytes start no valid
    // sequence.
    const size_t len = kav::DecodeUtf8(id.substr(at), code);
    // A byte that starts no valid sequence stands for the replacement character, which passes.
    if (len != 0 && (code < 32 || code == 127)) {
      // The position is a byte offset: in "a\tb" the tab fails at position 1.
      return kav::Fail(fmt::format("node ID contains control character at position {}", at));
    }
    // An undecodable byte is skipped one at a time, so the loop always advances and ends.
    at += len == 0 ? 1 : len;
  }
  return {};
}

kav::Result<void> ValidateBindAddress(std::string_view address, std::string_view name) {
  kav::log::Debug("Validating bind address", {{"port_type", name}, {"addr", address}});
  if (address.empty()) return kav::Fail(fmt::format("{} is required in cluster mode", name));
  auto hp = kav::SplitHostPort(address);
  if (!hp) {
    return kav::Fail(kav::Wrap(
        hp.error(),
        fmt::format("{} must be in format host:port or :port, got {}", name, kav::Quote(address))));
  }
  // Only the port is checked here; the host may be empty, as in ":port".
  return CheckPort(hp->port, name);
}

kav::Result<void> ValidateSeedAddresses(const std::vector<std::string>& seeds) {
  kav::log::Debug("Validating seed addresses", {{"seeds", kav::log::Value::List(seeds)}});
  if (seeds.empty()) {
    kav::log::Info("No seed addresses provided, allowing empty seeds");
    return {};
  }
  for (size_t i = 0; i < seeds.size(); ++i) {
    const std::string& seed = seeds[i];
    // Seeds are checked in order and the first bad one stops the loop, so a later error is
    // reported only after the earlier seeds pass.
    if (seed.empty()) return kav::Fail(fmt::format("seed address {} is empty", i));
    auto hp = kav::SplitHostPort(seed);
    if (!hp) {
      return kav::Fail(
          kav::Wrap(hp.error(), fmt::format("seed address {} must be in format host:port "
                                            "or IP:port, got {}",
                                            i, kav::Quote(seed))));
    }
    // Unlike a bind address, a seed must name a host, since other nodes are reached through it.
    if (hp->host.empty()) {
      return kav::Fail(
          fmt::format("seed address {} must have a host, got {}", i, kav::Quote(seed)));
    }
    // The subject becomes "seed address <i>", so a bad port reads "seed address 2 port must be a
    // number, ...".
    if (auto port = CheckPort(hp->port, fmt::format("seed address {}", i)); !port) return port;
  }
  return {};
}

}  // namespace quarn::coordinator
