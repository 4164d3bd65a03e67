// One connection's life. Deadlines: the first request must arrive within the idle time-out (or the
// read time-out when shorter) of the connection's start, the TLS handshake included, so silent
// connections do not linger; later ones within the idle time-out of the previous response; once a
// request's first byte is in, its head and body must arrive within the read time-out, and its
// response must be out within the write time-out of its head. The read deadline is lifted as
// soon as the body is complete, so a long response is bounded by the write deadline alone. The
// watchdog enforces them by shutting the socket down, which wakes the loop or the worker alike.
#include "http/connection.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <optional>
#include <utility>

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
// read deadline once the body is complete. The reader and the response writer each need the other
// (the 100 Continue goes out through the writer; the writer settles an unread body as its head goes
// out): the reader is made first, and the writer is wired to it with WireWriter before the handler
// runs.
class ConnectionBodyReader final : public kav::Reader {
 public:
  ConnectionBodyReader(RequestReader& reader, Watchdog::Handle& watch, ContextPtr ctx, bool expect_continue,
                       uint64_t max_drain)
      : reader_(reader),
        watch_(watch),
        ctx_(std::move(ctx)),
        expect_continue_(expect_continue),
        max_drain_(max_drain) {}

  void WireWriter(ServerResponseWriter& writer) { writer_ = &writer; }

