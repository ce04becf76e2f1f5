#pragma once

#include <optional>
#include <string_view>

namespace nivro::platform {

// The status code of an HTTP/1.x status line ("HTTP/1.1 200 OK", its line end optional),
// or nothing when the client cannot read the line: another name or version form, a code
// that is not three digits, anything but a space or the end after the code, or a control
// character in the reason. The transports on their own take such lines for some status
// (libcurl reads "HTTP/x 303" as a 200), so both transports hold every head to this form.
inline std::optional<int> status_of_line(std::string_view line) {
    if (line.ends_with("\r\n")) {
        line.remove_suffix(2);
    } else if (line.ends_with('\n')) {
        line.remove_suffix(1);
    }
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    // "HTTP/" DIGIT "." DIGIT SP 3DIGIT
    if (line.size() < 12 || !line.starts_with("HTTP/") || !digit(line[5]) || line[6] != '.' ||
        !digit(line[7]) || line[8] != ' ' || !digit(line[9]) || !digit(line[10]) ||
        !digit(line[11])) {
        return std::nullopt;
    }
    const int code = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
    if (code < 100) return std::nullopt;
    std::string_view rest = line.substr(12);
    if (!rest.empty() && rest.front() != ' ') return std::nullopt;
    for (char c : rest) {
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && c != '\t') || u == 0x7f) return std::nullopt;
    }
    return code;
}

}  // namespace nivro::platform
