// XML character-data escaping for the documents the gateway writes itself.
#pragma once

#include <string>
#include <string_view>

namespace kav::s3err {

// Appends `text` escaped as XML character data: & < > " ' as entities, tab, line feed and carriage
// return as character references, and every byte sequence that is not valid UTF-8 or not a
// character XML allows (other control characters, for instance) as U+FFFD, so that the document
// stays well-formed whatever a client put in its request path. Thread-safe; never fails.
void AppendXmlEscaped(std::string& out, std::string_view text);

}  // namespace kav::s3err
