// SHA-256, from the cryptography that each system's build links anyway: the C library of the
// TLS build (libcrypto) on Linux, the system's own (CNG) on Windows.
#pragma once

#include <string>
#include <string_view>

namespace formrow::platform {

// The SHA-256 of the bytes, as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

} // namespace formrow::platform
