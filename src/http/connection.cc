// One connection's life. Deadlines follow a Go server: the first request must arrive within the
// read time-out of the connection's start (the TLS handshake included); later ones within the idle
// time-out of the previous response; once a request's first byte is in, its head and body must
// arrive within the read time-out, and its response must be out within the write time-out of its
// head. The read deadline is lifted as soon as the body is complete, so a long response is bounded
// by the write deadline alone.
#include "http/connection.h"

#include <sys/socket.h>

#include <chrono>
#include <exception>
#include <optional>

#include <fmt/format.h>

#include "base/log.h"
#include "http/request_reader.h"
#include "http/server_response_writer.h"
#include "http/target.h"
#include "http/tls_transport.h"
#include "http/wire_format.h"

namespace kav::http {

namespace {

using Clock = Watchdog::Clock;

// How long a closing connection waits for the client to stop sending a body we did not read, so
// that our response is not destroyed by a reset.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
// How long the server waits for an unread request body to arrive before it answers anyway and
// closes the connection: the client may be waiting for the reply before it sends more.
constexpr auto kDrainTime = std::chrono::seconds(1);

// The request body as the handler sees it: answers 100-continue on the first read and lifts the
// read deadline once the body is complete.
class ConnectionBodyReader final : public BodyReader {
 public:
  ConnectionBodyReader(RequestReader& reader, ServerResponseWriter& writer, Watchdog::Handle& watch,
                       const Context& ctx, bool expect_continue)
      : reader_(reader), writer_(writer), watch_(watch), ctx_(ctx), expect_continue_(expect_continue) {}

  Result<size_t> Read(std::span<char> buffer) override {
    if (auto err = ctx_.Err()) return Fail(Wrap(*err, "read request body"));
    if (expect_continue_ && !reader_.BodyDone()) {
      expect_continue_ = false;
      auto sent = writer_.WriteContinue();
      if (!sent) return Fail(sent.error());
      continue_sent_ = *sent;
    }
    auto n = reader_.ReadBody(buffer);
    if (!n) {
      failed_ = true;
      return n;
    }
    if (reader_.BodyDone()) watch_.SetReadDeadline(std::nullopt);
    return n;
  }

  // Decides, as the response head goes out, what becomes of a body the handler has not read to
  // its end; true when the connection must close after the response.
  bool SettleUnreadBody(uint64_t max_drain) {
    if (reader_.BodyDone()) return false;
    if (failed_) return true;
    // The client waits for 100 Continue, or sends the body after a timer: the next bytes on the
    // wire may be either the body or a new request.
    if (expect_continue_ && !continue_sent_) return true;
    auto drained = reader_.DiscardBody(max_drain, Clock::now() + kDrainTime);
    if (!drained || !*drained) return true;
    watch_.SetReadDeadline(std::nullopt);
    return false;
  }

 private:
  RequestReader& reader_;
  ServerResponseWriter& writer_;
  Watchdog::Handle& watch_;
  const Context& ctx_;
  bool expect_continue_;
  bool continue_sent_ = false;
  bool failed_ = false;
};

// A reply to a request that cannot be served, after which the connection closes.
void ReplyPlain(Transport& transport, int status, std::string_view detail) {
  std::string text = fmt::format("{} {}", status, StatusText(status));
  std::string body = detail.empty() ? text : text + ": " + std::string(detail);
  std::string reply = fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{}", text, body);
  (void)transport.WriteAll(std::span<const char>(reply));
}

// Fills the request from its head (whose fields it takes); on failure the reply text ("missing
// required Host header").
Result<void> BuildRequest(RequestHead& head, Request& req) {
  req.method = head.method;
  auto target = ParseTarget(head.target);
  if (!target) return Fail(target.error());
  req.raw_path = std::move(target->raw_path);
  req.path = std::move(target->path);
  req.raw_query = std::move(target->raw_query);
  req.headers = std::move(head.headers);
  std::vector<std::string_view> hosts = req.headers.Values("Host");
  if (hosts.size() > 1) return Fail("too many Host headers");
  if (head.version >= 11 && hosts.empty()) return Fail("missing required Host header");
  if (!hosts.empty() && !ValidHostHeader(hosts.front())) return Fail("malformed Host header");
  req.host = !target->host.empty() ? target->host : hosts.empty() ? std::string() : std::string(hosts.front());
  req.content_length = head.chunked ? -1 : static_cast<int64_t>(head.content_length.value_or(0));
  return {};
}

bool ExpectsContinue(const RequestHead& head) {
  return head.version >= 11 && EqualFold(head.headers.Get("Expect"), "100-continue");
}

class Connection {
 public:
  Connection(std::unique_ptr<Transport> transport, std::unique_ptr<Watchdog::Handle> watch,
             std::string remote_addr, const ServerOptions& options, const Handler& handler,
             const ContextPtr& base)
      : transport_(std::move(transport)),
        watch_owner_(std::move(watch)),
        watch_(*watch_owner_),
        remote_addr_(std::move(remote_addr)),
        options_(options),
        handler_(handler),
        base_(base),
        reader_(*transport_, options.max_header_bytes) {}

