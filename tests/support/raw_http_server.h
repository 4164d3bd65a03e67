// A tiny HTTP/1.1 server on 127.0.0.1 whose answers a test writes byte by byte, for testing HTTP
// clients against what real servers rarely do on purpose: connections reset in the middle of a body,
// answers that stall, connections that must (or must not) be reused.
//
// Each accepted connection is served on a thread of its own; requests on it are read one after the
// other (headers, then a body framed by Content-Length or chunked encoding) and handed to the handler,
// which writes the answer through the Exchange. Thread-safe; the handler runs on connection threads.
// Stop() (also run by the destructor) closes the listener and every connection, wakes handlers that
// wait in Exchange::WaitUntilStopped, and joins all threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/sync.h"

namespace kav::testing {

struct RawRequest {
  std::string method;
  std::string target;  // as on the wire: path and query, escapes kept
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  std::string body;    // decoded from the chunked framing when it was chunked
  bool chunked = false;
  int connection = 0;  // 1 for the first accepted connection, 2 for the next...

  // The first value of `name` (ignoring case), or "".
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

class RawHttpServer {
 public:
  class Exchange {
   public:
    const RawRequest& request() const { return request_; }
    // Writes bytes to the connection; false when the client is gone.
    bool Write(std::string_view bytes);
    // Writes a whole answer with a Content-Length.
    bool Respond(int status, std::string_view body,
                 const std::vector<std::pair<std::string, std::string>>& headers = {});
    // Ends the connection with a TCP reset after this request.
    void Reset() { reset_ = true; }
    // Closes the connection after this request.
    void Close() { close_ = true; }
    // Blocks until the server stops (for answers that must stall).
    void WaitUntilStopped() const;

   private:
    friend class RawHttpServer;
    Exchange(RawHttpServer& server, int fd, RawRequest request)
        : server_(server), fd_(fd), request_(std::move(request)) {}
    RawHttpServer& server_;
    int fd_;
    RawRequest request_;
    bool reset_ = false;
    bool close_ = false;
  };
  using Handler = std::function<void(Exchange&)>;

  // Listens on 127.0.0.1 on a free port; aborts the test program when it cannot.
  explicit RawHttpServer(Handler handler);
  ~RawHttpServer();
  RawHttpServer(const RawHttpServer&) = delete;
  RawHttpServer& operator=(const RawHttpServer&) = delete;

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string url() const;
  int connections_accepted() const { return accepted_.load(); }
  // Every request received so far, in order of arrival.
  std::vector<RawRequest> requests() const;

  void Stop();

 private:
  void AcceptLoop();
  void Serve(int fd, int connection);

  const Handler handler_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  Event stopped_;
  mutable std::mutex mu_;
  std::set<int> open_fds_;
  std::vector<RawRequest> requests_;
  std::vector<std::jthread> connection_threads_;
  std::jthread accept_thread_;  // last: started once everything above exists
};

// "http://127.0.0.1:<port>" for a port that was free a moment ago and has no listener, so that
// connecting to it is refused.
std::string RefusingUrl();

}  // namespace kav::testing
