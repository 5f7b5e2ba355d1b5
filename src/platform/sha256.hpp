// SHA-256, from the cryptography that each system's build links anyway: the C library of the
// TLS build (libcrypto) on Linux, the system's own (CNG) on Windows.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace formrow::platform {

using Sha256 = std::array<unsigned char, 32>;

// The SHA-256 of the bytes (each system's own); throws std::runtime_error when the system has
// none to give.
Sha256 sha256(std::string_view bytes);

// The same as 64 lower-case hexadecimal digits.
inline std::string sha256_hex(std::string_view bytes) {
    std::string hex;
    for (const unsigned char byte : sha256(bytes)) {
        hex += "0123456789abcdef"[byte >> 4];
        hex += "0123456789abcdef"[byte & 0x0F];
    }
    return hex;
}

} // namespace formrow::platform
