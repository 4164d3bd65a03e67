#include "proxy/upstream/curl_transfer.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "http/event_loop.h"
#include "http/headers.h"

namespace kav::proxy::upstream {
namespace {

// A safety net only: a context's end wakes the poll at once, and curl shortens the wait to its own
// timers (the overall time-out among them).
constexpr int kPollIntervalMs = 1000;

// Larger than curl's 16 KiB default, so that a large object moves in fewer callbacks.
constexpr long kSocketBufferSize = 64 * 1024;

std::string_view TrimWhitespace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

bool HasControlBytes(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// Headers that curl must not send or add on its own account: the body's framing is curl's to write
// from the declared length, and Expect would hold the body back for a 100 Continue.
bool IsFramingHeader(std::string_view name) {
  return http::EqualFold(name, "Content-Length") || http::EqualFold(name, "Expect");
}

// Appends one line to a curl list; false when out of memory.
bool AppendLine(CurlSlistPtr& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown == nullptr) return false;
  (void)list.release();
  list.reset(grown);
  return true;
}

Result<CurlSlistPtr> BuildHeaderList(const http::Headers& headers) {
  CurlSlistPtr list;
  auto append = [&list](const std::string& line) { return AppendLine(list, line); };
  bool has_accept = false;
  for (const http::Headers::Field& field : headers) {
    if (IsHopByHopHeader(field.name) || IsFramingHeader(field.name)) continue;
    if (field.name.empty() || HasControlBytes(field.name) || HasControlBytes(field.value) ||
        field.name.find(':') != std::string::npos) {
      return Fail("upstream request: invalid header field " + field.name);
    }
    if (http::EqualFold(field.name, "Accept")) has_accept = true;
    // "Name;" is curl's way to send a header with an empty value.
    const std::string line =
        field.value.empty() ? field.name + ";" : field.name + ": " + field.value;
    if (!append(line)) return Fail("upstream request: out of memory");
  }
  // "Name:" removes a header that curl would add by itself.
  if (!append("Expect:") || (!has_accept && !append("Accept:"))) {
    return Fail("upstream request: out of memory");
  }
  return list;
}

bool MethodCarriesBody(std::string_view method) {
  return method == "PUT" || method == "POST" || method == "PATCH";
}

}  // namespace

CurlTransfer::CurlTransfer(std::shared_ptr<HandlePool> pool, std::unique_ptr<HandlePool::Entry> entry,
                           ContextPtr ctx, UpstreamRequest request)
    : pool_(std::move(pool)),
      entry_(std::move(entry)),
      ctx_(std::move(ctx)),
      upload_(std::move(request.body)),
      upload_remaining_(request.content_length) {}

Result<std::unique_ptr<CurlTransfer>> CurlTransfer::Start(std::shared_ptr<HandlePool> pool,
                                                          const ContextPtr& ctx,
                                                          const Settings& settings,
                                                          UpstreamRequest request) {
  if (auto err = ctx->Err()) return Fail(Wrap(*err, "upstream request failed"));
  KAV_ASSIGN_OR_RETURN(std::unique_ptr<HandlePool::Entry> entry, pool->Acquire());
  const std::string method = request.method;
  const std::string url = request.url;
  const http::Headers headers = std::move(request.headers);
  std::unique_ptr<CurlTransfer> transfer(
      new CurlTransfer(std::move(pool), std::move(entry), ctx, std::move(request)));
  KAV_RETURN_IF_ERROR(transfer->Configure(settings, method, url, headers));

  CURLM* multi = transfer->entry_->multi.get();
  const CURLMcode added = curl_multi_add_handle(multi, transfer->entry_->easy.get());
  if (added != CURLM_OK) {
    transfer->reusable_ = false;
    return Fail(CurlMultiError(added, "upstream request failed"));
  }
  transfer->attached_ = true;
  transfer->wake_ = ctx->OnDone([multi] { curl_multi_wakeup(multi); });

  transfer->DriveUntil([t = transfer.get()] { return t->headers_done_; });
  if (!transfer->headers_done_) {
    return Fail(transfer->error_ ? *transfer->error_
                                 : Error("upstream request failed: answer ended before its headers"));
  }
  return transfer;
}

CurlTransfer::~CurlTransfer() {
  wake_.Reset();
  Detach();
  // Only a handle whose transfer ran to its end goes back to the pool: curl keeps state of a
  // transfer that stopped early (failed, or dropped before its end) past curl_easy_reset, and then
  // refuses to configure that handle again (CURLOPT_BUFFERSIZE gives CURLE_BAD_FUNCTION_ARGUMENT).
  if (entry_ && reusable_ && finished_ && !error_) {
    // Drops the pointers into this transfer (callbacks, header list) before the handle waits idle.
    curl_easy_reset(entry_->easy.get());
    pool_->Release(std::move(entry_));
  }
}

Result<void> CurlTransfer::Configure(const Settings& settings, const std::string& method,
                                     const std::string& url, const http::Headers& headers) {
  KAV_ASSIGN_OR_RETURN(header_list_, BuildHeaderList(headers));
  for (const std::string& entry : settings.resolve_overrides) {
    if (!AppendLine(resolve_list_, entry)) return Fail("upstream request: out of memory");
  }
  CURL* easy = entry_->easy.get();
  curl_easy_reset(easy);
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(easy, option, value);
  };
  set(CURLOPT_SHARE, pool_->Share());
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_PATH_AS_IS, 1L);  // the object fetched is the object that was routed
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_PROXY, "");  // direct connections, whatever the environment says
  // curl's defaults, stated so that no later change can lose them: the upstream's certificate must
  // chain to a trusted authority and name the host of the URL.
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (!settings.ca_file.empty()) {
    // In place of the system's store: the built-in certificate directory is dropped too.
    set(CURLOPT_CAINFO, std::string(settings.ca_file).c_str());  // copied
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_HTTP_CONTENT_DECODING, 0L);  // bodies reach the client as the upstream sent them
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(settings.timeout.count()));
  set(CURLOPT_MAXAGE_CONN,
      static_cast<long>(std::max<int64_t>(1, (settings.max_idle_connection_age.count() + 999) / 1000)));
  set(CURLOPT_TCP_KEEPALIVE, 1L);
  set(CURLOPT_BUFFERSIZE, kSocketBufferSize);
  set(CURLOPT_UPLOAD_BUFFERSIZE, kSocketBufferSize);
  set(CURLOPT_ERRORBUFFER, error_buffer_);
  set(CURLOPT_HTTPHEADER, header_list_.get());
  if (resolve_list_) set(CURLOPT_RESOLVE, resolve_list_.get());
  set(CURLOPT_HEADERFUNCTION, &CurlTransfer::OnHeader);
  set(CURLOPT_HEADERDATA, this);
  set(CURLOPT_WRITEFUNCTION, &CurlTransfer::OnBody);
  set(CURLOPT_WRITEDATA, this);
  set(CURLOPT_XFERINFOFUNCTION, &CurlTransfer::OnProgress);
  set(CURLOPT_XFERINFODATA, this);
  set(CURLOPT_NOPROGRESS, 0L);

  const bool has_body = upload_ != nullptr && upload_remaining_ != 0;
  if (method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else if (has_body || MethodCarriesBody(method)) {
    if (!has_body) upload_remaining_ = 0;  // an empty body still declares Content-Length: 0
    set(CURLOPT_UPLOAD, 1L);
    set(CURLOPT_READFUNCTION, &CurlTransfer::OnUpload);
    set(CURLOPT_READDATA, this);
    set(CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(upload_remaining_));
    if (method != "PUT") set(CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method != "GET") {
    set(CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (rc != CURLE_OK) return Fail(CurlError(rc, {}, "upstream request: cannot configure curl"));
  return {};
}

template <typename Ready>
void CurlTransfer::DriveUntil(Ready ready) {
  CURLM* multi = entry_->multi.get();
  while (!finished_ && !ready()) {
    if (auto err = ctx_->Err()) {
      Finish(Wrap(*err, "upstream request failed"));
      return;
    }
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc == CURLM_OK) {
      CollectFinished();
      if (finished_ || ready()) return;
      // A look first: only a wait for a slow upstream tells the server's event loops that this
      // worker sleeps (so that another takes the events meanwhile).
      int ready_fds = 0;
      mc = curl_multi_poll(multi, nullptr, 0, 0, &ready_fds);
      if (mc == CURLM_OK && ready_fds == 0) {
        http::BlockingWait waiting;
        mc = curl_multi_poll(multi, nullptr, 0, kPollIntervalMs, nullptr);
      }
    }
    if (mc != CURLM_OK) {
      reusable_ = false;
      Finish(CurlMultiError(mc, "upstream request failed"));
    }
  }
}

void CurlTransfer::CollectFinished() {
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(entry_->multi.get(), &queued)) {
    if (msg->msg != CURLMSG_DONE || msg->easy_handle != entry_->easy.get()) continue;
    const CURLcode code = msg->data.result;
    if (code == CURLE_OK) {
      Finish(headers_done_ ? std::nullopt
                           : std::optional<Error>(Error(
                                 "upstream request failed: answer ended before its headers")));
    } else {
      Finish(ErrorFor(code));
    }
    return;  // msg is invalid once the handle is detached
  }
}

Error CurlTransfer::ErrorFor(CURLcode code) const {
  // A failing callback and an ended context are the real causes of the aborts they provoke.
  if (callback_error_) return Wrap(*callback_error_, "upstream request failed");
  if (auto err = ctx_->Err()) return Wrap(*err, "upstream request failed");
  return CurlError(code, error_buffer_, "upstream request failed");
}

void CurlTransfer::Finish(std::optional<Error> error) {
  Detach();
  finished_ = true;
  error_ = std::move(error);
}

void CurlTransfer::Detach() {
  if (!attached_) return;
  // Removing a transfer that has not completed closes its connection rather than reusing it.
  if (curl_multi_remove_handle(entry_->multi.get(), entry_->easy.get()) != CURLM_OK) reusable_ = false;
  attached_ = false;
}

size_t CurlTransfer::TakeBuffered(std::span<char> buffer) {
  const size_t n = std::min(Buffered(), buffer.size());
  std::memcpy(buffer.data(), body_.data() + body_pos_, n);
  body_pos_ += n;
  if (body_pos_ == body_.size()) {
    body_.clear();
    body_pos_ = 0;
  }
  return n;
}

void CurlTransfer::Resume() {
  paused_ = false;
  if (CURLcode rc = curl_easy_pause(entry_->easy.get(), CURLPAUSE_CONT); rc != CURLE_OK) Finish(ErrorFor(rc));
}

Result<size_t> CurlTransfer::Read(std::span<char> buffer) {
  if (buffer.empty()) return size_t{0};
  for (;;) {
    if (Buffered() > 0) return TakeBuffered(buffer);
    if (finished_) {
      if (error_) return Fail(*error_);
      return size_t{0};
    }
    if (paused_) {
      Resume();
      continue;
    }
    DriveUntil([this] { return Buffered() > 0; });
  }
}

size_t CurlTransfer::ReadNoWait(std::span<char> buffer) {
  size_t n = TakeBuffered(buffer);
  // Each step reads what the socket holds (one receive buffer's worth); stop at the first that
  // brings nothing, so this never waits for the upstream.
  while (n < buffer.size() && !finished_ && !ctx_->Done()) {
    if (paused_) Resume();
    if (Buffered() == 0) {
      int running = 0;
      if (CURLMcode mc = curl_multi_perform(entry_->multi.get(), &running); mc != CURLM_OK) {
        reusable_ = false;
        Finish(CurlMultiError(mc, "upstream request failed"));
        break;
      }
      CollectFinished();
      if (Buffered() == 0) break;
    }
    n += TakeBuffered(buffer.subspan(n));
  }
  return n;
}

template <typename Work>
bool CurlTransfer::Guarded(std::string_view what, Work work) noexcept {
  try {
    work();
    return true;
  } catch (const std::exception& e) {
    if (!callback_error_) callback_error_ = Error(std::string(what) + ": " + e.what());
  } catch (...) {
    if (!callback_error_) callback_error_ = Error(std::string(what) + ": unknown exception");
  }
  return false;
}

size_t CurlTransfer::OnHeader(char* data, size_t size, size_t count, void* self_ptr) noexcept {
  auto* self = static_cast<CurlTransfer*>(self_ptr);
  const bool parsed =
      self->Guarded("reading answer headers",
                    [&] { self->ParseHeaderLine(std::string_view(data, size * count)); });
  return parsed ? size * count : 0;  // any other count ends the transfer
}

void CurlTransfer::ParseHeaderLine(std::string_view line) {
  if (headers_done_) return;  // trailers of a chunked answer
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim 1xx answer's headers are forgotten.
    headers_.Clear();
    status_code_ = 0;
    const size_t space = line.find(' ');
    if (space != std::string_view::npos) {
      std::string_view code = line.substr(space + 1, 3);
      std::from_chars(code.data(), code.data() + code.size(), status_code_);
    }
    return;
  }
  const std::string_view trimmed = TrimWhitespace(line);
  if (trimmed.empty()) {
    if (status_code_ >= 200) {
      headers_done_ = true;
      std::string_view length = headers_.Get("Content-Length");
      int64_t parsed = -1;
      auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), parsed);
      content_length_ =
          (ec == std::errc() && end == length.data() + length.size() && parsed >= 0) ? parsed : -1;
    }
    return;
  }
  const size_t colon = trimmed.find(':');
  if (colon == std::string_view::npos || colon == 0) return;
  const std::string_view name = TrimWhitespace(trimmed.substr(0, colon));
  if (IsHopByHopHeader(name)) return;
  headers_.Add(name, std::string(TrimWhitespace(trimmed.substr(colon + 1))));
}

