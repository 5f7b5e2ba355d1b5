#include "platform/sha256.hpp"

#include <windows.h>

#include <bcrypt.h>

#include <stdexcept>
#include <utility>

namespace formrow::platform {

// The system's own SHA-256 (CNG), through the calls that every Windows since Vista has.
Sha256 sha256_of_pieces(const std::function<bool(std::string_view&)>& next) {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    Sha256 digest{};
    bool done = BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) >= 0 &&
                BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0) >= 0;
    for (std::string_view bytes; done && next(bytes);) {
        // Fed in pieces: the call takes a ULONG length.
        for (std::string_view rest = bytes; done && !rest.empty();) {
            const auto piece = static_cast<ULONG>(std::min<std::size_t>(rest.size(), 1u << 30));
            done = BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(rest.data())),
                                  piece, 0) >= 0;
            rest.remove_prefix(piece);
        }
    }
    done = done && BCryptFinishHash(hash, digest.data(), static_cast<ULONG>(digest.size()), 0) >= 0;
    if (hash != nullptr) {
        BCryptDestroyHash(hash);
    }
    if (algorithm != nullptr) {
        BCryptCloseAlgorithmProvider(algorithm, 0);
    }
    if (!done) {
        throw std::runtime_error("SHA-256 is not available");
    }
    return digest;
}

Sha256 sha256(std::string_view bytes) {
    bool given = false;
    return sha256_of_pieces([&](std::string_view& piece) {
        piece = bytes;
        return !std::exchange(given, true);
    });
}

} // namespace formrow::platform
