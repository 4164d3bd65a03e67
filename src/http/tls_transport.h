// TLS for the HTTP server: the server's certificate and key, and transports that speak TLS over
// accepted sockets. TLS 1.2 is the lowest version offered.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "http/transport.h"

namespace kav::http {

// The certificate chain and private key of the server, loaded once from PEM files.
// Thread-safe once loaded: every connection's TLS session is made from it.
class TlsContext {
 public:
  // Fails with the path and the library's reason when a file is missing or not valid PEM, or the
  // key does not match the certificate.
  static Result<std::shared_ptr<TlsContext>> Load(const std::string& cert_file,
                                                  const std::string& key_file);
  ~TlsContext();

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  explicit TlsContext(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A TLS transport over the accepted socket `fd` (taken over); Handshake() must succeed before
// anything else is called. The transport keeps `context` alive.
std::unique_ptr<Transport> NewTlsTransport(int fd, std::shared_ptr<TlsContext> context);

}  // namespace kav::http
