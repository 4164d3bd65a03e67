// Owning handles for libcurl objects, and the one-time global set-up of the library.
//
// Each handle type frees its object in its deleter, so a handle can never leak on an early return.
// Handles are not thread-safe; libcurl allows an object to move between threads as long as only one
// thread uses it at a time.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string_view>

#include "base/error.h"

namespace kav::proxy::upstream {

struct CurlEasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct CurlMultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct CurlShareDeleter {
  void operator()(CURLSH* share) const { curl_share_cleanup(share); }
};
struct CurlSlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

using CurlEasyPtr = std::unique_ptr<CURL, CurlEasyDeleter>;
using CurlMultiPtr = std::unique_ptr<CURLM, CurlMultiDeleter>;
using CurlSharePtr = std::unique_ptr<CURLSH, CurlShareDeleter>;
using CurlSlistPtr = std::unique_ptr<curl_slist, CurlSlistDeleter>;

// Initialises libcurl once per process (thread-safe; later calls return at once).
void EnsureCurlGlobalInit();

// The one translation of libcurl's result codes into errors: "<context>: <detail>", where the
// detail is curl's error buffer when it holds a message, else curl's text for the code.
Error CurlError(CURLcode code, std::string_view error_buffer, std::string_view context);
Error CurlMultiError(CURLMcode code, std::string_view context);

}  // namespace kav::proxy::upstream
