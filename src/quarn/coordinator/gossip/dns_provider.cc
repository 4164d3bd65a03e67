/*
 * Resolves seed addresses for the gossip store. SystemLookup returns a lookup function that runs
 * getaddrinfo, asynchronously through getaddrinfo_a unless built with the thread sanitizer,
 * polling the context so a cancelled caller returns while the name server is still busy; requests
 * glibc cannot cancel are parked with a process-wide reaper that frees them once finished. Results
 * become de-duplicated text addresses, and failures become errors tagged with a LookupFailure
 * kind. SimpleDNSProvider::Resolve splits each seed, passes literal and host-less ones through,
 * looks the rest up, publishes the list under its lock and fails only when nothing resolved and
 * some name failed; Addresses returns that list or, if it is empty, the configured seeds.
 */
#include "quarn/coordinator/gossip/dns_provider.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <algorithm>
#include <memory>
#include <mutex>

#include "base/host_port.h"
#include "base/log.h"

namespace quarn::gossip {
namespace {

// Only whether inet_pton parses the host matters; the buffer is sized for the larger IPv6 form so
// either family fits.
bool IsIPLiteral(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

kav::Error LookupError(std::string message, LookupFailure::Kind kind) {
  return kav::Error::WithPayload(std::move(message), LookupFailure{kind});
}

void LogFailure(const std::string& host, const kav::Error& err) {
  // An error without a LookupFailure payload is treated as kNotNameService.
  const LookupFailure* f = kav::As<LookupFailure>(err);
  const auto kind = f ? f->kind : LookupFailure::Kind::kNotNameService;
  // Not-found and temporary failures are logged as warnings; every other kind is logged as an
  // error.
  switch (kind) {
    case LookupFailure::Kind::kNotFound:
      kav::log::Warn("DNS name not found", {{"host", host}, {"error", err}});
      return;
    case LookupFailure::Kind::kTemporary:
      kav::log::Warn("temporary DNS resolution failure", {{"host", host}, {"error", err}});
      return;
    case LookupFailure::Kind::kOther:
      kav::log::Error("DNS resolution failed", {{"host", host}, {"error", err}});
      return;
    case LookupFailure::Kind::kNotNameService:
      kav::log::Error("failed to resolve address", {{"host", host}, {"error", err}});
      return;
  }
}

#if defined(__SANITIZE_THREAD__)
// glibc starts the asynchronous resolver's thread where the thread sanitizer cannot see it, and the
// first allocation on that thread crashes: sanitizer builds look names up synchronously.
constexpr bool kAsyncLookup = false;
#else
constexpr bool kAsyncLookup = true;
#endif

// One lookup through glibc's asynchronous resolver, so that a context can cut a slow name server
// short. glibc owns the request until it is finished or cancelled; one it cannot cancel is handed
// to the reaper, which frees it once glibc is done with it.
struct AsyncLookup {
  // The request points at this object's own host string and hints, so the object must not move
  // while glibc holds it; copying is deleted and it is kept behind a unique_ptr.
  explicit AsyncLookup(std::string h) : host(std::move(h)) {
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    cb.ar_name = host.c_str();
    cb.ar_request = &hints;
  }
  ~AsyncLookup() {
    // cb starts zeroed, so a lookup that never produced a result list frees nothing.
    if (cb.ar_result != nullptr) freeaddrinfo(cb.ar_result);
  }
  AsyncLookup(const AsyncLookup&) = delete;
  AsyncLookup& operator=(const AsyncLookup&) = delete;

  const std::string host;
  addrinfo hints{};
  gaicb cb{};
};

class Reaper {
 public:
  Reaper() = default;
  Reaper(const Reaper&) = delete;
  Reaper& operator=(const Reaper&) = delete;
  // At process exit a lookup glibc still works on must stay where it is: it is let go, not freed.
  ~Reaper() {
    for (auto& l : abandoned_) {
      // release() leaves a null pointer in the vector, so destroying the vector frees only the
      // lookups glibc has finished.
      if (gai_error(&l->cb) == EAI_INPROGRESS) (void)l.release();
    }
  }

  // Each adoption first frees lookups that have finished since the last pass, so the list holds
  // only requests still in progress plus the new one.
  void Adopt(std::unique_ptr<AsyncLookup> lookup) {
    std::lock_guard lock(mu_);
    ReapLocked();
    abandoned_.push_back(std::move(lookup));
  }
  void Reap() {
    std::lock_guard lock(mu_);
    ReapLocked();
  }

 private:
  void ReapLocked() {
    // gai_error reports EAI_INPROGRESS until glibc is done; any other value, success or failure,
    // means the request and its result can be freed.
    std::erase_if(abandoned_, [](const auto& l) { return gai_error(&l->cb) != EAI_INPROGRESS; });
  }

  std::mutex mu_;
  std::vector<std::unique_ptr<AsyncLookup>> abandoned_;
};

Reaper& TheReaper() {
  // A function-local static, created on first use and destroyed at process exit, shared by every
  // lookup.
  static Reaper reaper;
  return reaper;
}

// Not found (EAI_NONAME, and EAI_NODATA where defined) and EAI_AGAIN get their own kinds;
// EAI_SYSTEM becomes an errno error without a LookupFailure payload; every other code is kOther
// with glibc's text, so EAI_NONAME for x gives "lookup x: no such host".
kav::Error ClassifyGai(int rc, const std::string& host) {
  const std::string what = "lookup " + host + ": ";
  switch (rc) {
    case EAI_NONAME:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
      return LookupError(what + "no such host", LookupFailure::Kind::kNotFound);
    case EAI_AGAIN:
      return LookupError(what + gai_strerror(rc), LookupFailure::Kind::kTemporary);
    case EAI_SYSTEM:
      return kav::Error::FromErrno(errno, "lookup " + host);
    default:
      return LookupError(what + gai_strerror(rc), LookupFailure::Kind::kOther);
  }
}

std::vector<std::string> AddressesOf(const addrinfo* list) {
  std::vector<std::string> ips;
  for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    // Any entry that is not AF_INET6 is read as an IPv4 socket address.
    const void* src = a->ai_family == AF_INET6
                          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr)
                          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr);
    if (inet_ntop(a->ai_family, src, text, sizeof text) == nullptr) continue;
    // The same address can come back in several entries; only its first appearance is kept, so
    // resolver order is preserved.
    if (std::find(ips.begin(), ips.end(), text) == ips.end()) ips.emplace_back(text);
  }
  return ips;
}

}  // namespace

