// TLS straight on OpenSSL over a non-blocking socket, so that the handshake, the wait for a
// request head and the rest of a response the client is slow to take (bytes, or a file range read
// one record at a time) can run on the event loop (one step per readiness event) while a worker
// uses the blocking calls, which wait in poll() (WaitForSocket) for what OpenSSL asks. Deadlines
// still work: the watchdog shuts the socket down, which wakes the poll.
//
// The socket BIO is our own: OpenSSL's writes with write(2), and a peer that has gone would raise
// SIGPIPE; ours sends with MSG_NOSIGNAL. SSL_MODE_RELEASE_BUFFERS gives the record buffers back
// while a connection is idle.
#include "http/tls_transport.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "http/socket_wait.h"

namespace kav::http {

namespace {

// The reason of the latest OpenSSL error (the queue is emptied), or `fallback`.
std::string TakeSslError(std::string fallback) {
  unsigned long code = ERR_get_error();
  std::string reason = fallback;
  if (code != 0) {
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    reason = text;
  }
  ERR_clear_error();
  return reason;
}

int SocketOf(BIO* bio) { return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio))); }

int BioWrite(BIO* bio, const char* data, int size) {
  BIO_clear_retry_flags(bio);
  ssize_t n;
  do {
    n = ::send(SocketOf(bio), data, static_cast<size_t>(size), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_write(bio);
  return static_cast<int>(n);
}

int BioRead(BIO* bio, char* data, int size) {
  BIO_clear_retry_flags(bio);
  ssize_t n;
  do {
    n = ::recv(SocketOf(bio), data, static_cast<size_t>(size), 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_read(bio);
  return static_cast<int>(n);
}

long BioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int BioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

// Process-wide and never freed: BIO methods are shared by every connection.
const BIO_METHOD* SocketBioMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kav socket");
    BIO_meth_set_write(m, BioWrite);
    BIO_meth_set_read(m, BioRead);
    BIO_meth_set_ctrl(m, BioCtrl);
    BIO_meth_set_create(m, BioCreate);
    return m;
  }();
  return method;
}

// The most plaintext one TLS record carries.
constexpr size_t kRecord = 16 * 1024;

// The plaintext of the record being written, gathered from the caller's pieces and a file. OpenSSL
// keeps no pointer to it between calls (the moving write buffer mode), so one per thread serves
// every connection: a connection waiting for its socket holds none.
class RecordStage {
 public:
  void Clear() { size_ = 0; }
  std::span<const char> Bytes() const { return {bytes_.get(), size_}; }

  // Appends what fits of the pieces, in order.
  void Gather(std::span<const std::span<const char>> pieces) {
    for (std::span<const char> piece : pieces) {
      const size_t take = std::min(piece.size(), kRecord - size_);
      std::memcpy(bytes_.get() + size_, piece.data(), take);
      size_ += take;
      if (size_ == kRecord) return;
    }
  }

  // Fills what room is left from the front of the range.
  Result<void> Read(const FileRange& range) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(range.length, static_cast<int64_t>(kRecord - size_)));
    size_t got = 0;
    while (got < want) {
      const ssize_t n = ::pread(range.fd, bytes_.get() + size_ + got, want - got,
                                static_cast<off_t>(range.offset + static_cast<int64_t>(got)));
      if (n > 0) {
        got += static_cast<size_t>(n);
      } else if (n == 0) {
        return Fail("read file range: file ended before the declared length");
      } else if (errno != EINTR) {
        return Fail(Error::FromErrno(errno, "read file range"));
      }
    }
    size_ += want;
    return {};
  }

 private:
  std::unique_ptr<char[]> bytes_ = std::make_unique_for_overwrite<char[]>(kRecord);
  size_t size_ = 0;
};

RecordStage& ThreadStage() {
  thread_local RecordStage stage;
  return stage;
}

}  // namespace

struct TlsContext::Impl {
  SSL_CTX* ctx = nullptr;
  ~Impl() { SSL_CTX_free(ctx); }
};

