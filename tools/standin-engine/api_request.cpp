/*
 * Turns the bytes of one connection into HTTP requests and decodes the escapes in their targets.
 * RequestReader::next collects bytes through fill until a whole head is in buffer_, cuts it into
 * request line and headers, then drops the body. What is left in buffer_ belongs to the request
 * after it, so one reader has to serve the connection from start to end, and an outcome other than
 * `request` leaves no dependable place to go on from. percent_decode and query_value are for later
 * use on the path and query, which next leaves encoded.
 */
#include "api_request.h"

#include <algorithm>
#include <cctype>

namespace nivro::standin {
namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    // tolower is undefined for negative values, so a byte above 127 has to pass as unsigned char.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// `token` must be given in lower case, since only the list is lowered. Blanks around an entry
// don't count: "Keep-Alive, Close" yields "keep-alive" and "close".
bool has_token(std::string_view list, std::string_view token) {
    const std::string text = lower(list);
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(',', start);
        if (end == std::string::npos) end = text.size();
        if (trim(std::string_view(text).substr(start, end - start)) == token) return true;
        start = end + 1;
    }
    return false;
}

}  // namespace

std::string ApiRequest::header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : std::string(trim(it->second));
}

bool RequestReader::fill() {
    char chunk[4096];
    const long n = receive_(chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
}

ReadOutcome RequestReader::next(ApiRequest& out, std::string& refusal) {
    out = ApiRequest{};
    refusal.clear();
    std::size_t end = std::string::npos;
    for (;;) {
        // Blank lines before a request line are allowed.
        std::size_t skip = 0;
        while (skip < buffer_.size() && (buffer_[skip] == '\r' || buffer_[skip] == '\n')) ++skip;
        buffer_.erase(0, skip);
        end = buffer_.find("\r\n\r\n");
        if (end != std::string::npos) break;
        if (buffer_.size() > max_head_bytes) return ReadOutcome::too_large;
        if (!fill()) return ReadOutcome::closed;
    }
    // One fill can bring up to 4096 bytes, so the end of the head may turn up beyond a limit the
    // buffer had not passed before.
    if (end > max_head_bytes) return ReadOutcome::too_large;
    const std::string head = buffer_.substr(0, end);
    buffer_.erase(0, end + 4);

    std::size_t line_end = head.find("\r\n");
    const std::string_view request_line = std::string_view(head).substr(0, line_end);
    // Exactly two blanks must split the line. In "GET /a?b HTTP/1.1" they are at 3 and 8, which
    // gives the target "/a?b".
    const std::size_t first = request_line.find(' ');
    const std::size_t second =
        first == std::string_view::npos ? first : request_line.find(' ', first + 1);
    if (second == std::string_view::npos ||
        request_line.find(' ', second + 1) != std::string_view::npos)
        return ReadOutcome::malformed;
    out.method = request_line.substr(0, first);
    const std::string_view target = request_line.substr(first + 1, second - first - 1);
    const std::string_view version = request_line.substr(second + 1);
    if (out.method.empty() || target.empty() || (version != "HTTP/1.1" && version != "HTTP/1.0"))
        return ReadOutcome::malformed;
    const std::size_t mark = target.find('?');
    out.path = target.substr(0, mark);
    if (mark != std::string_view::npos) out.query = target.substr(mark + 1);

    // line_end is where the line before ended; npos means the head has no more lines. The last
    // header has no line end of its own, because the head was cut before the closing \r\n\r\n, so
    // it runs to the end of the head.
    while (line_end != std::string::npos) {
        const std::size_t start = line_end + 2;
        line_end = head.find("\r\n", start);
        const std::string_view line = std::string_view(head).substr(
            start, line_end == std::string::npos ? std::string::npos : line_end - start);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) {
            refusal = "malformed MIME header line";
            return ReadOutcome::malformed;
        }
        out.headers.emplace(lower(line.substr(0, colon)),
                            std::string(trim(line.substr(colon + 1))));
    }

    const bool http11 = version == "HTTP/1.1";
    if (http11 && !out.headers.contains("host")) {
        refusal = "missing required Host header";
        return ReadOutcome::malformed;
    }
    const std::string connection = out.header("connection");
    // HTTP/1.1 stays open unless told "close"; HTTP/1.0 closes unless told "keep-alive".
    out.keep_alive = http11 ? !has_token(connection, "close") : has_token(connection, "keep-alive");

    // A body is read and dropped, so that the next request starts where it should.
    if (out.headers.contains("transfer-encoding")) {
        refusal = "unsupported transfer encoding";
        return ReadOutcome::malformed;
    }
    const std::string length_text = out.header("content-length");
    if (!length_text.empty()) {
        // Nine digits at most keep the value at or below 999999999, which fits even a 32-bit
        // unsigned long, so stoul cannot throw.
        if (length_text.size() > 9 ||
            length_text.find_first_not_of("0123456789") != std::string::npos) {
            refusal = "bad Content-Length";
            return ReadOutcome::malformed;
        }
        const std::size_t length = std::stoul(length_text);
        if (length > max_body_bytes) return ReadOutcome::too_large;
        while (buffer_.size() < length) {
            if (!fill()) return ReadOutcome::closed;
        }
        // Only `length` bytes go: fill may have read into the next request already, and those
        // bytes must stay.
        buffer_.erase(0, length);
    }
    return ReadOutcome::request;
}

std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            // Two digits must follow: "%41" passes and gives 4 * 16 + 1 = 65, 'A', while "%4" is
            // refused.
            if (i + 2 >= text.size()) return std::nullopt;
            const int high = hex_value(text[i + 1]);
            const int low = hex_value(text[i + 2]);
            if (high < 0 || low < 0) return std::nullopt;
            out.push_back(static_cast<char>(high * 16 + low));
            i += 2;
        } else if (c == '+' && plus_is_space) {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string query_value(std::string_view query, std::string_view name) {
    std::size_t start = 0;
    while (start <= query.size()) {
        std::size_t end = query.find('&', start);
        if (end == std::string_view::npos) end = query.size();
        const std::string_view pair = query.substr(start, end - start);
        // Moved on before the checks below, so that a skipped pair is not met again.
        start = end + 1;
        // Go skips a pair with a semicolon or a broken escape and keeps the others.
        if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
        const std::size_t equals = pair.find('=');
        const auto key = percent_decode(pair.substr(0, equals), true);
        const auto value = percent_decode(
            equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1), true);
        // A pair whose value doesn't decode is passed over even if its name matches:
        // "url=%zz&url=b" gives "b".
        if (key && value && *key == name) return *value;
    }
    return {};
}

}  // namespace nivro::standin
