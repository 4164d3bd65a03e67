// The guard chain that every handler of a node's RPC services runs first. gRPC C++ server
// interceptors cannot refuse a call, so the checks live here and each handler is written as
//
//   grpc::Status Delete(grpc::ServerContext* ctx, const DeleteRequest* req, DeleteResponse* resp) {
//     return guard_.Unary(*ctx, "/cache.CacheService/Delete",
//                         [&] { return DoDelete(*req, *resp); });
//   }
//
// In order, a call passes:
//   1. the token check, when one is set (cluster RPC authentication): a refusal ends the call;
//   2. recovery: an exception that escapes what follows answers Internal "internal error", counts
//      quarn_grpc_panics_recovered_total for the method and is logged; the server goes on;
//   3. in cluster mode (an epoch getter is set): the hop check, which refuses a call whose "x-hop"
//      exceeds kMaxHops with ResourceExhausted before the handler runs;
//   4. the handler;
//   5. in cluster mode: the response header "x-ring-epoch" with the current epoch: for unary calls
//      after the handler, whatever it returned; for server streams just before the first message
//      (a stream that sends none carries no epoch); for client streams with a successful answer.
//
// Thread-safe: the guard holds only its options and is shared by every call; the stream wrapper
// belongs to one call's handler. Never blocks beyond what the handler and the getters do.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <utility>

#include <grpcpp/server_context.h>
#include <grpcpp/support/status.h>
#include <grpcpp/support/sync_stream.h>

#include "base/log.h"
#include "quarn/coordinator/router/metadata.h"

namespace quarn::router {

// The node's current ring epoch; read without a lock on every answered call.
using EpochGetter = std::function<uint64_t()>;
// A non-OK status refuses the call with that status.
using TokenCheck = std::function<grpc::Status(const grpc::ServerContextBase& ctx)>;

struct GuardOptions {
  TokenCheck token_check;  // none: every caller is admitted
  EpochGetter epoch;       // none (simple mode): no hop check and no epoch header
};

// Wraps a server stream so that its first message carries the epoch header. Every other operation
// passes straight through. Owned by the guard's call of one handler.
template <typename W>
class EpochServerWriter final : public grpc::ServerWriterInterface<W> {
 public:
  EpochServerWriter(grpc::ServerWriterInterface<W>& inner, grpc::ServerContextBase& ctx,
                    const EpochGetter& epoch)
      : inner_(inner), ctx_(ctx), epoch_(epoch) {}

  void SendInitialMetadata() override {
    headers_sent_ = true;
    inner_.SendInitialMetadata();
  }

  bool Write(const W& msg, grpc::WriteOptions options) override {
    if (!epoch_written_) {
      epoch_written_ = true;
      if (headers_sent_) {
        kav::log::Debug("failed to set ring epoch response header in stream",
                        {{"error", "headers already sent"}});
      } else {
        SetResponseMetadata(ctx_, ResponseMetadata{epoch_()});
      }
      headers_sent_ = true;
    }
    return inner_.Write(msg, options);
  }

 private:
  grpc::ServerWriterInterface<W>& inner_;
  grpc::ServerContextBase& ctx_;
  const EpochGetter& epoch_;
  bool epoch_written_ = false;
  bool headers_sent_ = false;
};

class CallGuard {
 public:
  explicit CallGuard(GuardOptions options) : options_(std::move(options)) {}

  // `method` is the full method name, "/cache.CacheService/Get".
  grpc::Status Unary(grpc::ServerContextBase& ctx, std::string_view method,
                     const std::function<grpc::Status()>& handler) const {
    return Run(ctx, method, Answer::kUnary, handler);
  }

  grpc::Status ClientStream(grpc::ServerContextBase& ctx, std::string_view method,
                            const std::function<grpc::Status()>& handler) const {
    return Run(ctx, method, Answer::kClientStream, handler);
  }

  // The handler writes through the stream it is given (the epoch wrapper in cluster mode).
  template <typename W>
  grpc::Status ServerStream(
      grpc::ServerContextBase& ctx, std::string_view method, grpc::ServerWriterInterface<W>& writer,
      const std::function<grpc::Status(grpc::ServerWriterInterface<W>&)>& handler) const {
    if (!options_.epoch) {
      return Run(ctx, method, Answer::kStreamed, [&] { return handler(writer); });
    }
    EpochServerWriter<W> wrapped(writer, ctx, options_.epoch);
    return Run(ctx, method, Answer::kStreamed, [&] { return handler(wrapped); });
  }

 private:
  // Who sets the epoch header: the guard after the handler (unary; client streams on success), or
  // the stream wrapper.
  enum class Answer { kUnary, kClientStream, kStreamed };

  grpc::Status Run(grpc::ServerContextBase& ctx, std::string_view method, Answer answer,
                   const std::function<grpc::Status()>& handler) const;

  const GuardOptions options_;
};

}  // namespace quarn::router
