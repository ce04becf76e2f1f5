// The configuration request's address with any route and any process names: whatever
// they hold, the query the service receives has exactly the parameters of the selection,
// each carrying back exactly the route or the names given.
// Layout of an input: one flag byte (bit 0: system, bit 1: a procs list is given), then
// the route and the names, separated by NUL bytes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/tunnel_config.h"
#include "core/url.h"
#include "fuzz_check.h"

namespace {

std::vector<std::string> split(std::string_view text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = text.find(separator, start);
        parts.emplace_back(text.substr(start, end - start));
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Strict: every byte is unreserved or a well-formed escape, as a service would read it.
std::optional<std::string> decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '%') {
            if (i + 2 >= text.size()) return std::nullopt;
            int hi = hex_value(text[i + 1]);
            int lo = hex_value(text[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                   c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            return std::nullopt;
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    std::vector<std::string> fields = split(rest, '\0');

    nivro::ConnectArgs args;
    args.system = (data[0] & 1) != 0;
    args.route = fields[0];
    if (data[0] & 2) args.procs = std::vector<std::string>(fields.begin() + 1, fields.end());

    const std::string base = "https://127.0.0.1:8443/api/nivro";
    const std::string path = nivro::config_request_path(args);
    auto sent = nivro::whatwg_normalize(base + path);
    FUZZ_CHECK(sent.has_value());
    // The address normaliser has nothing left to change: no byte is reinterpreted.
    FUZZ_CHECK(*sent == base + path);

    const std::string prefix = base + "/config?";
    FUZZ_CHECK(sent->rfind(prefix, 0) == 0);
    FUZZ_CHECK(sent->find('#') == std::string::npos);
    std::vector<std::string> params = split(std::string_view(*sent).substr(prefix.size()), '&');

    FUZZ_CHECK(params[0].rfind("route=", 0) == 0);
    auto route = decode(std::string_view(params[0]).substr(6));
    FUZZ_CHECK(route && *route == args.route);

    if (args.system) {
        FUZZ_CHECK(params.size() == 2 && params[1] == "system=1");
    } else if (args.procs && !args.procs->empty()) {
        FUZZ_CHECK(params.size() == 2 && params[1].rfind("procs=", 0) == 0);
        std::vector<std::string> names = split(std::string_view(params[1]).substr(6), ',');
        FUZZ_CHECK(names.size() == args.procs->size());
        for (std::size_t i = 0; i < names.size(); ++i) {
            auto name = decode(names[i]);
            FUZZ_CHECK(name && *name == (*args.procs)[i]);
        }
    } else {
        FUZZ_CHECK(params.size() == 1);
    }
    return 0;
}
