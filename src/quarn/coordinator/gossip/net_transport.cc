/*
 * Carries gossip frames between nodes over UDP datagrams and one-frame TCP connections, both on
 * the same port. Bind chooses that port; Start then spawns one packet reader, one acceptor,
 * kReaders stream readers fed through the accepted_ queue and kSenders stream writers fed through
 * the outgoing_ queue. A stream frame is a 4-byte big-endian length followed by that many bytes,
 * sent on a fresh connection that is closed afterwards. Frames, drops, undelivered sends and fatal
 * accept errors all go to the Inbound given to Start. Waits on sockets also poll stop_fd_, and
 * Stop closes the queues before the tasks stop and the sockets close.
 */
#include "quarn/coordinator/gossip/net_transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>

#include "base/host_port.h"

namespace quarn::gossip {
namespace {

using Clock = std::chrono::steady_clock;
// This is the receive buffer size. With MSG_TRUNC, a datagram longer than this is reported at its
// full length and dropped as oversize.
constexpr size_t kMaxDatagram = 65536;
// Only this many accepted connections are read at once, and only this many outgoing streams are
// written at once. The rest wait in the queues.
constexpr int kReaders = 2;
constexpr int kSenders = 2;

// The empty host and the IPv4 and IPv6 wildcards all mean "any interface". For these,
// AdvertiseHost looks up a real address to advertise.
bool Unspecified(const std::string& host) {
  return host.empty() || host == "0.0.0.0" || host == "::";
}

// The storage holds either an IPv4 or an IPv6 address. The family decides which port field SetPort
// writes.
struct SockAddr {
  sockaddr_storage addr{};
  socklen_t len = 0;
  int family = 0;
};

// An address as written in the gossip ("host:port"); an empty host dials this machine.
kav::Result<SockAddr> Resolve(const std::string& address, int family, int socktype, bool passive) {
  std::string host;
  std::string port;
  if (passive) {
    host = address;
  } else {
    KAV_ASSIGN_OR_RETURN(kav::HostPort hp, kav::SplitHostPort(address));
    host = hp.host.empty() ? "127.0.0.1" : hp.host;
    port = hp.port;
  }
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = socktype;
  hints.ai_flags = passive ? AI_PASSIVE : 0;
  addrinfo* res = nullptr;
  const int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), passive ? "0" : port.c_str(),
                             &hints, &res);
  if (rc != 0) return kav::Fail("resolve " + address + ": " + gai_strerror(rc));
  SockAddr out;
  // Only the first getaddrinfo result is used, even when a name resolves to several addresses.
  std::memcpy(&out.addr, res->ai_addr, res->ai_addrlen);
  out.len = res->ai_addrlen;
  out.family = res->ai_family;
  freeaddrinfo(res);
  return out;
}

void SetPort(SockAddr& a, int port) {
  if (a.family == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(&a.addr)->sin6_port = htons(static_cast<uint16_t>(port));
  } else {
    reinterpret_cast<sockaddr_in*>(&a.addr)->sin_port = htons(static_cast<uint16_t>(port));
  }
}

// Waits until `fd` is ready for `events`; false once `stop_fd` is readable (the transport stops),
// on the deadline (none: Clock::time_point::max()) or on a poll error.
bool WaitReady(int fd, short events, Clock::time_point deadline, int stop_fd) {
  // The remaining time is recomputed on each pass, so retries after EINTR do not stretch the
  // deadline. Rounding up matters: 2.3 ms left becomes a 3 ms poll rather than 2 ms, which avoids
  // waking just before the deadline and spinning. The value is clamped to fit poll's int timeout.
  for (;;) {
    int timeout_ms = -1;
    if (deadline != Clock::time_point::max()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left <= std::chrono::milliseconds::zero()) return false;
      timeout_ms = static_cast<int>(std::min<int64_t>(left.count(), std::numeric_limits<int>::max()));
    }
    pollfd p[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
    const int rc = poll(p, 2, timeout_ms);
    if (rc < 0 && errno != EINTR) return false;
    if (rc <= 0) continue;  // interrupted, or the deadline: checked above
    // The stop check comes first, so a stopped transport returns false even when fd is ready.
    // POLLERR or POLLHUP on fd counts as ready, and the following read or send reports the error.
    if (p[1].revents != 0) return false;
    return p[0].revents != 0;
  }
}

