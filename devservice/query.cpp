/*
 * Takes raw query text apart in steps the caller combines: split first, decode each piece, then
 * check the decoded bytes. Splitting cannot fail, decoding reports malformed escapes, and the text
 * check judges bytes that decoding lets through. The functions share no state.
 */
#include "query.h"

namespace nivro::devservice {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// "a=1&&b=x=y&c" gives ("a", "1"), ("b", "x=y") and ("c", ""). Order and duplicates are kept, so
// the caller has to deal with repeated names.
std::vector<std::pair<std::string, std::string>> split_query(std::string_view raw) {
    std::vector<std::pair<std::string, std::string>> pairs;
    while (!raw.empty()) {
        auto amp = raw.find('&');
        std::string_view pair = raw.substr(0, amp);
        raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
        if (pair.empty()) continue;
        auto eq = pair.find('=');
        if (eq == std::string_view::npos) {
            pairs.emplace_back(std::string(pair), std::string());
        } else {
            pairs.emplace_back(std::string(pair.substr(0, eq)), std::string(pair.substr(eq + 1)));
        }
    }
    return pairs;
}

std::optional<std::string> percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Both digits must exist: "%4" at the end fails, while in "%41" the index i + 2 is the
        // last character.
        if (i + 2 >= text.size()) return std::nullopt;
        int hi = hex_value(text[i + 1]);
        int lo = hex_value(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // "%2C" gives 2 * 16 + 12 = 44, the comma. Any byte value can result, even NUL or part of
        // a UTF-8 sequence, which is why callers go on to is_plain_text.
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

// Empty text passes, so callers test for it themselves.
bool is_plain_text(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if (c < 0x20 || c == 0x7F) return false;
            ++i;
            continue;
        }
        // The lead byte tells how many continuation bytes follow and supplies the top bits of the
        // code point. A stray continuation byte, or a lead of 0xF8 and above, is refused.
        std::size_t extra;
        unsigned int code;
        if ((c & 0xE0) == 0xC0) {
            extra = 1;
            code = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            code = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            code = c & 0x07;
        } else {
            return false;
        }
        if (i + extra >= text.size()) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            auto cc = static_cast<unsigned char>(text[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            // Each byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
            code = (code << 6) | (cc & 0x3F);
        }
        // Overlong forms, surrogates, beyond U+10FFFF and C1 controls.
        static constexpr unsigned int min_for_length[] = {0, 0x80, 0x800, 0x10000};
        // The table is indexed by extra. C0 AF decodes to 0x2F, below the 0x80 that two bytes must
        // reach, so it is refused.
        if (code < min_for_length[extra] || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF ||
            (code >= 0x80 && code <= 0x9F)) {
            return false;
        }
        i += extra + 1;
    }
    return true;
}

}  // namespace nivro::devservice
