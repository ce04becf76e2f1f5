#include "tunnel_service/line_protocol.h"

#include "core/json_nesting.h"
#include "tunnel_service/config_policy.h"
#include "tunnel_service/delay_url.h"

namespace nivro::tunnel_service {

using nlohmann::json;

namespace {

// A JSON value of `text`, or a discarded one; never throws and never builds a value nested
// deeper than max_nesting.
json parse_bounded(std::string_view text) {
    // The parser takes a NUL byte for the end of its input and would ignore what follows;
    // JSON text has none outside a string, and none inside one unescaped.
    if (text.find('\0') != std::string_view::npos || !json_nesting_within(text, max_nesting))
        return json(json::value_t::discarded);
    return json::parse(text.data(), text.data() + text.size(), nullptr, false);
}

// Invalid UTF-8 cannot come from a parsed line, but a caller's strings could carry it.
std::string encode(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

ParsedLine closing(const std::string& error) {
    ParsedLine parsed;
    parsed.answer = error_answer(error);
    parsed.close = true;
    return parsed;
}

}  // namespace

ParsedLine parse_request_line(std::string_view line) {
    if (line.size() > max_line_bytes) return closing("line_too_long");
    json value = parse_bounded(line);
    if (value.is_discarded() || !value.is_object()) return closing("bad_request");
    auto name = value.find("request");
    if (name == value.end() || !name->is_string()) return closing("bad_request");
    const auto& request_name = name->get_ref<const std::string&>();

    auto member = [&](const char* key, bool (json::*is_type)() const noexcept) -> json* {
        auto it = value.find(key);
        if (it == value.end() || !((*it).*is_type)()) return nullptr;
        return &*it;
    };

    TunnelRequest request;
    if (request_name == "start") {
        json* config = member("config", &json::is_object);
        if (!config) return closing("bad_member: config");
        json* killswitch = member("killswitch", &json::is_boolean);
        if (!killswitch) return closing("bad_member: killswitch");
        if (value.contains("route")) {
            json* route = member("route", &json::is_string);
            if (!route) return closing("bad_member: route");
            request.route = route->get<std::string>();
        }
        if (value.contains("delay_url")) {
            json* url = member("delay_url", &json::is_string);
            if (!url || !acceptable_delay_url(url->get_ref<const std::string&>()))
                return closing("bad_member: delay_url");
            request.delay_url = url->get<std::string>();
        }
        if (auto refused = refused_member(*config)) {
            ParsedLine parsed;
            parsed.answer = error_answer("config_refused: " + *refused);
            return parsed;
        }
        request.kind = TunnelRequest::Kind::start;
        request.config = std::move(*config);
        request.killswitch = killswitch->get<bool>();
    } else if (request_name == "stop") {
        request.kind = TunnelRequest::Kind::stop;
    } else if (request_name == "status") {
        request.kind = TunnelRequest::Kind::status;
    } else if (request_name == "killswitch") {
        json* on = member("on", &json::is_boolean);
        if (!on) return closing("bad_member: on");
        request.kind = TunnelRequest::Kind::killswitch;
        request.killswitch = on->get<bool>();
    } else if (request_name == "figures") {
        json* figure = member("figure", &json::is_string);
        const std::string name = figure ? figure->get<std::string>() : std::string();
        if (name == "answers") {
            request.figure = TunnelRequest::Figure::answers;
        } else if (name == "delay") {
            request.figure = TunnelRequest::Figure::delay;
        } else if (name == "traffic") {
            request.figure = TunnelRequest::Figure::traffic;
        } else {
            return closing("bad_member: figure");
        }
        request.kind = TunnelRequest::Kind::figures;
    } else {
        return closing("unknown_request");
    }
    ParsedLine parsed;
    parsed.request = std::move(request);
    return parsed;
}

json error_answer(const std::string& error) {
    return {{"version", protocol_version}, {"ok", false}, {"error", error}};
}

std::string ok_line(json members) {
    if (!members.is_object()) members = json::object();
    members["version"] = protocol_version;
    members["ok"] = true;
    return encode(members);
}

std::string error_line(const std::string& error) {
    return encode(error_answer(error));
}

std::string event_line(const std::string& event, const json& data) {
    return encode({{"version", protocol_version}, {"event", event}, {"data", data}});
}

void LineReader::feed(std::string_view bytes) {
    if (over_long_) return;
    // Drop the lines already taken once they are at least half the buffer, so moving the
    // rest costs no more than the bytes taken.
    if (start_ > 0 && start_ * 2 >= buffer_.size()) {
        buffer_.erase(0, start_);
        scanned_ -= start_;
        start_ = 0;
    }
    const bool had_end = scanned_ < buffer_.size();
    buffer_.append(bytes);
    if (!had_end) find_line_end();
}

std::optional<std::string> LineReader::next_line() {
    if (over_long_ || scanned_ >= buffer_.size()) return std::nullopt;
    std::size_t length = scanned_ - start_;
    if (length > max_line_bytes) {
        over_long_ = true;
        buffer_ = std::string();
        return std::nullopt;
    }
    if (length > 0 && buffer_[scanned_ - 1] == '\r') --length;
    std::string line = buffer_.substr(start_, length);
    start_ = scanned_ + 1;
    scanned_ = start_;
    find_line_end();
    return line;
}

// Moves scanned_ from where it stands to the next "\n" or the end; an unfinished line
// already too long ends the stream here, without waiting for its "\n".
void LineReader::find_line_end() {
    std::size_t end = buffer_.find('\n', scanned_);
    if (end != std::string::npos) {
        scanned_ = end;
        return;
    }
    scanned_ = buffer_.size();
    if (scanned_ - start_ > max_line_bytes) {
        over_long_ = true;
        buffer_ = std::string();
        start_ = scanned_ = 0;
    }
}

std::optional<json> parse_service_line(std::string_view line) {
    if (line.size() > max_line_bytes) return std::nullopt;
    json value = parse_bounded(line);
    if (!value.is_object()) return std::nullopt;
    auto version = value.find("version");
    if (version == value.end() || !version->is_number() || *version != protocol_version) {
        return std::nullopt;
    }
    return value;
}

}  // namespace nivro::tunnel_service
