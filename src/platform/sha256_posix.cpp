#include "platform/sha256.hpp"

// OpenSSL's SHA-256 itself, not through EVP: EVP_Digest brings OpenSSL's providers along (some
// 18,000 relocations in a static-pie program, made at every start of formrow-deliver), the
// plain functions only the hash. OpenSSL 3 marks them deprecated; they stay in its API.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <stdexcept>

namespace formrow::platform {

Sha256 sha256(std::string_view bytes) {
    Sha256 digest{};
    SHA256_CTX context;
    if (SHA256_Init(&context) != 1 || SHA256_Update(&context, bytes.data(), bytes.size()) != 1 ||
        SHA256_Final(digest.data(), &context) != 1) {
        throw std::runtime_error("SHA-256 is not available");
    }
    return digest;
}

Sha256 sha256_of_pieces(const std::function<bool(std::string_view&)>& next) {
    Sha256 digest{};
    SHA256_CTX context;
    bool done = SHA256_Init(&context) == 1;
    for (std::string_view piece; done && next(piece);) {
        done = SHA256_Update(&context, piece.data(), piece.size()) == 1;
    }
    if (!done || SHA256_Final(digest.data(), &context) != 1) {
        throw std::runtime_error("SHA-256 is not available");
    }
    return digest;
}

} // namespace formrow::platform