LookupFn SystemLookup() {
  return [](const kav::Context& ctx, const std::string& host) -> kav::Result<std::vector<std::string>> {
    // The context's own error, or a cancellation error when it reports none, tagged
    // kNotNameService.
    auto cut_short = [&] {
      return LookupError("lookup " + host + ": " + ctx.Err().value_or(kav::ErrCanceled()).What(),
                         LookupFailure::Kind::kNotNameService);
    };
    // Checked once before any request, so an already ended context never reaches the resolver.
    if (ctx.Done()) return kav::Fail(cut_short());
    // Sanitizer builds block in getaddrinfo and cannot be cut short once the call has started.
    if constexpr (!kAsyncLookup) {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* res = nullptr;
      if (int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res); rc != 0) {
        return kav::Fail(ClassifyGai(rc, host));
      }
      std::vector<std::string> ips = AddressesOf(res);
      freeaddrinfo(res);
      return ips;
    }
    TheReaper().Reap();  // frees what earlier cut-short lookups left behind
    auto lookup = std::make_unique<AsyncLookup>(host);
    // getaddrinfo_a takes an array of requests; here it holds the one request.
    gaicb* list[1] = {&lookup->cb};
    // GAI_NOWAIT returns at once; a non-zero result means the request was not queued.
    if (int rc = getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr); rc != 0) return kav::Fail(ClassifyGai(rc, host));
    int rc = 0;
    while ((rc = gai_error(&lookup->cb)) == EAI_INPROGRESS) {
      if (ctx.Done()) {
        // A request glibc is already working on may not cancel (EAI_NOTCANCELED) and still writes
        // into lookup->cb, so it goes to the reaper instead of being freed on return.
        const int cancelled = gai_cancel(&lookup->cb);
        if (cancelled == EAI_NOTCANCELED) TheReaper().Adopt(std::move(lookup));
        return kav::Fail(cut_short());
      }
      // Waits at most 50 ms per round and returns early when the request completes, so an ended
      // context is noticed within about 50 ms.
      const timespec slice{0, 50'000'000};
      gai_suspend(list, 1, &slice);
    }
    if (rc != 0) return kav::Fail(ClassifyGai(rc, host));
    // The result list stays in cb and is freed by the lookup's destructor after AddressesOf has
    // copied the text.
    return AddressesOf(lookup->cb.ar_result);
  };
}

