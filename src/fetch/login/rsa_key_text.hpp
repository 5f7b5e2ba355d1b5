// An RSA private key as a PEM text holds it, read into its numbers: what Windows' CNG imports
// (signing_win32.cpp), which reads no PEM itself. PKCS#8 (BEGIN PRIVATE KEY) and PKCS#1 (BEGIN
// RSA PRIVATE KEY); the DER of their ASN.1, as RFC 8017 and RFC 5208 give it. Pure: text in,
// bytes out.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace formrow::fetch {

// The bytes of the first PEM block of that label ("CERTIFICATE", "PRIVATE KEY"), its base64
// decoded; nullopt when there is none or it does not decode.
std::optional<std::string> pem_block(std::string_view pem, std::string_view label);

// The numbers of an RSA private key, each big-endian without leading zero bytes.
struct RsaKeyParts {
    std::string modulus;
    std::string public_exponent;
    std::string private_exponent;
    std::string prime1;
    std::string prime2;
    std::string exponent1;
    std::string exponent2;
    std::string coefficient;
};

// The key of a PEM text: its PKCS#8 or PKCS#1 block; nullopt for none, an encrypted one, or
// one that is no RSA key.
std::optional<RsaKeyParts> rsa_key_of_pem(std::string_view pem);

} // namespace formrow::fetch
