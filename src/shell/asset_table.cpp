/*
 * Looks up a packed asset by its exact path and unpacks it, and derives a content type from a
 * path's extension. The lookup is a binary search, so the table must be sorted by path. The type
 * is judged from the path alone, whether or not such an asset exists.
 */
#include "shell/asset_table.h"

#include <algorithm>
#include <array>
#include <utility>

namespace nivro::shell {

std::optional<std::string> load_asset(std::string_view path) {
    const auto table = packed_assets();
    auto it = std::lower_bound(table.begin(), table.end(), path,
                               [](const PackedAsset& a, std::string_view p) { return a.path < p; });
    // The search gives the first path not less than the wanted one, which may be a different
    // asset.
    if (it == table.end() || it->path != path) return std::nullopt;
    return unpack_asset(*it);
}

std::string_view content_type_for(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> types{{
        {".html", "text/html; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".json", "application/json"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".ttf", "font/ttf"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".webp", "image/webp"},
        {".gif", "image/gif"},
        {".ico", "image/x-icon"},
    }};
    const auto slash = path.rfind('/');
    const auto dot = path.rfind('.');
    // A dot in a folder name is no extension: "a.b/c" has its dot at 1 and its slash at 3.
    if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
        const auto ext = path.substr(dot);
        for (const auto& [e, type] : types) {
            // Only the path's letters are lowered, so the table's must be lower case. Lengths are
            // compared too: ".js" does not match ".json".
            if (std::equal(e.begin(), e.end(), ext.begin(), ext.end(),
                           [](char a, char b) { return a == (b >= 'A' && b <= 'Z' ? b - 'A' + 'a' : b); })) {
                return type;
            }
        }
    }
    return "application/octet-stream";
}

}  // namespace nivro::shell
