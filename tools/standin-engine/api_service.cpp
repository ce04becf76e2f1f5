/*
 * Serves the web API over a connection given as a receive and a send function. serve_connection
 * loops over RequestReader and gives each request to serve_request, which reads the switch file,
 * advances the shared traffic totals, checks the secret, picks a route and sends the answer. A
 * false result from it ends the loop and the use of the connection. The traffic route differs: it
 * keeps sending until a send fails. Separately, outbound_tags works out which tags the outbounds
 * and endpoints of a configuration go by.
 */
#include "api_service.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <vector>

#include "api_request.h"

namespace nivro::standin {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

std::set<std::string> outbound_tags(const json& config) {
    std::set<std::string> tags;
    std::set<std::string> endpoints;
    // An entry without a usable tag goes by its index: an untagged second outbound becomes "1". A
    // key that is absent or no array adds nothing and counts as 0.
    const auto collect = [&](const char* key, std::set<std::string>& into) {
        if (!config.contains(key) || !config[key].is_array()) return std::size_t{0};
        const json& list = config[key];
        for (std::size_t i = 0; i < list.size(); ++i) {
            const json& item = list[i];
            const bool tagged = item.is_object() && item.contains("tag") &&
                                item["tag"].is_string() && !item["tag"].get<std::string>().empty();
            into.insert(tagged ? item["tag"].get<std::string>() : std::to_string(i));
        }
        return list.size();
    };
    const std::size_t outbounds = collect("outbounds", tags);
    collect("endpoints", endpoints);
    // Stays empty when the route names none. No endpoint can match that, since collect replaces an
    // empty tag with the index, so "direct" is then added whenever there are no outbounds.
    std::string final_tag;
    if (config.contains("route") && config["route"].is_object()) {
        const json& route = config["route"];
        if (route.contains("final") && route["final"].is_string()) final_tag = route["final"];
    }
    // With no outbound of its own the engine adds a "direct" one, unless the final is an endpoint.
    if (outbounds == 0 && !endpoints.contains(final_tag)) tags.insert("direct");
    tags.insert(endpoints.begin(), endpoints.end());
    return tags;
}

namespace {

const char* reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 413:
            return "Request Entity Too Large";
        case 431:
            return "Request Header Fields Too Large";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        default:
            return "Unknown";
    }
}

