#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nivro::devservice {

// Splits a raw query ("a=1&b=x%2Cy") on "&" and the first "=" of each pair, without
// decoding: a list value must be split on its literal separators before its items
// are decoded, so that an encoded separator stays inside its item.
std::vector<std::pair<std::string, std::string>> split_query(std::string_view raw);

// Strict RFC 3986 percent-decoding: "%" must be followed by two hex digits, "+" is a
// plus. Nothing when the text is malformed.
std::optional<std::string> percent_decode(std::string_view text);

// Well-formed UTF-8 without control characters.
bool is_plain_text(std::string_view text);

}  // namespace nivro::devservice
