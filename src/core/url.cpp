/*
 * Turns text into URL-ready ASCII in two ways. whatwg_normalize takes a whole address and leaves
 * its structure and existing escapes alone, so "%20" stays "%20". percent_encode_component takes a
 * single value and encodes "%" and every delimiter too, so "%20" becomes "%2520". Use the second
 * before joining values into an address, not after.
 */
#include "core/url.h"

#include <cctype>

namespace nivro {
namespace {

constexpr char hex_digits[] = "0123456789ABCDEF";

void append_encoded(std::string& out, unsigned char c) {
    out += '%';
    // The high half comes first: 0xE9 gives "E" and then "9", so "%E9".
    out += hex_digits[c >> 4];
    out += hex_digits[c & 0xF];
}

bool in_path_set(unsigned char c) {
    return c < 0x20 || c > 0x7E || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`' ||
           c == '{' || c == '}';
}

// Differs from the path set: the apostrophe is encoded here, while the backtick and braces are
// not.
bool in_query_set(unsigned char c) {
    return c < 0x20 || c > 0x7E || c == ' ' || c == '"' || c == '<' || c == '>' || c == '\'';
}

// Only `text` is lowered, so `prefix` has to be given in lower case.
bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> whatwg_normalize(std::string_view input) {
    // The parser trims C0 controls and spaces at both ends and drops tabs and newlines.
    while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
    while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
    std::string text;
    text.reserve(input.size());
    for (char c : input) {
        if (c != '\t' && c != '\n' && c != '\r') text += c;
    }

    std::size_t scheme_len;
    // Tested after tabs and newlines are gone, so a scheme broken across two lines is still
    // recognised.
    if (starts_with_nocase(text, "https://")) {
        scheme_len = 8;
    } else if (starts_with_nocase(text, "http://")) {
        scheme_len = 7;
    } else {
        return std::nullopt;
    }

    // A backslash ends the host as a slash does. User name and port, if present, are part of this
    // stretch.
    std::size_t host_end = text.find_first_of("/?#\\", scheme_len);
    if (host_end == std::string::npos) host_end = text.size();
    if (host_end == scheme_len) return std::nullopt;
    for (std::size_t i = scheme_len; i < host_end; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // A host with non-ASCII characters is refused, not converted to its ASCII form.
        if (c <= 0x20 || c >= 0x7F) return std::nullopt;
    }

    std::string out;
    out.reserve(text.size() + 16);
    for (std::size_t i = 0; i < scheme_len; ++i) {
        out += static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
    }
    out.append(text, scheme_len, host_end - scheme_len);

    enum class Part { path, query } part = Part::path;
    if (host_end == text.size() || (text[host_end] != '/' && text[host_end] != '\\')) out += '/';
    for (std::size_t i = host_end; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '#') break;  // the fragment is never sent
        if (part == Part::path) {
            // Only the first "?" switches to the query; later ones are ordinary query characters.
            if (c == '?') {
                part = Part::query;
                out += '?';
            } else if (c == '\\') {
                out += '/';  // special schemes read a backslash as a slash
            } else if (in_path_set(c)) {
                append_encoded(out, c);
            } else {
                out += static_cast<char>(c);
            }
        } else if (in_query_set(c)) {
            append_encoded(out, c);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string percent_encode_component(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        unsigned char c = static_cast<unsigned char>(ch);
        // isalnum follows the C locale in force and may accept bytes above 0x7F; the second test
        // keeps those encoded. A two-byte character such as C3 A9 becomes "%C3%A9".
        if (std::isalnum(c) && c < 0x80) {
            out += ch;
        } else if (c == '-' || c == '.' || c == '_' || c == '~') {
            out += ch;
        } else {
            append_encoded(out, c);
        }
    }
    return out;
}

}  // namespace nivro
