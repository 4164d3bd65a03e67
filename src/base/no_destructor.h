// A process-wide object that is never destroyed: for objects that threads still running while the
// process exits may use (a static object would be destroyed under them). Construction is as
// thread-safe as the static it is declared as; the object is then as thread-safe as T.
#pragma once

#include <new>
#include <utility>

namespace kav {

template <typename T>
class NoDestructor {
 public:
  template <typename... Args>
  explicit NoDestructor(Args&&... args) {
    new (storage_) T(std::forward<Args>(args)...);
  }
  NoDestructor(const NoDestructor&) = delete;
  NoDestructor& operator=(const NoDestructor&) = delete;

  T& operator*() { return *Get(); }
  T* operator->() { return Get(); }

 private:
  T* Get() { return std::launder(reinterpret_cast<T*>(storage_)); }

  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace kav
