/*
 * Hashes the image with the CNG provider and spells the digest out in hex; a step that fails
 * leaves the result empty, and the handles opened so far are still closed.
 */
#include "app/history/image_digest.h"

#include <windows.h>
#include <bcrypt.h>

#include <vector>

std::string ImageSha256(std::span<const uint8_t> bytes)
{
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    if (BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0)
        return {};
    std::string hex;
    BCRYPT_HASH_HANDLE hash = nullptr;
    if (BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0) == 0) {
        bool ok = true;
        // BCryptHashData takes a 32-bit length, so a 3 GiB image goes in as three pieces.
        constexpr size_t kPiece = 1u << 30;
        for (size_t at = 0; ok && at < bytes.size(); at += kPiece) {
            const size_t n = std::min(kPiece, bytes.size() - at);
            ok = BCryptHashData(hash, const_cast<PUCHAR>(bytes.data() + at), static_cast<ULONG>(n), 0) == 0;
        }
        unsigned char digest[32];
        if (ok && BCryptFinishHash(hash, digest, sizeof digest, 0) == 0) {
            static constexpr char kDigits[] = "0123456789abcdef";
            for (unsigned char b : digest) {
                // High half first: the byte 0xA3 becomes "a3".
                hex.push_back(kDigits[b >> 4]);
                hex.push_back(kDigits[b & 15]);
            }
        }
        BCryptDestroyHash(hash);
    }
    BCryptCloseAlgorithmProvider(algorithm, 0);
    return hex;
}
