#include "shell/asset_table.h"

namespace nivro::shell {

// Stored as they are: the table is the file.
std::optional<std::string> unpack_asset(const PackedAsset& asset) {
    if (asset.packed.size() != asset.size) return std::nullopt;
    return std::string(asset.packed);
}

}  // namespace nivro::shell