  void Serve() {
    watch_.SetReadDeadline(Clock::now() + options_.read_timeout);
    watch_.SetWriteDeadline(Clock::now() + options_.write_timeout);
    if (auto shaken = transport_->Handshake(); !shaken) {
      log::Debug("http: TLS handshake error", {{"remote", remote_addr_}, {"error", shaken.error()}});
      return;
    }
    watch_.SetWriteDeadline(std::nullopt);
    bool first = true;
    while (true) {
      if (!first) watch_.SetReadDeadline(Clock::now() + options_.idle_timeout);
      first = false;
      if (!watch_.SetIdle(true)) break;  // the server is stopping
      auto arrived = reader_.WaitForRequest();
      watch_.SetIdle(false);
      if (!arrived || !*arrived) break;
      if (!ServeOneRequest()) break;
    }
    Close();
  }

 private:
  // False when the connection must end after this request.
  bool ServeOneRequest() {
    watch_.SetReadDeadline(Clock::now() + options_.read_timeout);
    auto head = reader_.ReadHead();
    if (!head) {
      if (const BadRequest* bad = As<BadRequest>(head.error())) {
        log::Debug("http: bad request", {{"remote", remote_addr_}, {"error", head.error()}});
        watch_.SetWriteDeadline(Clock::now() + options_.write_timeout);
        ReplyPlain(*transport_, bad->status,
                        bad->status == 501 || bad->status == 505 ? head.error().Message() : "");
        unread_body_ = true;  // whatever follows on the wire was not read
      }
      return false;
    }
    watch_.SetWriteDeadline(Clock::now() + options_.write_timeout);

    const bool expect_continue = ExpectsContinue(*head);
    if (head->headers.Has("Expect") && !EqualFold(head->headers.Get("Expect"), "100-continue")) {
      ReplyPlain(*transport_, 417, "");  // an expectation we cannot meet
      unread_body_ = !reader_.BodyDone();
      return false;
    }
    Request req;
    if (auto built = BuildRequest(*head, req); !built) {
      ReplyPlain(*transport_, 400, built.error().Message());
      unread_body_ = true;
      return false;
    }
    req.remote_addr = remote_addr_;
    req.tls = transport_->IsTls();
    // Kept here as well: the handler may replace req.ctx, and this one must still end with it.
    const ContextPtr ctx = WithCancel(base_);
    req.ctx = ctx;
    if (reader_.BodyDone()) watch_.SetReadDeadline(std::nullopt);

    ConnectionBodyReader* body_ptr = nullptr;
    ServerResponseWriter writer(*transport_, head->method, head->version, !head->keep_alive,
                                [&] {
                                  return watch_.Stopping() ||
                                         body_ptr->SettleUnreadBody(options_.max_drain_bytes);
                                });
    ConnectionBodyReader body(reader_, writer, watch_, *ctx, expect_continue);
    body_ptr = &body;
    req.body = &body;

    watch_.SetRequest(ctx);
    bool handler_failed = false;
    try {
      handler_(writer, req);
    } catch (const std::exception& e) {
      log::Error("http: handler failed", {{"path", req.path}, {"error", e.what()}});
      handler_failed = true;
    } catch (...) {
      log::Error("http: handler failed", {{"path", req.path}, {"error", "unknown exception"}});
      handler_failed = true;
    }
    ctx->Cancel();
    watch_.SetRequest(nullptr);
    if (handler_failed) {
      // Whatever was sent may be incomplete: only closing the connection says so.
      unread_body_ = !reader_.BodyDone();
      return false;
    }
    auto finished = writer.Finish();
    watch_.SetWriteDeadline(std::nullopt);
    unread_body_ = !reader_.BodyDone();
    return finished.has_value() && !writer.CloseAfterReply() && !unread_body_ && !watch_.Closed();
  }

  void Close() {
    if (!unread_body_ || watch_.Closed()) return;  // the destructor closes the socket
    // The client may still be sending a body we did not read: closing now would answer it with a
    // reset that can destroy our response in its receive buffer. Say we are done, then read and
    // drop what still comes for a short while.
    // The deadlines come first: TLS writes its close_notify here, which must not wait forever on
    // a client that reads nothing.
    watch_.SetReadDeadline(Clock::now() + kLingerTime);
    watch_.SetWriteDeadline(Clock::now() + kLingerTime);
    transport_->ShutdownGracefully();
    char sink[16 * 1024];
    while (::recv(transport_->Fd(), sink, sizeof sink, 0) > 0) {
    }
  }

  // The watch is declared after the transport so that it ends first: a socket must leave the
  // watchdog before it closes.
  std::unique_ptr<Transport> transport_;
  std::unique_ptr<Watchdog::Handle> watch_owner_;
  Watchdog::Handle& watch_;
  const std::string remote_addr_;
  const ServerOptions& options_;
  const Handler& handler_;
  const ContextPtr& base_;
  RequestReader reader_;
  bool unread_body_ = false;
};

}  // namespace

void ServeConnection(Accepted accepted, const ServerOptions& options, const Handler& handler,
                     const ContextPtr& base, Watchdog& watchdog) {
  std::unique_ptr<Transport> transport =
      options.tls ? NewTlsTransport(accepted.fd, options.tls) : NewPlainTransport(accepted.fd);
  auto watch = watchdog.Add(transport->Fd());
  if (!watch) {
    log::Error("http: cannot watch connection", {{"error", watch.error()}});
    return;
  }
  Connection conn(std::move(transport), std::move(*watch), std::move(accepted.remote_addr), options,
                  handler, base);
  conn.Serve();
}

}  // namespace kav::http