// Go's http.TimeFormat, in UTC.
std::string http_date() {
    using namespace std::chrono;
    static constexpr const char* day_names[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* month_names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Whole days give the date, and the seconds left over give the time. Weekdays count from 0 for
    // Sunday but months from 1, hence the - 1 below: March is 3 and reads month_names[2].
    const auto now = floor<seconds>(system_clock::now());
    const auto day = floor<days>(now);
    const year_month_day date{day};
    const hh_mm_ss time{now - day};
    char text[64];
    std::snprintf(text, sizeof text, "%s, %02u %s %04d %02d:%02d:%02d GMT",
                  day_names[weekday{day}.c_encoding()], static_cast<unsigned>(date.day()),
                  month_names[static_cast<unsigned>(date.month()) - 1],
                  static_cast<int>(date.year()), static_cast<int>(time.hours().count()),
                  static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    return text;
}

// `extra` holds whole header lines, each with its own \r\n. An empty `type` leaves Content-Type
// out. `close` only announces the end: the caller has to stop using the connection.
std::string answer(int status, std::string_view type, std::string_view body, bool close,
                   std::string_view extra = "") {
    std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
    if (!type.empty()) text += "Content-Type: " + std::string(type) + "\r\n";
    text += std::string(extra);
    text += "Date: " + http_date() + "\r\n";
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    if (close) text += "Connection: close\r\n";
    text += "\r\n";
    text += body;
    return text;
}

// As go-chi's render.JSON: keys sorted, a line feed after the value.
std::string json_answer(int status, const json& value, bool close) {
    return answer(status, "application/json; charset=utf-8", value.dump() + "\n", close);
}

std::string message(int status, const char* text, bool close) {
    return json_answer(status, json{{"message", text}}, close);
}

// What Go's server says, and then closes, for a request it cannot read.
std::string refusal_answer(int status, const std::string& why) {
    std::string body = std::to_string(status) + " " + reason(status);
    if (!why.empty()) body += ": " + why;
    // No Content-Length here: the body ends where the connection does, so no other answer may
    // follow on it.
    return "HTTP/1.1 " + std::to_string(status) + " " + reason(status) +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + body;
}

// The calling thread never comes back, so serve_connection doesn't return and the client is left
// without an answer.
[[noreturn]] void hold_forever() {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

bool authorized(const ApiService& server, const ApiRequest& request) {
    if (server.secret.empty()) return true;
    const std::string header = request.header("authorization");
    // The scheme must be spelled "Bearer", with one blank after it. For the secret "abc", "Bearer
    // abc" has its blank at 6, and the text from 7 on must equal the whole secret.
    const std::size_t blank = header.find(' ');
    return blank != std::string::npos && header.compare(0, blank, "Bearer") == 0 &&
           header.compare(blank + 1, std::string::npos, server.secret) == 0;
}

// Go's strconv.ParseInt(text, 10, 16).
std::optional<long> parse_int16(const std::string& text) {
    std::string_view digits(text);
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    // Six digits at most fit a long, so from_chars cannot fail and its result needs no check. The
    // range is tested after the sign is applied: "-32768" passes, "32768" doesn't.
    if (digits.empty() || digits.size() > 6 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    long value = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (negative) value = -value;
    if (value < -32768 || value > 32767) return std::nullopt;
    return value;
}

std::string delay_answer(const ApiService& server, const std::string& tag,
                         const ApiRequest& request, const ApiSwitch& wanted, bool close) {
    if (!server.tags.contains(tag)) return message(404, "Resource not found", close);
    std::string url = query_value(request.query, "url");
    if (url.rfind("http://", 0) == 0) url.clear();
    if (url.empty()) url = server.default_url;
    const auto timeout = parse_int16(query_value(request.query, "timeout"));
    if (!timeout) return message(400, "Body invalid", close);

    const Clock::time_point start = Clock::now();
    // A timeout of 0 or less puts the deadline at or before the start, so neither the wait nor the
    // measurement runs and the answer is 504.
    const Clock::time_point deadline = start + std::chrono::milliseconds(*timeout);
    // A sleeper may wake a little early (Windows does): a delay slowed to its limit sends
    // nothing.
    const Clock::time_point slowed =
        std::min(start + std::chrono::milliseconds(std::max(wanted.slow_ms, 0L)), deadline);
    while (Clock::now() < slowed) std::this_thread::sleep_until(slowed);
    // With slow_ms 3000 and a timeout of 1000 the wait above ends at 1000, the measurement is
    // skipped and the answer is 504. With slow_ms 200 the measurement starts with about 800 left.
    std::optional<long> delay;
    if (!wanted.fail && Clock::now() < deadline) delay = server.measure_delay(url, start, deadline);
    // Checked again after the measurement: one that came back too late is a timeout, whatever it
    // found. A wanted failure leaves `delay` empty and gets 503 below, unless the deadline has
    // passed.
    if (Clock::now() >= deadline) return message(504, "Timeout", close);
    // The engine reports its delay as a 16-bit count of milliseconds; 0 counts as a failure.
    if (!delay || static_cast<std::uint16_t>(*delay) == 0)
        return message(503, "An error occurred in the delay test", close);
    return json_answer(200, json{{"delay", static_cast<std::uint16_t>(*delay)}}, close);
}

// One object a second for as long as the client reads; the head goes out with the first.
void stream_traffic(const ApiService& server, const ApiConnection& connection) {
    Clock::time_point tick = Clock::now();
    bool first = true;
    for (;;) {
        // Counted on from the last tick and not from now, so the time spent on sending doesn't add
        // up to a drift.
        tick += std::chrono::seconds(1);
        std::this_thread::sleep_until(tick);
        // Read again for each object, so a change of the switch file shows in a stream already
        // running.
        const ApiSwitch wanted = read_api_switch(server.switch_file);
        if (wanted.silent) hold_forever();
        server.totals.advance(wanted);
        const std::string object = "{\"up\":" + std::to_string(wanted.traffic_up.value_or(0)) +
                                   ",\"down\":" + std::to_string(wanted.traffic_down.value_or(0)) +
                                   "}\n";
        // A chunk starts with its size in hex, the object's line feed included: {"up":0,"down":0}
        // and its line feed are 18 bytes, written "12".
        char size[16];
        std::snprintf(size, sizeof size, "%zx\r\n", object.size());
        std::string bytes;
        if (first) {
            bytes = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nDate: " + http_date() +
                    "\r\nTransfer-Encoding: chunked\r\n\r\n";
            first = false;
        }
        bytes += size + object + "\r\n";
        // A failed send is the way out of the loop, so the stream has no closing chunk of size 0.
        if (!connection.send(bytes)) return;
    }
}

// Answers one request; false when the connection is done.
bool serve_request(const ApiService& server, const ApiConnection& connection,
                   const ApiRequest& request) {
    const ApiSwitch wanted = read_api_switch(server.switch_file);
    if (wanted.silent) hold_forever();
    // Done before the secret and the path are looked at, so a refused request advances the totals
    // as well.
    const TrafficTotals::Totals totals = server.totals.advance(wanted);
    const bool close = !request.keep_alive;
    // False both when the send failed and when the connection is to close after this answer.
    const auto reply = [&](const std::string& bytes) { return connection.send(bytes) && !close; };

    if (!authorized(server, request)) return reply(message(401, "Unauthorized", close));

    // Segments of the path as sent; a tag is decoded on its own, so "a%2Fb" is one tag.
    std::vector<std::string> parts;
    // Starts behind the leading slash. A slash at the end adds an empty part: "/proxies/a/delay/"
    // has four and so matches no route.
    for (std::size_t start = 1; start <= request.path.size();) {
        std::size_t end = request.path.find('/', start);
        if (end == std::string::npos) end = request.path.size();
        parts.push_back(request.path.substr(start, end - start));
        start = end + 1;
    }
    enum class Route { none, hello, version, traffic, connections, delay } route = Route::none;
    if (request.path.empty() || request.path[0] != '/') {
        route = Route::none;
    } else if (request.path == "/") {
        route = Route::hello;
    } else if (request.path == "/version") {
        route = Route::version;
    } else if (request.path == "/traffic") {
        route = Route::traffic;
    } else if (request.path == "/connections" || request.path == "/connections/") {
        route = Route::connections;
    } else if (parts.size() == 3 && parts[0] == "proxies" && parts[2] == "delay") {
        route = Route::delay;
    }
    if (route == Route::none) {
        return reply(answer(404, "text/plain; charset=utf-8", "404 page not found\n", close,
                            "X-Content-Type-Options: nosniff\r\n"));
    }
    // Comes after the route check, so a wrong method gives 405 on a known path but 404 on an
    // unknown one.
    if (request.method != "GET") return reply(answer(405, "", "", close));

    switch (route) {
        case Route::hello:
            return reply(json_answer(200, json{{"hello", "clash"}}, close));
        case Route::version:
            return reply(json_answer(
                200, json{{"version", "sing-box unknown"}, {"premium", true}, {"meta", true}},
                close));
        case Route::connections:
            return reply(json_answer(200,
                                     json{{"connections", json::array()},
                                          {"downloadTotal", totals.down},
                                          {"uploadTotal", totals.up},
                                          {"memory", server.memory ? server.memory() : 0}},
                                     close));
        case Route::traffic:
            stream_traffic(server, connection);
            return false;
        case Route::delay: {
            // A tag with a broken escape is looked up as sent. A '+' stays a plus, as this is a
            // path and no query.
            const std::string tag = percent_decode(parts[1], false).value_or(parts[1]);
            return reply(delay_answer(server, tag, request, wanted, close));
        }
        case Route::none:
            break;
    }
    return false;
}

}  // namespace

void serve_connection(const ApiService& service, const ApiConnection& connection) {
    RequestReader reader(connection.receive);
    ApiRequest request;
    std::string why;
    for (;;) {
        switch (reader.next(request, why)) {
            case ReadOutcome::closed:
                return;
            case ReadOutcome::malformed:
                connection.send(refusal_answer(400, why));
                return;
            case ReadOutcome::too_large:
                // The method is set once the request line has been read. If it is still empty the
                // head was too long, so 431; otherwise it was the body, so 413.
                connection.send(refusal_answer(request.method.empty() ? 431 : 413, ""));
                return;
            case ReadOutcome::request:
                if (!serve_request(service, connection, request)) return;
                break;
        }
    }
}

}  // namespace nivro::standin
