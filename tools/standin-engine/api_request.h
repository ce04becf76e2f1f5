// One HTTP/1.1 connection of the stand-in's web API: requests read off it one after the
// other (keep-alive, as the real engine's Go server allows), each bounded in size.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace nivro::standin {

struct ApiRequest {
    std::string method;
    std::string path;                            // as sent, still percent-encoded
    std::string query;                           // after '?', as sent
    std::map<std::string, std::string> headers;  // lower-case names; the first of repeats
    bool keep_alive = true;

    // The header's value without surrounding blanks; "" when absent.
    std::string header(const std::string& lower_name) const;
};

enum class ReadOutcome { request, closed, malformed, too_large };

class RequestReader {
  public:
    // Heads beyond this are refused (431); so are bodies (413), which we never need.
    static constexpr std::size_t max_head_bytes = 64 * 1024;
    static constexpr std::size_t max_body_bytes = 64 * 1024;

    // `receive` reads into a buffer: the count, 0 or less once the peer is gone.
    using Receive = std::function<long(char*, std::size_t)>;
    explicit RequestReader(Receive receive) : receive_(std::move(receive)) {}
    // A malformed request leaves why in `refusal` when there is more to say than the status.
    ReadOutcome next(ApiRequest& out, std::string& refusal);

  private:
    bool fill();
    Receive receive_;
    std::string buffer_;  // bytes received and not yet used: the start of the next request
};

// %XX decoded (and '+' as a blank in a query); nullopt for a broken escape.
std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space);
// The first value of `name` in a query, "" when absent, as Go's URL.Query().Get gives it.
std::string query_value(std::string_view query, std::string_view name);

}  // namespace nivro::standin
