/*
 * Serves HTTP/1.1 on a loopback port for client tests. The constructor binds the port and starts
 * an accept thread. Each accepted connection gets a thread that parses requests with ReadRequest,
 * records each one in requests_ and hands it to the handler inside an Exchange, whose reset_ and
 * close_ flags decide whether the connection goes on. mu_ guards open_fds_, requests_ and
 * connection_threads_, which the accept thread, the connection threads and Stop all touch.
 */
#include "support/raw_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>

namespace kav::testing {
namespace {

// Compares ASCII text ignoring case; the unsigned char casts keep tolower defined for bytes above
// 127.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Strips spaces and tabs at the front, and spaces, tabs and a carriage return at the back, e.g. "
// chunked\t" becomes "chunked".
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Buffered reads from one connection.
class ConnReader {
 public:
  explicit ConnReader(int fd) : fd_(fd) {}

  // Returns the next line without its newline or a carriage return before it. Bytes after the
  // newline stay in buf_ for the next Line or Exactly, because a body often arrives in the same
  // read as the headers. A last line cut off without a newline yields nullopt.
  std::optional<std::string> Line() {
    for (;;) {
      if (size_t nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      if (!Fill()) return std::nullopt;
    }
  }

  // Returns exactly n bytes, reading more as needed; nullopt when the peer closes first.
  std::optional<std::string> Exactly(size_t n) {
    while (buf_.size() < n) {
      if (!Fill()) return std::nullopt;
    }
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
  }

 private:
  // Appends one read of at most 64 KiB; false at end of stream or on an error other than EINTR.
  bool Fill() {
    char chunk[64 * 1024];
    for (;;) {
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buf_.append(chunk, static_cast<size_t>(n));
      return true;
    }
  }

  int fd_;
  std::string buf_;
};

// Parses one request: the request line split at its first two spaces ("GET /a?b HTTP/1.1" gives
// GET and /a?b), then header lines up to an empty one, then a body. Any malformed or cut-off part
// yields nullopt, which ends the connection.
std::optional<RawRequest> ReadRequest(ConnReader& in, int fd) {
  RawRequest req;
  std::optional<std::string> line = in.Line();
  if (!line) return std::nullopt;
  const size_t sp1 = line->find(' ');
  const size_t sp2 = line->find(' ', sp1 == std::string::npos ? 0 : sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) return std::nullopt;
  req.method = line->substr(0, sp1);
  req.target = line->substr(sp1 + 1, sp2 - sp1 - 1);
  for (;;) {
    line = in.Line();
    if (!line) return std::nullopt;
    if (line->empty()) break;
    const size_t colon = line->find(':');
    if (colon == std::string::npos) return std::nullopt;
    req.headers.emplace_back(line->substr(0, colon), std::string(Trim(std::string_view(*line).substr(colon + 1))));
  }
  // A client that sent Expect: 100-continue waits for this interim answer before it sends the
  // body, so the answer must go out before the body is read.
  if (EqualFold(req.Header("Expect"), "100-continue")) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    if (::send(fd, kContinue.data(), kContinue.size(), MSG_NOSIGNAL) < 0) return std::nullopt;
  }
  // This is checked first, so chunked framing wins when Content-Length is sent as well.
  if (EqualFold(req.Header("Transfer-Encoding"), "chunked")) {
    req.chunked = true;
    for (;;) {
      line = in.Line();
      if (!line) return std::nullopt;
      // The size is hex, and strtoul stops at the first character that is not hex, so "1a;x=y"
      // reads 26 bytes.
      const size_t size = std::strtoul(line->c_str(), nullptr, 16);
      if (size == 0) {
        while ((line = in.Line()) && !line->empty()) {
        }  // trailers
        if (!line) return std::nullopt;
        break;
      }
      std::optional<std::string> data = in.Exactly(size);
      // The extra Line consumes the line break that ends each chunk's data.
      if (!data || !in.Line()) return std::nullopt;
      req.body += *data;
    }
  } else if (req.HasHeader("Content-Length")) {
    // The length is decimal, e.g. "5" reads five bytes; with neither header the body stays empty.
    std::optional<std::string> data = in.Exactly(std::strtoull(req.Header("Content-Length").c_str(), nullptr, 10));
    if (!data) return std::nullopt;
    req.body = std::move(*data);
  }
  return req;
}

}  // namespace

std::string RawRequest::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (EqualFold(n, name)) return v;
  }
  return "";
}

