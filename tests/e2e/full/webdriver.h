#pragma once

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace nivro::e2e {

// The few W3C WebDriver commands the tests need, spoken to WebKitWebDriver on loopback.
// Every call answers the command's "value", or nothing when the driver refused it.
class WebDriver {
  public:
    explicit WebDriver(int port);
    ~WebDriver();

    // Attaches to the browser the driver was started against (--target).
    bool open_session(std::string& error);
    // Lets the session go (the driver keeps one that ended with a crashed page until then).
    void close_session();

    std::optional<nlohmann::json> run_script(const std::string& body,
                                             const nlohmann::json& args = nlohmann::json::array());
    std::optional<std::string> find(const std::string& css);
    bool click(const std::string& element);
    // Waits for a script to answer true (checked every 100 ms).
    bool wait_for(const std::string& body, std::chrono::milliseconds limit);

    const std::string& last_error() const { return last_error_; }

  private:
    std::optional<nlohmann::json> call(const std::string& method, const std::string& path,
                                       const nlohmann::json& body = nullptr);
    struct Http;
    std::unique_ptr<Http> http_;
    std::string session_;
    std::string last_error_;
};

}  // namespace nivro::e2e
