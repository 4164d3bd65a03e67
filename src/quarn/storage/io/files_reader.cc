/*
 * Defines the one shared error value for a stored value whose file ends before its recorded
 * length.
 */
#include "quarn/storage/io/files_reader.h"

namespace quarn::storage {

const kav::Error& ErrShortValue() {
  static const kav::Error err("value ends before its recorded length");
  return err;
}

}  // namespace quarn::storage