// Reads exactly `n` bytes before the deadline.
bool ReadFull(int fd, char* buf, size_t n, Clock::time_point deadline, int stop_fd) {
  size_t got = 0;
  while (got < n) {
    if (!WaitReady(fd, POLLIN, deadline, stop_fd)) return false;
    const ssize_t r = read(fd, buf + got, n - got);
    // Zero means the peer closed before all n bytes arrived. Callers count that as truncated.
    if (r == 0) return false;
    if (r < 0) {
      // The socket is non-blocking, so a readiness report that turns out false yields EAGAIN and
      // the loop waits again.
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    got += static_cast<size_t>(r);
  }
  return true;
}

bool WriteFull(int fd, std::string_view data, Clock::time_point deadline, int stop_fd) {
  while (!data.empty()) {
    if (!WaitReady(fd, POLLOUT, deadline, stop_fd)) return false;
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of SIGPIPE.
    const ssize_t w = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(w));
  }
  return true;
}

}  // namespace

std::string AdvertiseHost(const std::string& bind_host) {
  if (!Unspecified(bind_host)) return bind_host;
  std::string found = "127.0.0.1";
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return found;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    if ((i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_LOOPBACK) != 0) continue;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
    found = text;
    break;
  }
  freeifaddrs(list);
  return found;
}

NetTransport::NetTransport(Options options) : options_(std::move(options)) {}

NetTransport::~NetTransport() { Stop(); }

