// Go's "%q" quoting of texts, used in error messages that name an input.
#pragma once

#include <string>
#include <string_view>

namespace kav {

// `text` between double quotes with Go's escapes: \" \\ \a \b \f \n \r \t \v, other control
// characters as \xNN (or \u00NN), invalid UTF-8 bytes as \xNN; printable UTF-8 is kept as it is.
std::string Quote(std::string_view text);

}  // namespace kav
