// SHA-256, from the cryptography that each system's build links anyway: the C library of the
// TLS build (libcrypto) on Linux, the system's own (CNG) on Windows.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <string_view>

namespace formrow::platform {

using Sha256 = std::array<unsigned char, 32>;

// The SHA-256 of the bytes (each system's own); throws std::runtime_error when the system has
// none to give.
Sha256 sha256(std::string_view bytes);

// The SHA-256 of bytes that come in pieces, each as next() gives it until it gives none (false):
// for what is too large to hold whole.
Sha256 sha256_of_pieces(const std::function<bool(std::string_view&)>& next);

// As 64 lower-case hexadecimal digits.
inline std::string hex_of(const Sha256& digest) {
    std::string hex;
    for (const unsigned char byte : digest) {
        hex += "0123456789abcdef"[byte >> 4];
        hex += "0123456789abcdef"[byte & 0x0F];
    }
    return hex;
}

// The SHA-256 of the bytes as 64 lower-case hexadecimal digits.
inline std::string sha256_hex(std::string_view bytes) {
    return hex_of(sha256(bytes));
}

} // namespace formrow::platform