kav::Result<void> NetTransport::Bind() {
  // An empty bind host binds IPv4. family_ then also decides how SendPacket and WriteStream
  // resolve peers.
  const std::string host = options_.bind_host.empty() ? "0.0.0.0" : options_.bind_host;
  KAV_ASSIGN_OR_RETURN(SockAddr bind_addr, Resolve(host, AF_UNSPEC, SOCK_STREAM, true));
  family_ = bind_addr.family;
  // With port 0 the TCP listener picks the port and UDP takes the same; another process may hold
  // that UDP port already, so try a few times.
  for (int attempt = 0; attempt < 10; ++attempt) {
    kav::UniqueFd tcp(socket(family_, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!tcp) return kav::Fail(kav::Error::FromErrno(errno, "gossip TCP socket"));
    const int one = 1;
    // SO_REUSEADDR lets a restarted node bind its port again while old connections linger in
    // TIME_WAIT.
    setsockopt(tcp.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    SetPort(bind_addr, options_.bind_port);
    if (bind(tcp.Get(), reinterpret_cast<sockaddr*>(&bind_addr.addr), bind_addr.len) != 0) {
      return kav::Fail(kav::Error::FromErrno(errno, "bind gossip TCP " + kav::JoinHostPort(host, std::to_string(options_.bind_port))));
    }
    if (listen(tcp.Get(), 128) != 0) return kav::Fail(kav::Error::FromErrno(errno, "listen gossip TCP"));
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    getsockname(tcp.Get(), reinterpret_cast<sockaddr*>(&bound), &len);
    // The port is read back from the socket, because with bind_port 0 the kernel chose it.
    const int port = ntohs(family_ == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                               : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    kav::UniqueFd udp(socket(family_, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!udp) return kav::Fail(kav::Error::FromErrno(errno, "gossip UDP socket"));
    SetPort(bind_addr, port);
    if (bind(udp.Get(), reinterpret_cast<sockaddr*>(&bind_addr.addr), bind_addr.len) != 0) {
      const int err = errno;
      // A retry happens only for a kernel-chosen port. Leaving the iteration closes tcp and
      // releases that port. A fixed port in use fails at once; ten collisions fail too.
      if (options_.bind_port == 0 && err == EADDRINUSE) continue;
      return kav::Fail(kav::Error::FromErrno(err, "bind gossip UDP " + kav::JoinHostPort(host, std::to_string(port))));
    }
    // The sockets become members only once both are bound, so a failed Bind leaves none open.
    tcp_ = std::move(tcp);
    udp_ = std::move(udp);
    port_ = port;
    return {};
  }
  return kav::Fail("bind gossip transport: no port free for both TCP and UDP");
}

kav::Result<std::string> NetTransport::Start(Inbound& inbound) {
  KAV_RETURN_IF_ERROR(Bind());
  // Stays readable once written: every socket wait of every task sees the stop.
  stop_fd_ = kav::UniqueFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stop_fd_) return kav::Fail(kav::Error::FromErrno(errno, "gossip transport eventfd"));
  // When the tasks' context ends, the eventfd is written, which wakes every blocked WaitReady.
  stop_wake_ = tasks_.Ctx()->OnDone([fd = stop_fd_.Get()] {
    const uint64_t one = 1;
    (void)write(fd, &one, sizeof one);
  });
  // inbound_ is set before the tasks are spawned, because every task reports through it.
  inbound_ = &inbound;
  tasks_.Spawn([this](const kav::Context& ctx) { ReadPackets(ctx); });
  tasks_.Spawn([this](const kav::Context& ctx) { AcceptStreams(ctx); });
  for (int i = 0; i < kReaders; ++i) {
    tasks_.Spawn([this](const kav::Context& ctx) { ReadStreams(ctx); });
  }
  for (int i = 0; i < kSenders; ++i) {
    tasks_.Spawn([this](const kav::Context& ctx) { WriteStreams(ctx); });
  }
  return kav::JoinHostPort(AdvertiseHost(options_.bind_host), std::to_string(port_));
}

void NetTransport::Stop() {
  // Closing the queues first ends the Receive loops of readers and writers. The sockets are closed
  // last, under the exclusive lock, so a SendPacket that holds the shared lock finishes its sendto
  // first.
  accepted_.Close();
  outgoing_.Close();
  tasks_.Stop();
  std::unique_lock lock(udp_mu_);
  (void)udp_.Close();
  (void)tcp_.Close();
}

void NetTransport::SendPacket(const std::string& addr, std::string frame) {
  // Resolving happens before taking the lock, so a slow lookup never holds up Stop. An address
  // that fails to resolve is dropped silently, like a lost datagram.
  auto to = Resolve(addr, family_, SOCK_DGRAM, false);
  if (!to) return;
  std::shared_lock lock(udp_mu_);
  if (!udp_) return;
  // Non-blocking: a full socket buffer drops the datagram, as the network might.
  (void)sendto(udp_.Get(), frame.data(), frame.size(), MSG_NOSIGNAL,
               reinterpret_cast<sockaddr*>(&to->addr), to->len);
}

void NetTransport::SendStream(const std::string& addr, std::string frame) {
  // When the queue is full or closed, the caller is not blocked: the address is reported
  // undelivered at once.
  if (!outgoing_.TrySend(PendingStream{addr, std::move(frame)})) inbound_->OnUndelivered(addr);
}

void NetTransport::ReadPackets(const kav::Context& ctx) {
  std::string buf(kMaxDatagram, '\0');
  while (!ctx.Done()) {
    if (!WaitReady(udp_.Get(), POLLIN, Clock::time_point::max(), stop_fd_.Get())) continue;
    // MSG_TRUNC makes n the datagram's real length. A value above buf.size() therefore means it
    // was cut and is counted as oversize.
    const ssize_t n = recv(udp_.Get(), buf.data(), buf.size(), MSG_TRUNC);
    if (n < 0) continue;  // EAGAIN, EINTR, or an ICMP error of an earlier send
    if (static_cast<size_t>(n) > buf.size() || static_cast<size_t>(n) > options_.max_frame) {
      inbound_->OnDropped(DropReason::kOversize);
      continue;
    }
    inbound_->OnFrame(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
}

void NetTransport::AcceptStreams(const kav::Context& ctx) {
  while (!ctx.Done()) {
    if (!WaitReady(tcp_.Get(), POLLIN, Clock::time_point::max(), stop_fd_.Get())) continue;
    kav::UniqueFd conn(accept4(tcp_.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!conn) {
      const int err = errno;
      // Any other error ends the acceptor after reporting it, and no further connections are
      // accepted.
      if (err == EAGAIN || err == EINTR || err == ECONNABORTED || err == EMFILE || err == ENFILE ||
          err == ENOBUFS || err == ENOMEM || err == EPROTO || err == EPERM) {
        continue;  // transient: the listener still works
      }
      inbound_->OnFailure(kav::Error::FromErrno(err, "accept gossip connection"));
      return;
    }
    (void)accepted_.TrySend(std::move(conn));  // when all readers are busy, the peer retries later
  }
}

void NetTransport::ReadStreams(const kav::Context& ctx) {
  // Nothing received: the context ended or Stop closed the queue.
  while (std::optional<kav::UniqueFd> conn = accepted_.Receive(ctx)) {
    // A connection taken just as the context ends is closed without being read.
    if (ctx.Done()) return;
    ReadStream(*conn);
  }
}

void NetTransport::ReadStream(const kav::UniqueFd& fd) {
  // One deadline covers both the length and the body, so a peer sending a trickle of bytes holds a
  // reader for at most stream_timeout.
  const auto deadline = Clock::now() + options_.stream_timeout;
  unsigned char len_bytes[4];
  if (!ReadFull(fd.Get(), reinterpret_cast<char*>(len_bytes), 4, deadline, stop_fd_.Get())) {
    inbound_->OnDropped(DropReason::kTruncated);
    return;
  }
  // The length is big-endian: bytes 00 00 00 64 mean 100.
  const size_t len = (size_t{len_bytes[0]} << 24) | (size_t{len_bytes[1]} << 16) |
                     (size_t{len_bytes[2]} << 8) | size_t{len_bytes[3]};
  // The check comes before allocating, so an announced ff ff ff ff (4 GiB) never allocates.
  if (len > options_.max_frame) {
    inbound_->OnDropped(DropReason::kOversize);
    return;
  }
  // Exactly len bytes are read. Anything after them is ignored, and the caller's handle closes the
  // connection.
  std::string frame(len, '\0');
  if (!ReadFull(fd.Get(), frame.data(), len, deadline, stop_fd_.Get())) {
    inbound_->OnDropped(DropReason::kTruncated);
    return;
  }
  inbound_->OnFrame(frame);
}

void NetTransport::WriteStreams(const kav::Context& ctx) {
  while (std::optional<PendingStream> s = outgoing_.Receive(ctx)) {
    if (ctx.Done()) return;
    // The error is discarded, and only the address is reported. A resolve, connect or write
    // failure all end up the same way.
    if (!WriteStream(*s)) inbound_->OnUndelivered(s->addr);
  }
}

kav::Result<void> NetTransport::WriteStream(const PendingStream& s) {
  KAV_ASSIGN_OR_RETURN(SockAddr to, Resolve(s.addr, family_, SOCK_STREAM, false));
  kav::UniqueFd fd(socket(to.family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return kav::Fail(kav::Error::FromErrno(errno, "gossip stream socket"));
  const auto deadline = Clock::now() + options_.stream_timeout;
  // A non-blocking connect returns EINPROGRESS. Writability then signals completion, and SO_ERROR
  // holds its outcome.
  if (connect(fd.Get(), reinterpret_cast<sockaddr*>(&to.addr), to.len) != 0) {
    if (errno != EINPROGRESS) return kav::Fail(kav::Error::FromErrno(errno, "connect " + s.addr));
    if (!WaitReady(fd.Get(), POLLOUT, deadline, stop_fd_.Get())) return kav::Fail("connect " + s.addr + ": timed out");
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return kav::Fail(kav::Error::FromErrno(err, "connect " + s.addr));
  }
  // The prefix uses the same big-endian layout that ReadStream decodes.
  const uint32_t n = static_cast<uint32_t>(s.frame.size());
  const char prefix[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                          static_cast<char>(n >> 8), static_cast<char>(n)};
  // The connect deadline also bounds both writes. After sending, nothing waits for a reply, and fd
  // closes on return.
  if (!WriteFull(fd.Get(), std::string_view(prefix, 4), deadline, stop_fd_.Get()) ||
      !WriteFull(fd.Get(), s.frame, deadline, stop_fd_.Get())) {
    return kav::Fail("write to " + s.addr + " failed or timed out");
  }
  return {};
}

}  // namespace quarn::gossip
