#pragma once

#include <cstddef>
#include <string_view>

namespace nivro {

// Whether no array or object in `text` opens deeper than `limit`, brackets inside strings not
// counted: checked before parsing, since a value nested without bound costs recursion in
// every later dump, comparison and copy. Exact for valid JSON; anything else fails to parse.
bool json_nesting_within(std::string_view text, std::size_t limit);

}  // namespace nivro
