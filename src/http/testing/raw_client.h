// Test helpers: a raw HTTP/1.1 client over a TCP socket that shows exactly what is on the wire,
// and a server runner that serves a handler on 127.0.0.1 and a free port.
// For tests only (header-only, so it never enters the library). Every blocking call is bounded by a
// receive time-out and fails clearly instead of hanging.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/context.h"
#include "http/headers.h"
#include "http/server.h"

namespace kav::http::testing {

struct RawResponse {
  int status = 0;
  std::string status_line;
  Headers headers;
  std::string raw_head;  // status line and fields as received, for checks of spelling
  std::string body;
};

class RawClient {
 public:
  explicit RawClient(int port, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("connect failed");
    }
    SetTimeout(timeout);
  }
  ~RawClient() { Close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  void SetTimeout(std::chrono::milliseconds timeout) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }

  // False when the server closed or reset the connection.
  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads one response; `head_request` for a reply to HEAD (no body follows). Throws on a
  // time-out or a malformed reply; a connection closed before any byte gives status 0.
  RawResponse ReadResponse(bool head_request = false) {
    RawResponse r;
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) {
        if (buf_.empty()) return r;
        throw std::runtime_error("connection ended inside a response head: " + buf_);
      }
    }
    r.raw_head = buf_.substr(0, end + 2);
    buf_.erase(0, end + 4);
    size_t line_end = r.raw_head.find("\r\n");
    r.status_line = r.raw_head.substr(0, line_end);
    r.status = std::stoi(r.status_line.substr(9, 3));
    size_t pos = line_end + 2;
    while (pos < r.raw_head.size()) {
      size_t eol = r.raw_head.find("\r\n", pos);
      std::string line = r.raw_head.substr(pos, eol - pos);
      size_t colon = line.find(':');
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      r.headers.Add(line.substr(0, colon), value);
      pos = eol + 2;
    }
    if (r.status == 100) return r;
    if (head_request || r.status == 204 || r.status == 304) return r;
    if (r.headers.Has("Content-Length")) {
      size_t length = std::stoul(std::string(r.headers.Get("Content-Length")));
      while (buf_.size() < length) {
        if (!Fill()) throw std::runtime_error("connection ended inside a body");
      }
      r.body = buf_.substr(0, length);
      buf_.erase(0, length);
    } else if (r.headers.Get("Transfer-Encoding") == "chunked") {
      for (;;) {
        size_t eol;
        while ((eol = buf_.find("\r\n")) == std::string::npos) {
          if (!Fill()) throw std::runtime_error("connection ended inside a chunk size");
        }
        size_t size = std::stoul(buf_.substr(0, eol), nullptr, 16);
        while (buf_.size() < eol + 2 + size + 2) {
          if (!Fill()) throw std::runtime_error("connection ended inside a chunk");
        }
        r.body += buf_.substr(eol + 2, size);
        buf_.erase(0, eol + 2 + size + 2);
        if (size == 0) break;
      }
    } else {
      while (Fill()) {
      }
      r.body = std::move(buf_);
      buf_.clear();
    }
    return r;
  }

  // True when the server closed the connection (EOF or reset) within the receive time-out, with
  // no further bytes.
  bool WaitClosed() {
    char c;
    ssize_t n = ::recv(fd_, &c, 1, 0);
    if (n == 0) return true;
    if (n < 0 && errno == ECONNRESET) return true;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) throw std::runtime_error("still open");
    return false;
  }

  // Reads whatever arrives until the connection closes; the count of bytes.
  size_t DrainUntilClosed() {
    size_t total = buf_.size();
    buf_.clear();
    char chunk[64 * 1024];
    for (;;) {
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return total;
      total += static_cast<size_t>(n);
    }
  }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Closes with a reset instead of an orderly close.
  void Reset() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    Close();
  }
  int fd() const { return fd_; }

 private:
  bool Fill() {
    char chunk[16 * 1024];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      throw std::runtime_error("timed out waiting for the server");
    }
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string buf_;
};

// Serves `handler` on 127.0.0.1 and a free port until destroyed (Close, then join).
class RunningServer {
 public:
  explicit RunningServer(Handler handler, ServerOptions options = {})
      : server_(std::move(handler), std::move(options)) {
    auto listening = server_.Listen("127.0.0.1", 0);
    if (!listening) throw std::runtime_error(listening.error().What());
    thread_ = std::thread([this] { serve_result_ = server_.Serve(); });
  }
  ~RunningServer() {
    (void)server_.Close();
    if (thread_.joinable()) thread_.join();
  }
  Server& server() { return server_; }
  int port() const { return server_.Port(); }
  // Waits for Serve to return (after a stop) and gives its result.
  Result<void> JoinServe() {
    if (thread_.joinable()) thread_.join();
    return serve_result_;
  }

 private:
  Server server_;
  std::thread thread_;
  Result<void> serve_result_;
};

}  // namespace kav::http::testing
