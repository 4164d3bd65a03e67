// The gossip transport on the cluster address: UDP for frames up to kMaxPacketSize, TCP (one
// connection per frame, length-prefixed) for push-pull and anything larger, both on one port.
//
// Threads (a TaskGroup, stopped by Stop): one UDP reader, one TCP acceptor, two connection readers
// and two stream senders. Stop ends the group's context: the queue waits end with it, and every
// socket wait also polls an eventfd that the context's end makes readable, so each thread ends at
// once without waking while idle. Every TCP exchange is bounded by the stream time-out, so a stuck
// peer cannot hang a sender. Inbound
// frames over the cap are dropped unread. Sends queue and return at once; a full send queue drops
// the frame (gossip repeats itself). A stream frame that is dropped or fails is reported to Inbound.
// Thread-safe.
#pragma once

#include <chrono>
#include <shared_mutex>
#include <string>

#include "base/channel.h"
#include "base/task_group.h"
#include "base/unique_fd.h"
#include "quarn/coordinator/gossip/transport.h"

namespace quarn::gossip {

class NetTransport final : public Transport {
 public:
  struct Options {
    std::string bind_host;  // empty, "0.0.0.0" or "::": every interface
    int bind_port = 0;      // 0: a free port
    std::chrono::milliseconds stream_timeout{10'000};
    size_t max_frame = kDefaultMaxFrameSize;
  };

  explicit NetTransport(Options options);
  ~NetTransport() override;

  kav::Result<std::string> Start(Inbound& inbound) override;
  void Stop() override;
  void SendPacket(const std::string& addr, std::string frame) override;
  void SendStream(const std::string& addr, std::string frame) override;

 private:
  struct PendingStream {
    std::string addr;
    std::string frame;
  };

  kav::Result<void> Bind();
  // The tasks; each returns once `ctx` (the group's) ends.
  void ReadPackets(const kav::Context& ctx);
  void AcceptStreams(const kav::Context& ctx);
  void ReadStreams(const kav::Context& ctx);
  void WriteStreams(const kav::Context& ctx);
  void ReadStream(const kav::UniqueFd& fd);
  kav::Result<void> WriteStream(const PendingStream& s);

  const Options options_;
  int family_ = 0;
  int port_ = 0;
  std::shared_mutex udp_mu_;  // senders share udp_; Stop closes it
  kav::UniqueFd udp_;
  kav::UniqueFd tcp_;
  Inbound* inbound_ = nullptr;
  kav::Channel<kav::UniqueFd> accepted_{64};
  kav::Channel<PendingStream> outgoing_{1024};
  kav::UniqueFd stop_fd_;                  // an eventfd, readable once the tasks' context ended
  kav::ContextRegistration stop_wake_;     // makes it so; set by Start
  kav::TaskGroup tasks_;  // last: its tasks end before what they use goes
};

// The host other nodes should use for a node bound to `bind_host`: the host itself when it names
// one, otherwise the first non-loopback IPv4 address of an interface that is up, else 127.0.0.1.
std::string AdvertiseHost(const std::string& bind_host);

}  // namespace quarn::gossip
