#include "tunnel_service/config_policy.h"

#include <string_view>
#include <vector>

namespace nivro::tunnel_service {

using nlohmann::json;

namespace {

// The members of the engine's configuration (sing-box 1.11 to 1.14) that could make it
// read or write a file, serve a page or download anything outside the tunnel. Names are
// compared as the engine's JSON decoding matches struct fields: ignoring case.
struct Rule {
    enum class Match {
        top_level,  // a member of the configuration itself
        name,       // a member of that name anywhere
        suffix,     // a member whose name ends so, anywhere
        contains,   // a member whose name contains it, anywhere
        rule_set,   // an element of an array of that name that is not an inline rule set
    };
    Match match;
    std::string_view name;
    std::string_view why;
};

constexpr Rule rules[] = {
    {Rule::Match::top_level, "experimental",
     "cache_file (writes a file), clash_api (serves an API and external_ui on "
     "external_controller), v2ray_api and debug (serve on listen)"},
    {Rule::Match::name, "output", "log.output: the engine's log file"},
    {Rule::Match::name, "path",
     "files read or written: local rule sets, route.geoip/route.geosite databases, "
     "cache_file.path, the hosts server's hosts files (the URL path of HTTP, WebSocket and "
     "HTTPUpgrade transports and of DNS-over-HTTPS servers shares the name)"},
    {Rule::Match::suffix, "_path",
     "files read: certificate_path, key_path, client_certificate_path, client_key_path, "
     "certificate_directory_path (TLS, certificate store), ECH key_path and config_path, SSH "
     "private_key_path, DERP config_path, Tor executable_path (runs a program), SSM API "
     "cache_path, CCM/OCM credential_path and usages_path, protect_path (a socket); the "
     "process_path matcher shares the suffix"},
    {Rule::Match::name, "directory", "Hysteria2 masquerade of type file: serves a folder"},
    {Rule::Match::suffix, "_directory",
     "folders written: ACME and Tor data_directory, Tailscale state_directory"},
    {Rule::Match::suffix, "_file", "files written or read: cache_file, DERP mesh_psk_file"},
    {Rule::Match::suffix, "_files", "files read: route.dhcp_lease_files"},
    {Rule::Match::name, "external_ui", "a folder served as the Clash API's dashboard"},
    {Rule::Match::contains, "download",
     "downloads: download_url and download_detour (route.geoip/route.geosite), "
     "external_ui_download_url and external_ui_download_detour"},
    {Rule::Match::rule_set, "rule_set",
     "route.rule_set entries of type local read path; of type remote download url and keep "
     "it in the cache; only inline sets may run"},
    {Rule::Match::name, "acme",
     "TLS acme: fetches certificates, keeps them in a folder (by default one of the "
     "service's own) and answers challenges on ports 80 and 443"},
    {Rule::Match::name, "masquerade",
     "Hysteria2: a file:// masquerade serves a folder, an http(s):// one proxies a site"},
    {Rule::Match::name, "torrc",
     "Tor options, which name files and folders (DataDirectory, Log ... file)"},
    {Rule::Match::name, "extra_args", "Tor command line arguments (-f <file>, --DataDirectory)"},
};

// A member name as the engine's decoding compares it: ASCII folded to lower case, and the
// four non-ASCII letters that fold to ASCII letters there (ſ to s, the Kelvin sign to k,
// İ and ı to i). Other bytes are kept; none of them matches an ASCII name.
std::string folded(std::string_view key) {
    struct Fold {
        std::string_view utf8;
        char ascii;
    };
    static constexpr Fold folds[] = {
        {"\xC5\xBF", 's'}, {"\xE2\x84\xAA", 'k'}, {"\xC4\xB0", 'i'}, {"\xC4\xB1", 'i'}};
    std::string out;
    out.reserve(key.size());
    for (std::size_t i = 0; i < key.size();) {
        char c = key[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        bool replaced = false;
        for (const Fold& fold : folds) {
            if (key.compare(i, fold.utf8.size(), fold.utf8) == 0) {
                out += fold.ascii;
                i += fold.utf8.size();
                replaced = true;
                break;
            }
        }
        if (replaced) continue;
        out += c;
        ++i;
    }
    return out;
}

bool ends_with(std::string_view text, std::string_view end) {
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

bool name_refused(std::string_view name, bool top_level) {
    for (const Rule& rule : rules) {
        switch (rule.match) {
            case Rule::Match::top_level:
                if (top_level && name == rule.name) return true;
                break;
            case Rule::Match::name:
                if (name == rule.name) return true;
                break;
            case Rule::Match::suffix:
                if (ends_with(name, rule.name)) return true;
                break;
            case Rule::Match::contains:
                if (name.find(rule.name) != std::string_view::npos) return true;
                break;
            case Rule::Match::rule_set:
                break;
        }
    }
    return false;
}

bool holds_rule_sets(std::string_view name) {
    for (const Rule& rule : rules) {
        if (rule.match == Rule::Match::rule_set && name == rule.name) return true;
    }
    return false;
}

// The engine takes a rule set without a type (or a null one) as inline, and runs no set
// whose type it does not know; a repeated "type" in another case counts too.
bool inline_rule_set(const json& set) {
    for (auto it = set.cbegin(); it != set.cend(); ++it) {
        if (folded(it.key()) != "type") continue;
        if (it->is_null()) continue;
        if (it->is_string() && (*it == "" || *it == "inline")) continue;
        return false;
    }
    return true;
}

}  // namespace

// A walk with a stack of its own (no recursion, whatever the depth), members in the order
// the value keeps them; a member is looked at before what it holds.
std::optional<std::string> refused_member(const json& config) {
    if (!config.is_structured()) return std::nullopt;
    struct Frame {
        const json* value;
        json::const_iterator next;
        std::size_t index;
        std::size_t path_size;
        bool rule_sets;
    };
    std::vector<Frame> stack;
    stack.push_back({&config, config.cbegin(), 0, 0, false});
    std::string path;
    while (!stack.empty()) {
        Frame& frame = stack.back();
        if (frame.next == frame.value->cend()) {
            stack.pop_back();
            continue;
        }
        const auto it = frame.next++;
        const std::size_t index = frame.index++;
        const bool top_level = stack.size() == 1;
        path.resize(frame.path_size);
        bool rule_sets = false;
        if (frame.value->is_object()) {
            if (!top_level) path += '.';
            path += it.key();
            const std::string name = folded(it.key());
            if (name_refused(name, top_level)) return path;
            rule_sets = it->is_array() && holds_rule_sets(name);
        } else {
            path += '[' + std::to_string(index) + ']';
            if (frame.rule_sets && it->is_object() && !inline_rule_set(*it)) return path;
        }
        if (it->is_structured() && !it->empty()) {
            stack.push_back({&*it, it->cbegin(), 0, path.size(), rule_sets});
        }
    }
    return std::nullopt;
}

}  // namespace nivro::tunnel_service
