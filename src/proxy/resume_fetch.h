// The rest of a fetched answer whose client was cut off behind its fetch where no spool holds its
// next byte (the cache's volume or disk budget had no free room for one): a GET of the object from
// that byte on, conditional on the version the answer began with (If-Match on its ETag), so that
// the client's answer never mixes two versions. Its client reads it as it read the fetch: through a
// listener of a broadcast of its own, which the GET feeds on a task at the client's pace and holds
// no disk. An upstream that no longer has that version (412), or answers anything but exactly those
// bytes, completes the broadcast with an error, and the answer breaks off.
//
// Thread-safe; Resume never blocks (its caller is often a connection's step). The forwarder and the
// TaskGroup are borrowed and must outlive it and the tasks it starts.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/task_group.h"
#include "http/headers.h"
#include "http/request.h"
#include "proxy/broadcast/broadcaster.h"
#include "proxy/request_forwarder.h"
#include "proxy/upstream_get.h"

namespace kav::proxy {

// What a cut-off answer calls to get its rest from byte `from` on: a listener that receives it, or
// nothing when it cannot be asked for.
using ResumeAnswer = std::function<std::optional<broadcast::Listener>(int64_t from)>;

class ResumeFetcher {
 public:
  // Its broadcasts get `channel_buffer` places (as the fetches' do).
  ResumeFetcher(const RequestForwarder& forwarder, TaskGroup& tasks, int channel_buffer)
      : forwarder_(forwarder), tasks_(tasks), channel_buffer_(channel_buffer) {}

  // How the answer that `get` had (`status`, `headers`) goes on from a later byte, signed with
  // `credentials` (copied); null when it cannot: only a whole object (200) with an ETag and a
  // declared length can be asked for again from a byte on, as that version and no other.
  ResumeAnswer For(std::shared_ptr<const UpstreamGet> get, SigningCredentials credentials, int status,
                   const http::Headers& headers) const;

 private:
  struct Origin;
  // Starts the GET of `origin`'s bytes from `from` on, on a task; the listener of its broadcast.
  std::optional<broadcast::Listener> Resume(const std::shared_ptr<const Origin>& origin, int64_t from) const;
  // The task: the GET, checked to be exactly the rest asked for, fed to `broadcaster`.
  void Fetch(const Context& service_ctx, const Origin& origin, int64_t from,
             broadcast::Broadcaster& broadcaster) const;

  const RequestForwarder& forwarder_;
  TaskGroup& tasks_;
  const int channel_buffer_;
};

}  // namespace kav::proxy
