#include "fetch/login/signing.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace formrow::fetch {

struct SigningKey::Held {
    EVP_PKEY* key = nullptr;
    ~Held() { EVP_PKEY_free(key); }
};

SigningKey::SigningKey(SigningKey&&) noexcept = default;
SigningKey& SigningKey::operator=(SigningKey&&) noexcept = default;
SigningKey::~SigningKey() = default;

std::variant<SigningKey, std::string> SigningKey::from_pem(std::string_view pem) {
    const auto bio_of = [&] {
        return std::unique_ptr<BIO, decltype(&BIO_free)>(
            BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
    };
    SigningKey signing;
    signing.held_ = std::make_unique<Held>();
    {
        const auto bio = bio_of();
        signing.held_->key =
            bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
    }
    if (signing.held_->key == nullptr) {
        return std::string("it holds no private key (PEM: BEGIN PRIVATE KEY, without a "
                           "password)");
    }
    if (EVP_PKEY_get_base_id(signing.held_->key) != EVP_PKEY_RSA) {
        return std::string("its key is no RSA key (the providers take RS256)");
    }
    const auto bio = bio_of();
    if (X509* certificate =
            bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr) {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (X509_digest(certificate, EVP_sha1(), digest, &length) == 1) {
            signing.thumbprint_.assign(reinterpret_cast<const char*>(digest), length);
        }
        X509_free(certificate);
    }
    return signing;
}

std::variant<SigningKey, std::string> SigningKey::from_store(std::string_view /*thumbprint*/) {
    return std::string("there is no certificate store here: give certificate_file");
}

std::optional<std::string> SigningKey::sign(std::string_view bytes) const {
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                          &EVP_MD_CTX_free);
    std::size_t length = 0;
    if (!context ||
        EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, held_->key) != 1 ||
        EVP_DigestSign(context.get(), nullptr, &length,
                       reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) != 1) {
        return std::nullopt;
    }
    std::string signature(length, '\0');
    if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) != 1) {
        return std::nullopt;
    }
    signature.resize(length);
    return signature;
}

} // namespace formrow::fetch
