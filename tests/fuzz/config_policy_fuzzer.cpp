// The tunnel service's configuration policy with any JSON a client may send. Whatever it
// accepts is written as the service writes it, read back, and read a second time here the
// way the engine's decoder reads it: every member must be one the allow-list names at its
// position, no two members of an object may be one field to the engine, and none of the
// members that make the engine act for the sender may appear anywhere.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "tunnel_service/config_allow_list.h"
#include "tunnel_service/config_policy.h"
#include "tunnel_service/line_protocol.h"

namespace {

using nlohmann::json;
namespace allow = nivro::tunnel_service::allow;

// A member name as the engine compares it: code point by code point, ASCII letters in
// lower case, ſ K İ ı as the ASCII letters they fold to, anything else as one byte that
// matches no name.
std::string engine_name(const std::string& key) {
    std::string out;
    for (std::size_t i = 0; i < key.size();) {
        const auto b = static_cast<unsigned char>(key[i]);
        std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        if (i + n > key.size()) n = key.size() - i;
        char32_t cp = n == 1 ? b : b & (0x3F >> (n - 1));
        for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (key[i + k] & 0x3F);
        i += n;
        if (cp < 0x80) {
            out += static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp);
        } else if (cp == 0x17F) {
            out += 's';
        } else if (cp == 0x212A) {
            out += 'k';
        } else if (cp == 0x130 || cp == 0x131) {
            out += 'i';
        } else {
            out += '\x7f';
        }
    }
    return out;
}

// Members that name a file or folder, run or load a program, listen, serve, download, keep
// state or change the machine, wherever they stand; and those refused at the top.
const std::set<std::string> never = {
    "output",        "certificate_path", "key_path",        "client_certificate_path",
    "client_key_path", "config_path",    "executable_path", "data_directory",
    "state_directory", "directory",      "cache_file",      "external_ui",
    "external_controller", "protect_path", "netns",         "write_to_system",
    "platform",      "auto_redirect",    "set_system_proxy", "listen",
    "listen_port",   "acme",             "masquerade",      "torrc",
    "extra_args",    "dhcp_lease_files", "geoip",           "geosite",
    "download_url",  "download_detour",  "private_key_path", "certificate_directory_path",
};
const std::set<std::string> never_at_top = {"experimental", "ntp", "endpoints", "services", "certificate"};

// The keys of "k=v;k" plugin options, "\\" escaping the next byte. The v2ray-plugin's
// "cert" names a certificate file.
std::vector<std::string> option_keys(const std::string& text) {
    std::vector<std::string> keys;
    std::string key;
    bool in_value = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\\' && i + 1 < text.size()) {
            ++i;
            if (!in_value) key += text[i];
        } else if (c == ';') {
            keys.push_back(key);
            key.clear();
            in_value = false;
        } else if (c == '=' && !in_value) {
            in_value = true;
        } else if (!in_value) {
            key += c;
        }
    }
    if (!key.empty() || in_value) keys.push_back(key);
    return keys;
}

const allow::Member* member_of(const allow::Shape& shape, const std::string& name) {
    for (const auto& group : shape.groups) {
        for (const auto& member : group) {
            if (member.name == name) return &member;
        }
    }
    return nullptr;
}

void check_shape(const json& value, const allow::Shape& shape, bool typed);

void check_typed(const json& value, const allow::Choice& choice) {
    FUZZ_CHECK(value.is_object());
    std::string type(choice.absent);
    for (const auto& [key, member] : value.items()) {
        if (engine_name(key) == "type" && member.is_string() && !member.get<std::string>().empty()) {
            type = member.get<std::string>();
        }
    }
    const allow::Shape* shape = nullptr;
    for (const auto& variant : choice.variants) {
        if (variant.type == type) shape = variant.shape;
    }
    FUZZ_CHECK(shape != nullptr);
    check_shape(value, *shape, true);
}

// Depth is bounded by the line's nesting, so plain recursion.
void check_shape(const json& value, const allow::Shape& shape, bool typed) {
    FUZZ_CHECK(value.is_object());
    std::set<std::string> seen;
    for (const auto& [key, member] : value.items()) {
        const std::string name = engine_name(key);
        FUZZ_CHECK(seen.insert(name).second);
        FUZZ_CHECK(!never.count(name));
        if (typed && name == "type") continue;
        const allow::Member* allowed = member_of(shape, name);
        FUZZ_CHECK(allowed != nullptr);
        if (member.is_null()) continue;
        switch (allowed->kind) {
            case allow::Kind::object:
                check_shape(member, *allowed->shape, false);
                break;
            case allow::Kind::text_or_object:
            case allow::Kind::flag_or_object:
                if (member.is_object()) check_shape(member, *allowed->shape, false);
                break;
            case allow::Kind::typed:
                check_typed(member, *allowed->choice);
                break;
            case allow::Kind::typed_list:
                FUZZ_CHECK(member.is_array());
                for (const auto& element : member) check_typed(element, *allowed->choice);
                break;
            case allow::Kind::plugin_options:
                FUZZ_CHECK(member.is_string());
                for (const auto& option : option_keys(member.get<std::string>())) FUZZ_CHECK(option != "cert");
                break;
            default:
                FUZZ_CHECK(!member.is_object() || allowed->kind == allow::Kind::header_map);
                break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // As the pipe takes it: a start line's configuration, nested no deeper than a line may be.
    const std::string line = R"({"request":"start","killswitch":false,"config":)" + std::string(text) + "}";
    const auto parsed = nivro::tunnel_service::parse_request_line(line);
    if (!parsed.request) return 0;
    const json& config = parsed.request->config;
    FUZZ_CHECK(!nivro::tunnel_service::refused_member(config));

    // Written as the service writes the file, and read back as the engine reads it.
    const std::string written = config.dump(-1, ' ', false, json::error_handler_t::replace);
    const json read = json::parse(written, nullptr, false);
    FUZZ_CHECK(!read.is_discarded());
    FUZZ_CHECK(read == config);
    FUZZ_CHECK(!nivro::tunnel_service::refused_member(read));
    for (const auto& [key, member] : read.items()) FUZZ_CHECK(!never_at_top.count(engine_name(key)));
    check_shape(read, allow::configuration, false);
    return 0;
}
