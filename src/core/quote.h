#pragma once
// A text in double quotes for messages and logs.

#include <string>
#include <string_view>

namespace orvo::quote {

// s in double quotes as Go's %q writes it for the texts used here: the
// quote and the backslash escaped with a backslash; \n \r \t \a \b \f \v
// by name; other control characters as \xNN; every other byte, UTF-8
// included, as it is.
std::string Quote(std::string_view s);

}  // namespace orvo::quote
