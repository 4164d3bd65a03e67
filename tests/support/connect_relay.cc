#include "support/connect_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace kav::testing {
namespace {

using namespace std::chrono_literals;

// How often a tunnel looks at its cut and its context.
constexpr int kTickMillis = 20;

// Closes with a reset rather than an orderly end: the peer sees ECONNRESET.
void Reset(int fd) {
  const linger hard{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
  ::close(fd);
}

// Reads the CONNECT request's head; the port it names on 127.0.0.1, or nothing.
std::optional<int> ReadConnect(const Context& ctx, int fd) {
  std::string head;
  std::array<char, 1024> buf;
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192 && !ctx.Done()) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kTickMillis) <= 0) continue;
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) return std::nullopt;
    head.append(buf.data(), static_cast<size_t>(n));
  }
  // "CONNECT 127.0.0.1:<port> HTTP/1.1"
  const size_t colon = head.find(':');
  const size_t space = head.find(' ', colon == std::string::npos ? 0 : colon);
  if (head.rfind("CONNECT ", 0) != 0 || colon == std::string::npos || space == std::string::npos) {
    return std::nullopt;
  }
  return std::stoi(head.substr(colon + 1, space - colon - 1));
}

int Dial(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// Moves what is there from `from` to `to`; false once either side is done.
bool Pump(int from, int to) {
  std::array<char, 65536> buf;
  const ssize_t n = ::read(from, buf.data(), buf.size());
  if (n <= 0) return false;
  for (ssize_t sent = 0; sent < n;) {
    const ssize_t w = ::write(to, buf.data() + sent, static_cast<size_t>(n - sent));
    if (w <= 0) return false;
    sent += w;
  }
  return true;
}

}  // namespace

Result<std::unique_ptr<ConnectRelay>> ConnectRelay::Start() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(fd, 64) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return Fail("cannot listen on 127.0.0.1 for the relay");
  }
  std::unique_ptr<ConnectRelay> relay(new ConnectRelay(fd, ntohs(addr.sin_port)));
  relay->tasks_.Spawn([r = relay.get()](const Context& ctx) { r->Accept(ctx); });
  return relay;
}

ConnectRelay::ConnectRelay(int listener, int port) : listener_(listener), port_(port) {}

void ConnectRelay::Stop() {
  tasks_.Stop();
  ::close(listener_);
}

void ConnectRelay::Set(int target_port, Cut cut) {
  std::lock_guard lock(mu_);
  cuts_[target_port] = cut;
}

int ConnectRelay::Tunnels(int target_port) const {
  std::lock_guard lock(mu_);
  auto it = tunnels_.find(target_port);
  return it == tunnels_.end() ? 0 : it->second;
}

ConnectRelay::Cut ConnectRelay::CutOf(int target_port) const {
  std::lock_guard lock(mu_);
  auto it = cuts_.find(target_port);
  return it == cuts_.end() ? Cut::kNone : it->second;
}

void ConnectRelay::Accept(const Context& ctx) {
  while (!ctx.Done()) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, kTickMillis) <= 0) continue;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    if (!tasks_.Spawn([this, client](const Context& c) { Relay(c, client); })) ::close(client);
  }
}

void ConnectRelay::Relay(const Context& ctx, int client) {
  const std::optional<int> target = ReadConnect(ctx, client);
  if (!target) {
    ::close(client);
    return;
  }
  {
    std::lock_guard lock(mu_);
    ++tunnels_[*target];
  }
  // A tunnel asked for while its target is black-holed is answered only once healed (as a SYN sent
  // again would be), if the node still waits; one asked for while it is reset is reset.
  while (!ctx.Done() && CutOf(*target) == Cut::kBlackHole)
    std::this_thread::sleep_for(1ms * kTickMillis);
  const int server = CutOf(*target) == Cut::kNone && !ctx.Done() ? Dial(*target) : -1;
  if (server < 0) {
    Reset(client);
    return;
  }
  static constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";
  if (::write(client, kEstablished.data(), kEstablished.size()) !=
      static_cast<ssize_t>(kEstablished.size())) {
    ::close(client);
    ::close(server);
    return;
  }
  while (!ctx.Done()) {
    const Cut cut = CutOf(*target);
    if (cut == Cut::kReset) break;
    if (cut == Cut::kBlackHole) {  // nothing moves; what was sent waits in the buffers
      std::this_thread::sleep_for(1ms * kTickMillis);
      continue;
    }
    std::array<pollfd, 2> p{pollfd{client, POLLIN, 0}, pollfd{server, POLLIN, 0}};
    if (::poll(p.data(), p.size(), kTickMillis) <= 0) continue;
    if ((p[0].revents & (POLLIN | POLLHUP | POLLERR)) && !Pump(client, server)) break;
    if ((p[1].revents & (POLLIN | POLLHUP | POLLERR)) && !Pump(server, client)) break;
  }
  Reset(client);
  Reset(server);
}

}  // namespace kav::testing
