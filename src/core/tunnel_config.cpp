#include "core/tunnel_config.h"

#include <system_error>

#include "core/service_request.h"
#include "core/url.h"
#include "platform/private_file.h"

namespace nivro {

using nlohmann::json;

std::string config_request_path(const ConnectArgs& args) {
    std::string path = "/config?route=" + percent_encode_component(args.route);
    if (args.system) {
        path += "&system=1";
    } else if (args.procs && !args.procs->empty()) {
        path += "&procs=";
        bool first = true;
        for (const auto& name : *args.procs) {
            if (!first) path += ',';
            first = false;
            path += percent_encode_component(name);
        }
    }
    if (args.racing) path += "&racing=1";
    if (args.bonding) path += "&bonding=1";
    return path;
}

bool config_accepted(const json& answer) {
    return answer.is_object() && answer.contains("outbounds");
}

json config_failed_result(const json& answer) {
    return json{{"ok", false},
                {"offline", member_or(answer, "offline", false)},
                {"status", member_or(answer, "status", nullptr)},
                {"error", member_or(answer, "error", "config_failed")}};
}

json config_write_failed_result() {
    return json{{"ok", false}, {"error", "config_write_failed"}};
}

FetchedConfig fetch_tunnel_config(const ServiceEndpoint& service, const ConnectArgs& args) {
    json answer = request_service(service, "GET", config_request_path(args));
    // The answer is moved out only on acceptance; the refusal below still reads its members.
    if (config_accepted(answer)) return {true, std::move(answer)};
    return {false, config_failed_result(answer)};
}

std::filesystem::path absolute_folder(const std::filesystem::path& folder) {
    std::error_code ec;
    auto full = std::filesystem::absolute(folder, ec);
    // Without a current folder to resolve against, the path goes back unchanged and may still be
    // relative.
    if (ec) return folder;
    // Works on the text alone, dropping "." and ".." without looking at links.
    return full.lexically_normal();
}

std::optional<std::filesystem::path> write_tunnel_config(const std::filesystem::path& program_dir,
                                                         const json& config) {
    auto path = absolute_folder(program_dir) / tunnel_config_name;
    // Parsed text is valid UTF-8, so "replace" never changes a byte; it only rules out a throw.
    std::string text = config.dump(-1, ' ', false, json::error_handler_t::replace);
    if (!platform::write_private_file(path, text)) return std::nullopt;
    return path;
}

}  // namespace nivro