SimpleDNSProvider::SimpleDNSProvider(std::vector<std::string> seed_addrs, const kv::KVLogger* logger,
                                     LookupFn lookup)
    : seed_addrs_(std::move(seed_addrs)), logger_(logger), lookup_(std::move(lookup)) {}

kav::Result<void> SimpleDNSProvider::Resolve(const kav::Context& ctx,
                                             const std::vector<std::string>& addrs) {
  kav::log::Info("Resolving DNS addresses", {{"addrs", kav::log::Value::List(addrs)}});
  std::vector<std::string> result;
  std::vector<std::string> failures;
  for (const std::string& addr : addrs) {
    std::string host = addr;
    std::string port;
    // Without a port the whole address is the host, so seed.local is looked up and its IPs are
    // offered bare.
    if (auto hp = kav::SplitHostPort(addr)) {
      host = hp->host;
      port = hp->port;
    }
    if (host.empty()) {
      result.push_back(addr);  // ":port" means this machine: dialled as 127.0.0.1, nothing to look up
      continue;
    }
    if (IsIPLiteral(host)) {
      result.push_back(addr);
      kav::log::Debug("Address is already an IP", {{"addr", host}});
      continue;
    }
    // Runs without holding mu_, so readers of Addresses are not blocked by a slow name server.
    kav::Result<std::vector<std::string>> ips = lookup_(ctx, host);
    if (!ips) {
      // Prefixing the host makes each failure line name its seed, such as "gone: no such host".
      kav::Error err = kav::Wrap(ips.error(), host);
      LogFailure(host, err);
      failures.push_back(err.What());
      continue;
    }
    // JoinHostPort brackets IPv6 addresses, so fd00::1 with port 7000 becomes [fd00::1]:7000.
    for (const std::string& ip : *ips) result.push_back(port.empty() ? ip : kav::JoinHostPort(ip, port));
    kav::log::Debug("resolved DNS name", {{"host", host}, {"ips", kav::log::Value::List(*ips)}});
  }
  {
    std::unique_lock lock(mu_);
    // Replaced even when empty, which makes Addresses fall back to the seeds after a run that
    // resolved nothing.
    resolved_addrs_ = result;
  }
  kav::log::Info("DNS addresses resolved", {{"resolved", kav::log::Value::List(result)}});
  // Empty input, or names that resolved to no addresses, leave the result empty without failures
  // and still succeed.
  if (result.empty() && !failures.empty()) {
    std::string joined;
    for (const auto& f : failures) joined += (joined.empty() ? "" : "\n") + f;
    return kav::Fail(kav::Wrap(kav::Error(joined), "all DNS resolutions failed"));
  }
  return {};
}

std::vector<std::string> SimpleDNSProvider::Addresses() const {
  std::shared_lock lock(mu_);
  return resolved_addrs_.empty() ? seed_addrs_ : resolved_addrs_;
}

}  // namespace quarn::gossip
