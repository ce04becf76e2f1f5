/*
 * Unpacks a Brotli-packed asset into a buffer of exactly its recorded size.
 */
#include <brotli/decode.h>

#include "shell/asset_table.h"

namespace nivro::shell {

std::optional<std::string> unpack_asset(const PackedAsset& asset) {
    std::string bytes(asset.size, '\0');
    // Goes in as the room available and comes back as the bytes written, so a shorter result is
    // refused too.
    std::size_t size = bytes.size();
    if (BrotliDecoderDecompress(
            asset.packed.size(), reinterpret_cast<const uint8_t*>(asset.packed.data()), &size,
            reinterpret_cast<uint8_t*>(bytes.data())) != BROTLI_DECODER_RESULT_SUCCESS ||
        size != asset.size) {
        return std::nullopt;
    }
    return bytes;
}

}  // namespace nivro::shell
