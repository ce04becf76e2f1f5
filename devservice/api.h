#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace nivro::devservice {

// One request as the handlers see it: the path and the query exactly as they came
// on the request line (not decoded), and the body.
struct ApiRequest {
    std::string method;
    std::string path;
    std::string query;
    std::string body;
};

struct ApiReply {
    int status = 200;
    nlohmann::json body;
};

inline constexpr const char* api_base = "/api/nivro";

// The development Service API. Refusals (an unknown route) are answered with status
// 200 and {"error": "unknown_route"} so that the client passes the code on to the
// page; input that cannot be read is answered with 400.
class Api {
  public:
    explicit Api(std::string proxy_key);
    ApiReply handle(const ApiRequest& request) const;

  private:
    ApiReply routes() const;
    ApiReply config(const std::string& query) const;
    ApiReply connect(const std::string& body) const;

    std::string proxy_key_;
};

}  // namespace nivro::devservice
