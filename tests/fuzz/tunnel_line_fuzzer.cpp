// The tunnel service's side of its pipe with any bytes a client may write: the stream cut
// into lines (fed in pieces), each line parsed into a request or an answer. What each line
// must become is worked out here on its own and compared with what the service made of it;
// the configuration policy has a target of its own (config_policy_fuzzer).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "tunnel_service/config_policy.h"
#include "tunnel_service/line_protocol.h"

namespace {

using nlohmann::json;
using namespace nivro::tunnel_service;

// The deepest array or object of a valid JSON text, or nothing when it is not valid; told
// by the parser's own events rather than by counting brackets.
class DepthSax : public nlohmann::json_sax<json> {
  public:
    std::size_t deepest = 0;
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool start_object(std::size_t) override { return open(); }
    bool start_array(std::size_t) override { return open(); }
    bool key(string_t&) override { return true; }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

  private:
    bool open() {
        if (++depth_ > deepest) deepest = depth_;
        return true;
    }
    bool close() {
        --depth_;
        return true;
    }
    std::size_t depth_ = 0;
};

std::optional<std::size_t> json_depth(std::string_view text) {
    DepthSax sax;
    if (!json::sax_parse(text.begin(), text.end(), &sax)) return std::nullopt;
    return sax.deepest;
}

// The delay tests' target the service takes, read a second way: one pattern for the whole
// address, with the limits a pattern does not say checked beside it.
bool delay_url_taken(const std::string& url) {
    static const std::regex pattern(
        R"(https://(([A-Za-z0-9]|[A-Za-z0-9][A-Za-z0-9-]{0,61}[A-Za-z0-9])\.)*)"
        R"(([A-Za-z0-9]|[A-Za-z0-9][A-Za-z0-9-]{0,61}[A-Za-z0-9]))"
        R"((:([1-9][0-9]{0,4}))?(/([-A-Za-z0-9._~/!$&()*+,;=:]|%[0-9A-Fa-f]{2})*)?)");
    if (url.size() > 2048) return false;
    std::smatch parts;
    if (!std::regex_match(url, parts, pattern)) return false;
    const std::string rest = url.substr(8);
    const std::string host = rest.substr(0, rest.find_first_of(":/"));
    if (host.size() > 253) return false;
    return !parts[5].matched || std::stoi(parts[5].str()) <= 65535;
}

// What a line must become: a request, or an answer with this error.
struct Verdict {
    std::optional<TunnelRequest> request;
    std::string error;
    bool close = true;
};

Verdict expected(std::string_view line) {
    Verdict v;
    if (line.size() > max_line_bytes) {
        v.error = "line_too_long";
        return v;
    }
    v.error = "bad_request";
    // The parser would stop at a NUL byte and take what came before for the whole line.
    if (line.find('\0') != std::string_view::npos) return v;
    auto depth = json_depth(line);
    if (!depth || *depth > max_nesting) return v;
    const json value = json::parse(line.begin(), line.end());
    if (!value.is_object() || !value.contains("request") || !value["request"].is_string()) {
        return v;
    }
    const std::string name = value["request"];
    auto has = [&](const char* key, json::value_t type) {
        return value.contains(key) && value[key].type() == type;
    };
    TunnelRequest request;
    if (name == "start") {
        if (!has("config", json::value_t::object)) {
            v.error = "bad_member: config";
        } else if (!has("killswitch", json::value_t::boolean)) {
            v.error = "bad_member: killswitch";
        } else if (value.contains("route") && !value["route"].is_string()) {
            v.error = "bad_member: route";
        } else if (value.contains("delay_url") &&
                   (!value["delay_url"].is_string() || !delay_url_taken(value["delay_url"]))) {
            v.error = "bad_member: delay_url";
        } else if (auto refused = refused_member(value["config"])) {
            v.error = "config_refused: " + *refused;
            v.close = false;
        } else {
            request.kind = TunnelRequest::Kind::start;
            request.config = value["config"];
            request.killswitch = value["killswitch"];
            request.route = value.value("route", "");
            request.delay_url = value.value("delay_url", "");
            v.request = request;
        }
    } else if (name == "stop" || name == "status") {
        request.kind = name == "stop" ? TunnelRequest::Kind::stop : TunnelRequest::Kind::status;
        v.request = request;
    } else if (name == "killswitch") {
        if (!has("on", json::value_t::boolean)) {
            v.error = "bad_member: on";
        } else {
            request.kind = TunnelRequest::Kind::killswitch;
            request.killswitch = value["on"];
            v.request = request;
        }
    } else if (name == "figures") {
        static const std::vector<std::pair<std::string, TunnelRequest::Figure>> figures = {
            {"answers", TunnelRequest::Figure::answers},
            {"delay", TunnelRequest::Figure::delay},
            {"traffic", TunnelRequest::Figure::traffic}};
        v.error = "bad_member: figure";
        for (const auto& [figure_name, figure] : figures) {
            if (has("figure", json::value_t::string) && value["figure"] == figure_name) {
                request.kind = TunnelRequest::Kind::figures;
                request.figure = figure;
                v.request = request;
            }
        }
    } else {
        v.error = "unknown_request";
    }
    return v;
}

void check_line(std::string_view line) {
    const ParsedLine parsed = parse_request_line(line);
    const Verdict want = expected(line);
    if (want.request) {
        FUZZ_CHECK(parsed.request.has_value());
        FUZZ_CHECK(parsed.answer.is_null());
        FUZZ_CHECK(!parsed.close);
        FUZZ_CHECK(parsed.request->kind == want.request->kind);
        FUZZ_CHECK(parsed.request->killswitch == want.request->killswitch);
        FUZZ_CHECK(parsed.request->route == want.request->route);
        FUZZ_CHECK(parsed.request->config == want.request->config);
        FUZZ_CHECK(parsed.request->delay_url == want.request->delay_url);
        if (parsed.request->kind == TunnelRequest::Kind::figures) {
            FUZZ_CHECK(parsed.request->figure == want.request->figure);
        }
        return;
    }
    FUZZ_CHECK(!parsed.request.has_value());
    FUZZ_CHECK(parsed.close == want.close);
    FUZZ_CHECK(parsed.answer == json({{"version", 1}, {"ok", false}, {"error", want.error}}));
    // The answer goes out as one line the client reads back as it was.
    const std::string out = error_line(want.error);
    FUZZ_CHECK(out.find('\n') == out.size() - 1);
    FUZZ_CHECK(parse_service_line(std::string_view(out).substr(0, out.size() - 1)) ==
               parsed.answer);
}

// The lines a correct reader gives for `bytes`, and whether it ends too long.
std::vector<std::string> expected_lines(std::string_view bytes, bool& over_long) {
    std::vector<std::string> lines;
    over_long = false;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = bytes.find('\n', start);
        const std::size_t length = (end == std::string_view::npos ? bytes.size() : end) - start;
        if (length > max_line_bytes) {
            over_long = true;
            return lines;
        }
        if (end == std::string_view::npos) return lines;
        std::string line(bytes.substr(start, length));
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        start = end + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    bool over_long = false;
    const std::vector<std::string> want = expected_lines(bytes, over_long);

    // Pieces of a size the input picks, lines taken after each, as the pipe server does.
    const std::size_t piece = size == 0 ? 1 : 1 + data[0] % 64;
    LineReader reader;
    std::vector<std::string> got;
    for (std::size_t at = 0; at < size; at += piece) {
        reader.feed(bytes.substr(at, piece));
        while (auto line = reader.next_line()) got.push_back(std::move(*line));
    }
    FUZZ_CHECK(got == want);
    FUZZ_CHECK(reader.over_long() == over_long);

    for (const auto& line : got) check_line(line);
    return 0;
}
