#include "proxy/upstream/curl_handles.h"

#include <mutex>
#include <string>

namespace kav::proxy::upstream {

void EnsureCurlGlobalInit() {
  // Never paired with curl_global_cleanup: handles may live until the process exits, and the
  // library's global state must outlive all of them.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Error CurlError(CURLcode code, std::string_view error_buffer, std::string_view context) {
  std::string message(context);
  message += ": ";
  if (!error_buffer.empty()) {
    message += error_buffer;
  } else {
    message += curl_easy_strerror(code);
  }
  return Error(std::move(message));
}

Error CurlMultiError(CURLMcode code, std::string_view context) {
  std::string message(context);
  message += ": ";
  message += curl_multi_strerror(code);
  return Error(std::move(message));
}

}  // namespace kav::proxy::upstream