size_t CurlTransfer::OnBody(char* data, size_t size, size_t count, void* self_ptr) noexcept {
  auto* self = static_cast<CurlTransfer*>(self_ptr);
  if (self->Buffered() >= kPauseThreshold) {
    // curl keeps these bytes and hands them over again when the reader resumes the transfer.
    self->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  const bool kept = self->Guarded("reading answer body", [&] {
    self->body_.insert(self->body_.end(), data, data + size * count);
  });
  return kept ? size * count : 0;  // any other count ends the transfer
}

size_t CurlTransfer::OnUpload(char* data, size_t size, size_t count, void* self_ptr) noexcept {
  auto* self = static_cast<CurlTransfer*>(self_ptr);
  if (self->ctx_->Done()) return CURL_READFUNC_ABORT;
  size_t want = size * count;
  if (self->upload_remaining_ >= 0) {
    want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(want), self->upload_remaining_));
  }
  if (want == 0 || self->upload_ == nullptr) return 0;
  // The body reader is foreign code: it may throw, and an exception must not cross curl.
  Result<size_t> n = size_t{0};
  if (!self->Guarded("reading request body",
                     [&] { n = self->upload_->Read(std::span<char>(data, want)); })) {
    return CURL_READFUNC_ABORT;
  }
  if (!n) {
    self->callback_error_ = Wrap(n.error(), "reading request body");
    return CURL_READFUNC_ABORT;
  }
  if (*n > want) {  // would overrun curl's buffer
    self->callback_error_ = Error("reading request body: reader returned more than it was asked for");
    return CURL_READFUNC_ABORT;
  }
  if (*n == 0 && self->upload_remaining_ > 0) {
    self->callback_error_ = Error("reading request body: body ended " +
                                  std::to_string(self->upload_remaining_) +
                                  " bytes short of its declared length");
    return CURL_READFUNC_ABORT;
  }
  if (self->upload_remaining_ >= 0) self->upload_remaining_ -= static_cast<int64_t>(*n);
  return *n;
}

int CurlTransfer::OnProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
  return static_cast<CurlTransfer*>(self)->ctx_->Done() ? 1 : 0;
}

}  // namespace kav::proxy::upstream
