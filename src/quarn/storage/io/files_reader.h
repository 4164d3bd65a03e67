// The stream through which value bytes flow into and out of the storage files: the system's one
// byte-stream interface (base/stream.h), under the names the store's API has always used.
//
// Ownership of a stream returned by the storage engine passes to the caller, and destroying it is
// what releases whatever it holds (descriptor, read lock). One thread at a time.
#pragma once

#include "base/error.h"
#include "base/readers.h"
#include "base/stream.h"

namespace quarn::storage {

using Reader = kav::Reader;
// Reads a borrowed byte range; the bytes must outlive the reader.
using MemoryReader = kav::BytesReader;

// "value ends before its recorded length": a stored value whose file ends early. Such a stream
// reports this error rather than a short success, so a truncated value is never served as whole.
const kav::Error& ErrShortValue();

}  // namespace quarn::storage
