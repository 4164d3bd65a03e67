// The allocator's tunables, when the operator sets any, win over the program's own thresholds.
#include "quarn/common/heap_tuning.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

namespace quarn::common {
namespace {

// Sets GLIBC_TUNABLES for one scope and puts back what was there.
class ScopedTunables {
 public:
  explicit ScopedTunables(const char* value) {
    if (const char* old = ::getenv(kName)) old_ = old;
    if (value != nullptr) {
      ::setenv(kName, value, 1);
    } else {
      ::unsetenv(kName);
    }
  }
  ~ScopedTunables() {
    if (old_) {
      ::setenv(kName, old_->c_str(), 1);
    } else {
      ::unsetenv(kName);
    }
  }

 private:
  static constexpr const char* kName = "GLIBC_TUNABLES";
  std::optional<std::string> old_;
};

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// A sanitizer brings its own allocator, which may take or refuse glibc's settings.
constexpr bool kGlibcAllocator = false;
#else
constexpr bool kGlibcAllocator = true;
#endif

TEST(KeepFreedMemoryForReuse, TheOperatorsAllocatorTunablesWin) {
  struct Case {
    const char* tunables;
    bool applied;
  };
  const Case cases[] = {
      {nullptr, true},
      {"", true},
      {"glibc.rtld.nns=2", true},  // tunables of something else than the allocator
      {"glibc.malloc.trim_threshold=1048576", false},
      {"glibc.rtld.nns=2:glibc.malloc.mmap_threshold=65536", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tunables != nullptr ? c.tunables : "(unset)");
    ScopedTunables scoped(c.tunables);
    const bool applied = KeepFreedMemoryForReuse();
    if (!c.applied || kGlibcAllocator) {
      EXPECT_EQ(applied, c.applied);
    }
  }
}

}  // namespace
}  // namespace quarn::common
