/*
 * Hashes the image with GLib's checksum, in pieces, and returns the digest as hex text.
 */
#include "app/history/image_digest.h"

#include <glib.h>

std::string ImageSha256(std::span<const uint8_t> bytes)
{
    GChecksum* checksum = g_checksum_new(G_CHECKSUM_SHA256);
    if (!checksum)
        return {};
    // Fed in pieces: g_checksum_update takes a signed length.
    constexpr size_t kPiece = 1u << 30;
    for (size_t at = 0; at < bytes.size(); at += kPiece) {
        const size_t n = std::min(kPiece, bytes.size() - at);
        g_checksum_update(checksum, bytes.data() + at, static_cast<gssize>(n));
    }
    // The string belongs to the checksum, so it is copied before the free.
    std::string hex = g_checksum_get_string(checksum);
    g_checksum_free(checksum);
    return hex;
}