  Result<size_t> Read(std::span<char> buffer) override {
    if (auto err = ctx_->Err()) return Fail(Wrap(*err, "read request body"));
    if (expect_continue_ && !reader_.BodyDone()) {
      expect_continue_ = false;
      auto sent = writer_->WriteContinue();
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

  // Called as the response head goes out: true when the connection must close after the
  // response, because the server is stopping or a body the handler left unread cannot be
  // drained.
  bool MustCloseAfterReply() { return watch_.Stopping() || SettleUnreadBody(); }

 private:
  // Decides what becomes of a body the handler has not read to its end; true when the
  // connection must close after the response.
  bool SettleUnreadBody() {
    if (reader_.BodyDone()) return false;
    if (failed_) return true;
    // The client waits for 100 Continue, or sends the body after a timer: the next bytes on the
    // wire may be either the body or a new request.
    if (expect_continue_ && !continue_sent_) return true;
    auto drained = reader_.DiscardBody(max_drain_, Clock::now() + kDrainTime);
    if (!drained || !*drained) return true;
    watch_.SetReadDeadline(std::nullopt);
    return false;
  }

  RequestReader& reader_;
  ServerResponseWriter* writer_ = nullptr;  // set by WireWriter before the first Read
  Watchdog::Handle& watch_;
  const ContextPtr ctx_;
  bool expect_continue_;
  const uint64_t max_drain_;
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
  size_t hosts = 0;
  std::string_view host;
  for (const Headers::Field& field : req.headers) {
    if (!EqualFold(field.name, "Host")) continue;
    if (++hosts > 1) return Fail("too many Host headers");
    host = field.value;
  }
  if (head.version >= 11 && hosts == 0) return Fail("missing required Host header");
  if (hosts == 1 && !ValidHostHeader(host)) return Fail("malformed Host header");
  req.host = !target->host.empty() ? target->host : std::string(host);
  req.content_length = head.chunked ? -1 : static_cast<int64_t>(head.content_length.value_or(0));
  return {};
}

bool ExpectsContinue(const RequestHead& head) {
  return head.version >= 11 && EqualFold(head.headers.Get("Expect"), "100-continue");
}

}  // namespace

void Connection::Open(ServerCore& core, Accepted accepted) {
  std::unique_ptr<Transport> transport = core.options.tls ? NewTlsTransport(accepted.fd, core.options.tls)
                                                          : NewPlainTransport(accepted.fd);
  auto watch = core.watchdog.Add(transport->Fd());
  if (!watch) {
    log::Error("http: cannot watch connection", {{"error", watch.error()}});
    return;
  }
  const int fd = transport->Fd();
  auto connection = std::make_unique<Connection>(core, std::move(transport), std::move(*watch),
                                                 std::move(accepted.remote_addr));
  Connection* raw = connection.get();
  raw->slot_ = core.table.Add(std::move(connection), fd);
  raw->Start();
}

Connection::Connection(ServerCore& core, std::unique_ptr<Transport> transport,
                       std::unique_ptr<Watchdog::Handle> watch, std::string remote_addr)
    : core_(core),
      transport_(std::move(transport)),
      watch_(std::move(watch)),
      remote_addr_(std::move(remote_addr)),
      reader_(*transport_, core.options.max_header_bytes),
      trigger_(transport_->IsTls() ? EventLoops::Trigger::kOnce : EventLoops::Trigger::kEdge) {}

Connection::~Connection() {
  handed_off_.reset();  // no wake of its source re-arms the socket from here on
  core_.loops.Forget(this);
}

void Connection::Start() {
  const ServerOptions& options = core_.options;
  watch_->SetReadDeadline(Clock::now() + std::min(options.idle_timeout, options.read_timeout));
  if (transport_->IsTls()) {
    handshaking_ = true;
    watch_->SetWriteDeadline(Clock::now() + options.write_timeout);
    core_.table.SetWaiting(slot_, true);
    Arm(EPOLLIN);
    return;
  }
  if (!watch_->SetIdle(true)) return Destroy();  // the server is stopping
  core_.table.SetWaiting(slot_, true);
  // Bytes of the request may be there already: then a worker takes it at once. Reading here
  // could only hand the request on to a worker again, or run its handler on the accepting thread.
  Arm(EPOLLIN);
}

bool Connection::ArmOrEnd(uint32_t events) {
  // Outside a step of its own (the first arming), nothing of this object may be touched after a
  // successful Arm: a loop thread may own it.
  auto armed = core_.loops.Arm(transport_->Fd(), this, events, trigger_);
  if (!armed) {
    log::Error("http: cannot wait on connection", {{"remote", remote_addr_}, {"error", armed.error()}});
    Destroy();
    return false;
  }
  return true;
}

void Connection::OnReady(uint32_t events) {
  if (handshaking_) return ContinueHandshake();
  if (handed_off_) return ContinueHandedOff(events);
  if (parked_) return ContinueParked();
  ContinueHead();
}

void Connection::ContinueHandshake() {
  auto step = transport_->TryHandshake();
  if (!step) {
    log::Debug("http: TLS handshake error", {{"remote", remote_addr_}, {"error", step.error()}});
    return Destroy();
  }
  if (*step != Transport::Want::kNothing) return Arm(*step == Transport::Want::kRead ? EPOLLIN : EPOLLOUT);
  handshaking_ = false;
  watch_->SetWriteDeadline(std::nullopt);
  if (!watch_->SetIdle(true)) return Destroy();
  ContinueHead();  // the request may have come with the handshake's last flight
}

void Connection::ContinueHead() {
  for (;;) {
    auto read = reader_.ReadAvailable();
    if (!read || (*read && **read == 0)) return Destroy();  // gone, cut, or closed by the client
    if (!*read) break;
    if (!request_started_) {
      request_started_ = true;
      watch_->SetIdle(false);
      watch_->SetReadDeadline(Clock::now() + core_.options.read_timeout);
    }
    auto head = reader_.TryReadHead();
    if (!head) return RunRequests(Fail(head.error()));
    if (*head) return RunRequests(std::move(**head));
  }
  if (!request_started_) reader_.ReleaseBetweenRequests();  // a wake-up without bytes
  Arm(EPOLLIN);
}

void Connection::RunRequests(Result<RequestHead> head) {
  core_.table.SetWaiting(slot_, false);
  for (;;) {
    request_started_ = false;
    const bool keep_open = ServeOneRequest(std::move(head));
    if (handed_off_ || !outbound_.Empty()) {
      // The client may be slow to take the answer, or its source to give it: the request's parser
      // and read buffer go while it waits.
      reader_.ReleaseBetweenRequests();
      keep_open_after_parked_ = keep_open;
      if (!handed_off_) return Park(keep_open);
      if (!SendHandedOff(0)) return;
      watch_->SetWriteDeadline(std::nullopt);
    }
    if (!keep_open || watch_->Closed()) return Finish();
    std::optional<Result<RequestHead>> next = NextPipelinedHead();
    if (!next) return;
    head = std::move(*next);
  }
}

std::optional<Result<RequestHead>> Connection::NextPipelinedHead() {
  if (!reader_.HasBufferedBytes()) {
    WaitForNextRequest();
    return std::nullopt;
  }
  // A pipelined request: serve it here if its head is in already.
  request_started_ = true;
  watch_->SetReadDeadline(Clock::now() + core_.options.read_timeout);
  std::optional<Result<RequestHead>> next;
  while (!next) {
    auto parsed = reader_.TryReadHead();
    if (!parsed) {
      next.emplace(Fail(parsed.error()));
    } else if (*parsed) {
      next.emplace(std::move(**parsed));
    } else if (reader_.MoreToRead()) {
      auto read = reader_.ReadAvailable();
      if (!read || (*read && **read == 0)) {  // gone, cut, or closed by the client
        Destroy();
        return std::nullopt;
      }
      if (!*read) break;
    } else {
      break;
    }
  }
  if (!next) {
    // Part of a head: the rest comes on the loop.
    core_.table.SetWaiting(slot_, true);
    Arm(EPOLLIN);
  }
  return next;
}

void Connection::Park(bool keep_open) {
  parked_ = true;
  keep_open_after_parked_ = keep_open;
  Arm(outbound_.Wants(*transport_) == Transport::Want::kRead ? EPOLLIN : EPOLLOUT);
}

// The write deadline of the response still runs: the watchdog's shutdown of the socket at that
// deadline, a client that has gone, and Close all end here as a failed send.
void Connection::ContinueParked() {
  auto sent = outbound_.TrySend(*transport_);
  if (!sent) {
    log::Debug("http: response not delivered", {{"remote", remote_addr_}, {"error", sent.error()}});
    return Destroy();
  }
  if (!*sent) return Park(keep_open_after_parked_);
  AfterResponse(keep_open_after_parked_);
}

void Connection::AfterResponse(bool keep_open) {
  parked_ = false;
  watch_->SetWriteDeadline(std::nullopt);
  if (!keep_open || watch_->Closed()) return Finish();
  if (std::optional<Result<RequestHead>> next = NextPipelinedHead()) RunRequests(std::move(*next));
}

void Connection::ContinueHandedOff(uint32_t events) {
  if (SendHandedOff(events)) AfterResponse(keep_open_after_parked_);
}

// The write deadline of the response runs on, as for a parked one: its shutdown of the socket, a
// client gone, and Close come as a hang-up, also while the source has nothing. Whatever breaks
// the body closes the connection before the declared length is complete, so the client sees a
// truncated transfer.
bool Connection::SendHandedOff(uint32_t events) {
  if ((events & (EPOLLHUP | EPOLLERR)) != 0) {
    log::Debug("http: response not delivered", {{"remote", remote_addr_}, {"error", "connection closed"}});
    Destroy();
    return false;
  }
  for (;;) {
    // Pulled only once what is held is out: a waiting connection holds about one pull. The last
    // bytes go only after the source's end.
    const bool ended = handed_off_ == nullptr;
    if (!outbound_.Empty() && (ended || !handed_off_->AllGiven())) {
      auto sent = outbound_.TrySend(*transport_);
      if (!sent) {
        log::Debug("http: response not delivered", {{"remote", remote_addr_}, {"error", sent.error()}});
        Destroy();
        return false;
      }
      if (!*sent) {
        if (ended) {
          Park(keep_open_after_parked_);  // the rest as the end of any response
        } else {
          (void)ArmOrEnd(outbound_.Wants(*transport_) == Transport::Want::kRead ? EPOLLIN : EPOLLOUT);
        }
        return false;
      }
    }
    if (ended) return true;
    auto pulled = handed_off_->Pull(outbound_);
    if (!pulled) {
      log::Debug("http: response body broke off", {{"remote", remote_addr_}, {"error", pulled.error()}});
      Destroy();
      return false;
    }
    switch (*pulled) {
      case BodySource::Pulled::kMore:
        break;
      case BodySource::Pulled::kEnd:
        handed_off_.reset();  // no wake of it comes after this
        break;
      case BodySource::Pulled::kWait:
        if (!outbound_.Empty() && !handed_off_->AllGiven()) break;  // bytes came with it: they go first
        // Armed before the wait is published: a wake after it finds the socket armed to be
        // re-armed. A TLS socket armed for writability would fire at once: it waits for a
        // hang-up alone, and the wake arms it for writability. A plain one is edge-triggered, so
        // its arming for writability fires only on an edge, and the wake makes one.
        if (!ArmOrEnd(trigger_ == EventLoops::Trigger::kEdge ? uint32_t{EPOLLOUT} : uint32_t{0})) return false;
        if (handed_off_->BeginWait()) return false;
        break;  // a wake came meanwhile
    }
  }
}

void Connection::WaitForNextRequest() {
  reader_.ReleaseBetweenRequests();
  watch_->SetReadDeadline(Clock::now() + core_.options.idle_timeout);
  if (!watch_->SetIdle(true)) return Destroy();  // the server is stopping
  core_.table.SetWaiting(slot_, true);
  Arm(EPOLLIN);
}

// False when the connection must end after this request.
bool Connection::ServeOneRequest(Result<RequestHead> head) {
  Transport& transport = *transport_;
  Watchdog::Handle& watch = *watch_;
  const ServerOptions& options = core_.options;
  if (!head) {
    if (const BadRequest* bad = As<BadRequest>(head.error())) {
      log::Debug("http: bad request", {{"remote", remote_addr_}, {"error", head.error()}});
      watch.SetWriteDeadline(Clock::now() + options.write_timeout);
      ReplyPlain(transport, bad->status, bad->status == 501 || bad->status == 505 ? head.error().Message() : "");
      unread_body_ = true;  // whatever follows on the wire was not read
    }
    return false;
  }
  watch.SetWriteDeadline(Clock::now() + options.write_timeout);

  const bool expect_continue = ExpectsContinue(*head);
  if (head->headers.Has("Expect") && !EqualFold(head->headers.Get("Expect"), "100-continue")) {
    ReplyPlain(transport, 417, "");  // an expectation we cannot meet
    unread_body_ = !reader_.BodyDone();
    return false;
  }
  Request req;
  if (auto built = BuildRequest(*head, req); !built) {
    ReplyPlain(transport, 400, built.error().Message());
    unread_body_ = true;
    return false;
  }
  (void)req.Query();  // parsed here, so that the handler's reads of it write nothing
  req.remote_addr = remote_addr_;
  req.tls = transport.IsTls();
  // Kept here as well: the handler may replace req.ctx, and this one must still end with it.
  const ContextPtr ctx = core_.contexts.New();
  req.ctx = ctx;
  if (reader_.BodyDone()) watch.SetReadDeadline(std::nullopt);

  ConnectionBodyReader body(reader_, watch, ctx, expect_continue, options.max_drain_bytes);
  // One reference captured: the callback fits in std::function without an allocation.
  ServerResponseWriter writer(transport, outbound_, head->method, head->version, !head->keep_alive,
                              [&body] { return body.MustCloseAfterReply(); });
  body.WireWriter(writer);
  req.body = &body;
  // A body already complete (an empty one) is never read for, yet its 100 Continue still goes out:
  // some clients that asked for it misread the next answer on the connection when it never came.
  if (expect_continue && reader_.BodyDone()) (void)writer.WriteContinue();

  watch.SetRequest(ctx);
  bool handler_failed = false;
  try {
    core_.handler(writer, req);
  } catch (const std::exception& e) {
    log::Error("http: handler failed", {{"path", req.path}, {"error", e.what()}});
    handler_failed = true;
  } catch (...) {
    log::Error("http: handler failed", {{"path", req.path}, {"error", "unknown exception"}});
    handler_failed = true;
  }
  ctx->Cancel();
  watch.SetRequest(nullptr);
  if (handler_failed) {
    // Whatever was sent may be incomplete: only closing the connection says so.
    unread_body_ = !reader_.BodyDone();
    outbound_.Clear();
    return false;
  }
  auto finished = writer.Finish();
  RecycleRequestHeaders(std::move(req.headers));
  if (writer.Failed()) outbound_.Clear();  // the socket is gone: nothing held can follow
  // A body handed off goes on from the loops, unless the response broke (then its source goes
  // here, and the connection closes).
  if (std::unique_ptr<BodySource> source = writer.TakeHandedOff(); source && finished && !writer.Failed()) {
    handed_off_ = std::make_unique<HandedOffBody>(std::move(source), writer.BodyOwed(),
                                                  core_.loops.WakerFor(*this, trigger_));
  }
  // With bytes still held or owed, the write deadline runs on until they are out.
  if (outbound_.Empty() && !handed_off_) watch.SetWriteDeadline(std::nullopt);
  unread_body_ = !reader_.BodyDone();
  return finished.has_value() && !writer.CloseAfterReply() && !unread_body_ && !watch.Closed();
}

void Connection::Finish() {
  if (unread_body_ && !watch_->Closed()) {
    // The client may still be sending a body we did not read: closing now would answer it with a
    // reset that can destroy our response in its receive buffer. Say we are done, then read and
    // drop what still comes for a short while.
    // The deadlines come first: TLS writes its close_notify here, which must not wait forever on
    // a client that reads nothing.
    watch_->SetReadDeadline(Clock::now() + kLingerTime);
    watch_->SetWriteDeadline(Clock::now() + kLingerTime);
    transport_->ShutdownGracefully();
    const auto until = Clock::now() + kLingerTime;
    char sink[16 * 1024];
    for (;;) {
      ssize_t n = ::recv(transport_->Fd(), sink, sizeof sink, MSG_DONTWAIT);
      if (n > 0) continue;
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
      auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0) break;
      pollfd p{transport_->Fd(), POLLIN, 0};
      (void)::poll(&p, 1, static_cast<int>(left.count()));
    }
  }
  Destroy();
}

void Connection::Destroy() { core_.table.Destroy(slot_); }

}  // namespace kav::http