bool RawRequest::HasHeader(std::string_view name) const {
  for (const auto& h : headers) {
    if (EqualFold(h.first, name)) return true;
  }
  return false;
}

bool RawHttpServer::Exchange::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool RawHttpServer::Exchange::Respond(int status, std::string_view body,
                                      const std::vector<std::pair<std::string, std::string>>& headers) {
  // Every status code gets the same reason phrase.
  std::string head = "HTTP/1.1 " + std::to_string(status) + " Status\r\n";
  for (const auto& [n, v] : headers) head += n + ": " + v + "\r\n";
  head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  // For HEAD only the head goes out, but Content-Length still gives the body's size.
  return Write(head) && (request_.method == "HEAD" || Write(body));
}

void RawHttpServer::Exchange::WaitUntilStopped() const { server_.stopped_.Wait(); }

// Port 0 lets the kernel pick a free port, and getsockname reads it back. The accept thread starts
// only once port_ is set.
RawHttpServer::RawHttpServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("RawHttpServer: cannot listen on 127.0.0.1");
    std::abort();
  }
  port_ = ntohs(addr.sin_port);
  accept_thread_ = std::jthread([this] { AcceptLoop(); });
}

RawHttpServer::~RawHttpServer() { Stop(); }

std::string RawHttpServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<RawRequest> RawHttpServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

// A second call returns at once. The accept thread is joined before listen_fd_ is closed, so
// accept4 never runs on a closed descriptor. Connection threads are joined outside mu_ because
// each Serve takes mu_ on its way out.
void RawHttpServer::Stop() {
  if (stopped_.IsSet()) {
    return;
  }
  stopped_.Set();
  ::shutdown(listen_fd_, SHUT_RDWR);  // wakes accept()
  if (accept_thread_.joinable()) accept_thread_.join();
  ::close(listen_fd_);
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(mu_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);  // wakes blocked reads
    threads.swap(connection_threads_);
  }
  for (auto& t : threads) t.join();
}

void RawHttpServer::AcceptLoop() {
  for (;;) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::lock_guard lock(mu_);
    // A connection accepted after Stop set stopped_ is closed here rather than served.
    if (stopped_.IsSet()) {
      ::close(fd);
      return;
    }
    // Answers go out in several writes; without this, Nagle's algorithm and the client's delayed
    // acknowledgement hold each answer back for tens of milliseconds.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    open_fds_.insert(fd);
    // Numbers run from 1 in order of acceptance; accepted_ is atomic, so connections_accepted()
    // reads it without mu_.
    const int connection = ++accepted_;
    connection_threads_.emplace_back([this, fd, connection] { Serve(fd, connection); });
  }
}

// Serves one connection until the peer closes, a request is malformed, the handler asks for a
// reset or a close, or the server stops. Each request is recorded before the handler runs, so
// requests() shows it while a handler stalls.
void RawHttpServer::Serve(int fd, int connection) {
  ConnReader in(fd);
  bool reset = false;
  while (!stopped_.IsSet()) {
    std::optional<RawRequest> req = ReadRequest(in, fd);
    if (!req) break;
    req->connection = connection;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(*req);
    }
    Exchange exchange(*this, fd, std::move(*req));
    handler_(exchange);
    if (exchange.reset_) {
      reset = true;
      break;
    }
    if (exchange.close_) break;
  }
  if (reset) {
    // A zero linger time makes close() send a reset instead of an orderly end.
    linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  }
  // The fd leaves open_fds_ and is closed under the same lock, so Stop never shuts down a
  // descriptor number that is already closed and perhaps reused.
  std::lock_guard lock(mu_);
  open_fds_.erase(fd);
  ::close(fd);
}

// Binds port 0 on loopback, reads back the port, then closes the socket without ever listening on
// it.
std::string RefusingUrl() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("RefusingUrl: cannot bind on 127.0.0.1");
    std::abort();
  }
  ::close(fd);  // bound but never listening: nothing accepts on the port from now on
  return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

}  // namespace kav::testing
