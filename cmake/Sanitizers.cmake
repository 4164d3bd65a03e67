# -DKAV_SANITIZE=address|thread|undefined
set(KAV_SANITIZE "" CACHE STRING "Sanitizer to build with: address, thread or undefined")
if(KAV_SANITIZE STREQUAL "address")
  # g++ 12 under ASan reports maybe-uninitialized falsely inside Boost.Beast's parser.
  add_compile_options(-fsanitize=address -fno-omit-frame-pointer -Wno-maybe-uninitialized)
  add_link_options(-fsanitize=address)
elseif(KAV_SANITIZE STREQUAL "thread")
  # Boost.Asio uses std::atomic_thread_fence, which TSan cannot model; gRPC, absl and protobuf are
  # not instrumented, so races inside them are suppressed (tsan.supp).
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  add_link_options(-fsanitize=thread)
elseif(KAV_SANITIZE STREQUAL "undefined")
  add_compile_options(-fsanitize=undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=undefined)
elseif(NOT KAV_SANITIZE STREQUAL "")
  message(FATAL_ERROR "KAV_SANITIZE must be address, thread or undefined, not '${KAV_SANITIZE}'")
endif()
