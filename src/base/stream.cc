/*
 * Defines the shared end-of-stream error and the base SkipFile, which fails for readers without a
 * file range.
 */
#include "base/stream.h"

#include <string>

namespace kav {

const Error& ErrUnexpectedEnd() {
  static const Error err("unexpected end of stream");
  return err;
}

Result<void> Reader::SkipFile(int64_t n) {
  return Fail("skip of " + std::to_string(n) + " bytes outside the stream's file range");
}

}  // namespace kav
