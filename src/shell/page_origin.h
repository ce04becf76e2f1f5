#pragma once

#include <string>
#include <string_view>

#include "shell/page_response.h"

namespace nivro::shell {

// The packaged page's own origin: a custom scheme with an authority. Never change it once
// shipped: the page's local storage is keyed by it.
inline constexpr std::string_view page_scheme = "nivro";
inline constexpr std::string_view page_origin = "nivro://app";
inline constexpr std::string_view start_page_uri = "nivro://app/index.html";

// A document or request of the packaged page: "nivro://app/" and below.
bool inside_page_origin(std::string_view uri);

// Links that leave the window for the system's handler: http, https, mailto, tel.
bool opens_outside(std::string_view uri);

// The top document never leaves the page's origin; a frame may also hold a blank
// document the page makes itself.
bool top_navigation_allowed(std::string_view uri);
bool frame_navigation_allowed(std::string_view uri);

// The answer of the page's origin to a request for `uri`: the packed file at its path
// (query and fragment dropped, nothing decoded), 404 for any other address.
PageResponse response_for_uri(std::string_view uri, std::string_view csp);

// The response's headers as one block, "Name: value" lines joined by CR LF.
std::string header_block(const PageResponse& response);

}  // namespace nivro::shell
