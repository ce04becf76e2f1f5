#include "webdriver.h"

#include <httplib.h>

#include <thread>

namespace nivro::e2e {

using nlohmann::json;

namespace {
constexpr const char* element_key = "element-6066-11e4-a52e-4f735466cecf";

}  // namespace

struct WebDriver::Http {
    httplib::Client client;
    explicit Http(int port) : client("127.0.0.1", port) {
        client.set_connection_timeout(5);
        client.set_read_timeout(30);
        client.set_write_timeout(10);
    }
};

WebDriver::WebDriver(int port) : http_(std::make_unique<Http>(port)) {}

// Defined here, where Http is complete; the header only declares it, and unique_ptr needs the full
// type to delete it.
WebDriver::~WebDriver() = default;

std::optional<json> WebDriver::call(const std::string& method, const std::string& path,
                                    const json& body) {
    // `body` is sent with POST alone; GET and DELETE ignore it.
    httplib::Result result =
        method == "GET"      ? http_->client.Get(path.c_str())
        : method == "DELETE" ? http_->client.Delete(path.c_str())
                             : http_->client.Post(path.c_str(), body.dump(), "application/json");
    if (!result) {
        last_error_ = method + " " + path + ": no answer from the driver";
        return std::nullopt;
    }
    // With exceptions turned off, text that isn't JSON gives a discarded value, which the next
    // check rejects.
    json answer = json::parse(result->body, nullptr, false);
    if (result->status != 200 || answer.is_discarded() || !answer.contains("value")) {
        last_error_ = method + " " + path + ": " + std::to_string(result->status) + " " +
                      result->body.substr(0, 400);
        return std::nullopt;
    }
    return answer["value"];
}

void WebDriver::close_session() {
    if (!session_.empty()) call("DELETE", "/session/" + session_);
    // Forgotten even if the driver refused the DELETE, so a second close sends nothing.
    session_.clear();
}

bool WebDriver::open_session(std::string& error) {
    json caps = {{"capabilities", {{"alwaysMatch", json::object()}}}};
    // The driver takes a moment to reach the browser's automation socket.
    for (int attempt = 0; attempt < 100; ++attempt) {
        // Up to 100 tries with 200 ms between them, about 20 s plus the time the requests take.
        if (auto value = call("POST", "/session", caps); value && value->contains("sessionId")) {
            session_ = (*value)["sessionId"].get<std::string>();
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    error = last_error_;
    return false;
}

std::optional<json> WebDriver::run_script(const std::string& body, const json& args) {
    return call("POST", "/session/" + session_ + "/execute/sync",
                {{"script", body}, {"args", args}});
}

std::optional<std::string> WebDriver::find(const std::string& css) {
    auto value = call("POST", "/session/" + session_ + "/element",
                      {{"using", "css selector"}, {"value", css}});
    if (!value || !value->contains(element_key)) return std::nullopt;
    return (*value)[element_key].get<std::string>();
}

bool WebDriver::click(const std::string& element) {
    return call("POST", "/session/" + session_ + "/element/" + element + "/click", json::object())
        .has_value();
}

bool WebDriver::wait_for(const std::string& body, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        // Only JSON true ends the wait; 1 or "true" does not. The limit is tested between tries,
        // so a slow script can overrun it.
        if (auto value = run_script(body); value && *value == true) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

}  // namespace nivro::e2e
