// The key by which the office's application proves itself to its provider (an application's
// sign-in: app_sign_in.hpp): an RSA private key that signs with RS256 (RSASSA-PKCS1-v1_5 with
// SHA-256), and where it has one the SHA-1 thumbprint of its certificate, which Microsoft names
// the registered certificate by. From a PEM text (the key, PKCS#8 or PKCS#1, and perhaps its
// certificate) on both systems; on Windows also a certificate of the account's own store
// (CurrentUser\My) by its thumbprint, whose private key need not be exportable. Each system's
// own crypto: libcrypto on Linux, CNG on Windows.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace formrow::fetch {

class SigningKey {
public:
    // The key of a PEM text, or why there is none.
    static std::variant<SigningKey, std::string> from_pem(std::string_view pem);
    // The key of the certificate of the account's store with this SHA-1 thumbprint (40
    // hexadecimal digits), or why there is none (on Linux: there is no such store).
    static std::variant<SigningKey, std::string> from_store(std::string_view thumbprint);

    // The RS256 signature of the bytes; nullopt when the system cannot make it.
    std::optional<std::string> sign(std::string_view bytes) const;
    // The SHA-1 thumbprint of the key's certificate (20 bytes); empty when it came without one.
    const std::string& thumbprint() const { return thumbprint_; }

    SigningKey(SigningKey&&) noexcept;
    SigningKey& operator=(SigningKey&&) noexcept;
    ~SigningKey();

    struct Held; // each system's own
private:
    SigningKey() = default;
    std::unique_ptr<Held> held_;
    std::string thumbprint_;
};

} // namespace formrow::fetch