TlsContext::TlsContext(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsContext::~TlsContext() = default;

Result<std::shared_ptr<TlsContext>> TlsContext::Load(const std::string& cert_file,
                                                     const std::string& key_file) {
  auto impl = std::make_unique<Impl>();
  ERR_clear_error();
  impl->ctx = SSL_CTX_new(TLS_server_method());
  if (impl->ctx == nullptr) return Fail("create TLS context: " + TakeSslError("out of memory"));
  SSL_CTX_set_min_proto_version(impl->ctx, TLS1_2_VERSION);
  // No renegotiation: a read on the event loop must never have to wait for the socket to take a
  // write first.
  SSL_CTX_set_options(impl->ctx, SSL_OP_ALL | SSL_OP_NO_COMPRESSION | SSL_OP_SINGLE_DH_USE | SSL_OP_NO_RENEGOTIATION);
  // A write that must be retried is offered again from the stage of whichever thread then runs
  // the connection (the moving buffer); partial writes are not needed, as no write is longer than
  // a record.
  SSL_CTX_set_mode(impl->ctx, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (SSL_CTX_use_certificate_chain_file(impl->ctx, cert_file.c_str()) != 1) {
    return Fail("load TLS certificate " + cert_file + ": " + TakeSslError("unreadable"));
  }
  if (SSL_CTX_use_PrivateKey_file(impl->ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    return Fail("load TLS key " + key_file + ": " + TakeSslError("unreadable"));
  }
  if (SSL_CTX_check_private_key(impl->ctx) != 1) {
    ERR_clear_error();
    return Fail("TLS key " + key_file + " does not match certificate " + cert_file);
  }
  return std::shared_ptr<TlsContext>(new TlsContext(std::move(impl)));
}

namespace {

class TlsTransport final : public Transport {
 public:
  TlsTransport(int fd, std::shared_ptr<TlsContext> context) : context_(std::move(context)), fd_(fd) {
    int flags = ::fcntl(fd_, F_GETFL);
    if (flags < 0 || ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) != 0) {
      setup_error_ = Error::FromErrno(errno, "TLS socket");
    }
  }
  ~TlsTransport() override {
    SSL_free(ssl_);
    ::close(fd_);
  }
  TlsTransport(const TlsTransport&) = delete;
  TlsTransport& operator=(const TlsTransport&) = delete;

  Result<Want> TryHandshake() override {
    if (setup_error_) return Fail(*setup_error_);
    // The session is made when the client's first bytes are there: a connection that never
    // sends any costs no session.
    if (ssl_ == nullptr) KAV_RETURN_IF_ERROR(NewSession());
    ERR_clear_error();
    errno = 0;
    int rc = SSL_do_handshake(ssl_);
    if (rc == 1) return Want::kNothing;
    return Step(rc, "TLS handshake");
  }

  Result<void> Handshake() override {
    for (;;) {
      KAV_ASSIGN_OR_RETURN(Want want, TryHandshake());
      if (want == Want::kNothing) return {};
      KAV_RETURN_IF_ERROR(WaitForSocket(fd_, want == Want::kRead ? POLLIN : POLLOUT));
    }
  }

  Result<std::optional<size_t>> TryReadSome(std::span<char> buffer) override {
    KAV_RETURN_IF_ERROR(CheckSession("read"));
    ERR_clear_error();
    errno = 0;
    int rc = SSL_read(ssl_, buffer.data(), static_cast<int>(std::min<size_t>(buffer.size(), INT32_MAX)));
    if (rc > 0) return std::optional<size_t>(static_cast<size_t>(rc));
    int err = SSL_get_error(ssl_, rc);
    // A peer that closes without close_notify is taken as an orderly close, as browsers and SDKs
    // commonly do it.
    if (err == SSL_ERROR_ZERO_RETURN || (err == SSL_ERROR_SYSCALL && errno == 0) ||
        (err == SSL_ERROR_SSL && ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING)) {
      ERR_clear_error();
      return std::optional<size_t>(0);
    }
    KAV_ASSIGN_OR_RETURN(Want want, Step(rc, "read"));
    read_wants_ = want;
    return std::optional<size_t>();
  }

  Result<size_t> ReadSome(std::span<char> buffer) override {
    for (;;) {
      KAV_ASSIGN_OR_RETURN(std::optional<size_t> n, TryReadSome(buffer));
      if (n) return *n;
      KAV_RETURN_IF_ERROR(WaitForSocket(fd_, read_wants_ == Want::kWrite ? POLLOUT : POLLIN));
    }
  }

  bool HasPending() const override { return ssl_ != nullptr && SSL_pending(ssl_) > 0; }

  Result<void> WriteAll(std::span<const std::span<const char>> pieces) override {
    return WriteAllByTries(pieces);
  }

  // At most one record per call, so that a retry after a wait offers the same bytes again (as
  // OpenSSL requires) from whatever the caller still holds. Small pieces are gathered into the
  // record first: each SSL write makes at least one.
  Result<size_t> TryWrite(std::span<const std::span<const char>> pieces) override {
    KAV_RETURN_IF_ERROR(CheckSession("write"));
    return WriteRecord(NextRecord(pieces));
  }

  // Encrypts from the file only what one record carries, behind what it takes of the prefix: a
  // range the socket cannot take costs no buffer of its own while it waits, only OpenSSL's record
  // in flight. A retry reads the same bytes again (the range's keep_alive holds them in place).
  Result<int64_t> TrySendFile(std::span<const std::span<const char>> prefix, const FileRange& range) override {
    KAV_RETURN_IF_ERROR(CheckSession("write"));
    std::span<const char> record = NextRecord(prefix);
    if (record.size() < kRecord && range.length > 0) {  // then the record is the thread's stage
      KAV_RETURN_IF_ERROR(ThreadStage().Read(range));
      record = ThreadStage().Bytes();
    }
    KAV_ASSIGN_OR_RETURN(size_t n, WriteRecord(record));
    return static_cast<int64_t>(n);
  }

  bool SendsFiles() const override { return true; }
  Result<void> SendFile(const FileRange& range) override { return SendFileByTries(range); }

  Want WriteWants() const override { return write_wants_; }

  void ShutdownGracefully() override {
    // Send our close_notify without waiting for the peer's; the caller drains what is left.
    if (ssl_ != nullptr && !setup_error_ && SSL_is_init_finished(ssl_)) {
      SSL_set_shutdown(ssl_, SSL_RECEIVED_SHUTDOWN);
      for (;;) {
        ERR_clear_error();
        int rc = SSL_shutdown(ssl_);
        if (rc >= 0 || SSL_get_error(ssl_, rc) != SSL_ERROR_WANT_WRITE) break;
        if (!WaitForSocket(fd_, POLLOUT)) break;
      }
      ERR_clear_error();
    }
    ::shutdown(fd_, SHUT_WR);
  }

  int Fd() const override { return fd_; }
  bool IsTls() const override { return true; }

 private:
  Result<void> NewSession() {
    ssl_ = SSL_new(context_->impl().ctx);
    BIO* bio = ssl_ != nullptr ? BIO_new(SocketBioMethod()) : nullptr;
    if (bio == nullptr) {
      setup_error_ = Error("TLS session: " + TakeSslError("out of memory"));
      return Fail(*setup_error_);
    }
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd_)));
    SSL_set_bio(ssl_, bio, bio);
    SSL_set_accept_state(ssl_);
    return {};
  }

  Result<void> CheckSession(std::string_view what) const {
    if (setup_error_) return Fail(*setup_error_);
    if (ssl_ == nullptr) return Fail(std::string(what) + ": TLS handshake not done");
    return {};
  }

  // The plaintext of the next record: the first piece itself when it fills one, else what fits of
  // the pieces gathered into the thread's stage.
  static std::span<const char> NextRecord(std::span<const std::span<const char>> pieces) {
    if (!pieces.empty() && pieces.front().size() >= kRecord) return pieces.front().first(kRecord);
    RecordStage& stage = ThreadStage();
    stage.Clear();
    stage.Gather(pieces);
    return stage.Bytes();
  }

  // One SSL write of at most a record: the bytes taken, 0 when the socket must be ready first
  // (WriteWants).
  Result<size_t> WriteRecord(std::span<const char> record) {
    if (record.empty()) return size_t{0};
    ERR_clear_error();
    errno = 0;
    int rc = SSL_write(ssl_, record.data(), static_cast<int>(record.size()));
    if (rc > 0) return static_cast<size_t>(rc);
    KAV_ASSIGN_OR_RETURN(write_wants_, Step(rc, "write"));
    return size_t{0};
  }

  // What a failed SSL call (return code `rc`) waits for, or its error.
  Result<Want> Step(int rc, std::string_view what) {
    switch (SSL_get_error(ssl_, rc)) {
      case SSL_ERROR_WANT_READ:
        return Want::kRead;
      case SSL_ERROR_WANT_WRITE:
        return Want::kWrite;
      case SSL_ERROR_SYSCALL: {
        int saved = errno;
        std::string reason = TakeSslError(saved != 0 ? std::string(std::strerror(saved)) : "connection closed");
        return Fail(std::string(what) + ": " + reason);
      }
      default:
        return Fail(std::string(what) + ": " + TakeSslError("protocol error"));
    }
  }

  std::shared_ptr<TlsContext> context_;
  const int fd_;
  SSL* ssl_ = nullptr;
  std::optional<Error> setup_error_;
  Want read_wants_ = Want::kRead;
  Want write_wants_ = Want::kWrite;
};

}  // namespace

std::unique_ptr<Transport> NewTlsTransport(int fd, std::shared_ptr<TlsContext> context) {
  return std::make_unique<TlsTransport>(fd, std::move(context));
}

}  // namespace kav::http
