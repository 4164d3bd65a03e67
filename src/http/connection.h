// One accepted connection of the HTTP server, as a sequence of steps: while it waits (for the TLS
// handshake, a request head, or the next request) it is armed on the event loops and holds no
// thread; the worker that sees its head complete runs the handler, which may block, and then arms
// the connection again, or closes it. The end of a response that the socket could not take
// (Outbound) is sent the same way after the handler returned: the connection is armed for
// writing, and only once the response is out is the next request read. A body that the handler
// handed off (HandedOffBody) is pulled from its source the same way, as the socket takes bytes;
// while the source has nothing, the connection waits on the loops for the source's wake (or a
// hang-up), holding no thread either.
// Internal to the server.
//
// At any moment exactly one thread runs a connection's steps: the accepting thread until it first
// arms it, then the worker its latest event fired on. The connection table owns it; it ends by
// asking the table to destroy it (which takes it off the loops first).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "http/connection_table.h"
#include "http/event_loop.h"
#include "http/handed_off_body.h"
#include "http/handler.h"
#include "http/listener.h"
#include "http/outbound.h"
#include "http/request_contexts.h"
#include "http/request_reader.h"
#include "http/server.h"
#include "http/transport.h"
#include "http/watchdog.h"

namespace kav::http {

// What every connection of one server shares; outlives them all.
struct ServerCore {
  const ServerOptions& options;
  const Handler& handler;
  const RequestContexts& contexts;  // of every request
  Watchdog& watchdog;
  EventLoops& loops;
  ConnectionTable& table;
};

class Connection final : public Pollable {
 public:
  // Takes the socket of `accepted`, adds the connection to the table and starts waiting for
  // the handshake or the first request. Logs and closes the socket when it cannot be watched.
  static void Open(ServerCore& core, Accepted accepted);

  Connection(ServerCore& core, std::unique_ptr<Transport> transport,
             std::unique_ptr<Watchdog::Handle> watch, std::string remote_addr);
  ~Connection() override;

  void OnReady(uint32_t events) override;

 private:
  void Start();
  void ContinueHandshake();
  void ContinueHead();
  // Waits on the loops for `events`; ends the connection when it cannot be armed.
  void Arm(uint32_t events) { (void)ArmOrEnd(events); }
  // Arm; false when the connection ended instead.
  bool ArmOrEnd(uint32_t events);
  // Waits on the loops for the next request, or ends the connection when the server stops.
  void WaitForNextRequest();
  // Serves the request and any pipelined after it, then waits for the next or closes.
  void RunRequests(Result<RequestHead> head);
  bool ServeOneRequest(Result<RequestHead> head);
  // After a response that is out on a connection kept open: the head of a pipelined request, or
  // nothing when the connection now waits on the loops (or has ended).
  std::optional<Result<RequestHead>> NextPipelinedHead();
  // Waits on the loops until the socket takes more of the response's end; `keep_open` is what
  // becomes of the connection once it is out.
  void Park(bool keep_open);
  void ContinueParked();
  // Sends the body a handler handed off, pulling from its source as the socket takes bytes: true
  // once it is complete and out; false when the connection now waits on the loops (for the socket
  // or the source) or has ended (a broken body, a client gone).
  bool SendHandedOff(uint32_t events);
  void ContinueHandedOff(uint32_t events);
  // The response is out: serves or waits for the next request, or closes.
  void AfterResponse(bool keep_open);
  // Closes in order after a reply when the client may still be sending, then destroys.
  void Finish();
  void Destroy();

  ServerCore& core_;
  // The watch is declared after the transport so that it ends first: a socket must leave the
  // watchdog before it closes.
  std::unique_ptr<Transport> transport_;
  std::unique_ptr<Watchdog::Handle> watch_;
  const std::string remote_addr_;
  RequestReader reader_;
  Outbound outbound_;  // the end of the response the socket has not taken yet
  // The rest of the body of the response being sent, while its handler's source owes some. After
  // the transport and the watch: destroyed first, since its source's wake re-arms the socket.
  std::unique_ptr<HandedOffBody> handed_off_;
  ConnectionTable::Handle slot_{};
  // Plain sockets stay armed (edge-triggered): a request read to its end and answered at once
  // costs no epoll_ctl. TLS may leave bytes in the socket that its reads did not ask for, so it
  // is armed for one event at a time.
  const EventLoops::Trigger trigger_;
  bool handshaking_ = false;
  bool request_started_ = false;  // bytes of the next request have arrived
  bool unread_body_ = false;
  bool parked_ = false;           // waits for the socket to take the outbound bytes
  bool keep_open_after_parked_ = false;  // also after a handed-off body
};

}  // namespace kav::http
