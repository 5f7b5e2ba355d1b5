#include "fetch/login/signing.hpp"

#include "fetch/login/rsa_key_text.hpp"
#include "platform/sha256.hpp"

#include <windows.h>

#include <bcrypt.h>
#include <ncrypt.h>
#include <wincrypt.h>

#include <vector>

namespace formrow::fetch {
namespace {

// The SHA-1 of the bytes (a certificate's thumbprint), by CNG.
std::string sha1_of(std::string_view bytes) {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    std::string digest(20, '\0');
    bool done = BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA1_ALGORITHM, nullptr, 0) >= 0 &&
                BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0) >= 0 &&
                BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())),
                               static_cast<ULONG>(bytes.size()), 0) >= 0 &&
                BCryptFinishHash(hash, reinterpret_cast<PUCHAR>(digest.data()),
                                 static_cast<ULONG>(digest.size()), 0) >= 0;
    if (hash != nullptr) {
        BCryptDestroyHash(hash);
    }
    if (algorithm != nullptr) {
        BCryptCloseAlgorithmProvider(algorithm, 0);
    }
    return done ? digest : std::string();
}

// A number left-padded with zero bytes to its length in the key's blob.
void append_padded(std::vector<unsigned char>& blob, const std::string& number,
                   std::size_t length) {
    blob.insert(blob.end(), length - std::min(length, number.size()), 0);
    blob.insert(blob.end(),
                number.end() - static_cast<std::ptrdiff_t>(std::min(length, number.size())),
                number.end());
}

} // namespace

// A key of its own (imported from PEM) or of the store (its NCrypt handle).
struct SigningKey::Held {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_KEY_HANDLE key = nullptr;
    NCRYPT_KEY_HANDLE stored = 0;
    HCRYPTPROV legacy = 0; // a key of an older provider (CryptoAPI's), which NCrypt lacks
    DWORD legacy_key_type = 0;
    bool free_stored = false;
    ~Held() {
        if (legacy != 0 && free_stored) {
            CryptReleaseContext(legacy, 0);
        }
        if (key != nullptr) {
            BCryptDestroyKey(key);
        }
        if (algorithm != nullptr) {
            BCryptCloseAlgorithmProvider(algorithm, 0);
        }
        if (stored != 0 && free_stored) {
            NCryptFreeObject(stored);
        }
    }
};

SigningKey::SigningKey(SigningKey&&) noexcept = default;
SigningKey& SigningKey::operator=(SigningKey&&) noexcept = default;
SigningKey::~SigningKey() = default;

std::variant<SigningKey, std::string> SigningKey::from_pem(std::string_view pem) {
    const std::optional<RsaKeyParts> parts = rsa_key_of_pem(pem);
    if (!parts) {
        return std::string("it holds no RSA private key (PEM: BEGIN PRIVATE KEY, without a "
                           "password)");
    }
    // BCRYPT_RSAFULLPRIVATE_BLOB: its header, then e, n, p, q, dP, dQ, qInv, d, big-endian.
    BCRYPT_RSAKEY_BLOB header{};
    header.Magic = BCRYPT_RSAFULLPRIVATE_MAGIC;
    header.BitLength = static_cast<ULONG>(parts->modulus.size() * 8);
    header.cbPublicExp = static_cast<ULONG>(parts->public_exponent.size());
    header.cbModulus = static_cast<ULONG>(parts->modulus.size());
    header.cbPrime1 = static_cast<ULONG>(parts->prime1.size());
    header.cbPrime2 = static_cast<ULONG>(parts->prime2.size());
    std::vector<unsigned char> blob(reinterpret_cast<const unsigned char*>(&header),
                                    reinterpret_cast<const unsigned char*>(&header) +
                                        sizeof header);
    append_padded(blob, parts->public_exponent, header.cbPublicExp);
    append_padded(blob, parts->modulus, header.cbModulus);
    append_padded(blob, parts->prime1, header.cbPrime1);
    append_padded(blob, parts->prime2, header.cbPrime2);
    append_padded(blob, parts->exponent1, header.cbPrime1);
    append_padded(blob, parts->exponent2, header.cbPrime2);
    append_padded(blob, parts->coefficient, header.cbPrime1);
    append_padded(blob, parts->private_exponent, header.cbModulus);
    SigningKey signing;
    signing.held_ = std::make_unique<Held>();
    const bool imported = BCryptOpenAlgorithmProvider(&signing.held_->algorithm,
                                                      BCRYPT_RSA_ALGORITHM, nullptr, 0) >= 0 &&
                          BCryptImportKeyPair(signing.held_->algorithm, nullptr,
                                              BCRYPT_RSAFULLPRIVATE_BLOB, &signing.held_->key,
                                              blob.data(), static_cast<ULONG>(blob.size()), 0) >= 0;
    SecureZeroMemory(blob.data(), blob.size());
    if (!imported) {
        return std::string("the system cannot take its key");
    }
    if (const std::optional<std::string> certificate = pem_block(pem, "CERTIFICATE")) {
        signing.thumbprint_ = sha1_of(*certificate);
    }
    return signing;
}

std::variant<SigningKey, std::string> SigningKey::from_store(std::string_view thumbprint) {
    std::string hash;
    for (std::size_t i = 0; i + 1 < thumbprint.size(); i += 2) {
        hash += static_cast<char>(std::stoi(std::string(thumbprint.substr(i, 2)), nullptr, 16));
    }
    HCERTSTORE store =
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                      CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG, L"MY");
    if (store == nullptr) {
        return std::string("the account's certificate store (Personal) cannot be opened");
    }
    CRYPT_HASH_BLOB wanted{static_cast<DWORD>(hash.size()), reinterpret_cast<BYTE*>(hash.data())};
    PCCERT_CONTEXT certificate = CertFindCertificateInStore(
        store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, CERT_FIND_SHA1_HASH, &wanted, nullptr);
    if (certificate == nullptr) {
        CertCloseStore(store, 0);
        return std::string("the account's certificate store (Personal) holds no certificate of "
                           "that thumbprint");
    }
    SigningKey signing;
    signing.held_ = std::make_unique<Held>();
    DWORD key_type = 0;
    BOOL free_it = FALSE;
    HCRYPTPROV_OR_NCRYPT_KEY_HANDLE key = 0;
    // CNG's key where the system has one (a key need not be exportable to sign), else the key
    // of the older provider that imported it (certutil -importPFX keeps some so).
    const bool acquired = CryptAcquireCertificatePrivateKey(
        certificate, CRYPT_ACQUIRE_PREFER_NCRYPT_KEY_FLAG | CRYPT_ACQUIRE_SILENT_FLAG, nullptr,
        &key, &key_type, &free_it);
    if (acquired && key_type == CERT_NCRYPT_KEY_SPEC) {
        signing.held_->stored = key;
    } else if (acquired) {
        signing.held_->legacy = key;
        // Its key pair: the exchange or the signature pair (a system may name both).
        signing.held_->legacy_key_type = key_type == AT_SIGNATURE ? AT_SIGNATURE : AT_KEYEXCHANGE;
    }
    signing.held_->free_stored = acquired && free_it;
    signing.thumbprint_ = hash;
    CertFreeCertificateContext(certificate);
    CertCloseStore(store, 0);
    if (!acquired) {
        return std::string("the certificate's private key is not this account's to use");
    }
    return signing;
}

std::optional<std::string> SigningKey::sign(std::string_view bytes) const {
    const platform::Sha256 digest = platform::sha256(bytes);
    BCRYPT_PKCS1_PADDING_INFO padding{BCRYPT_SHA256_ALGORITHM};
    std::string signature(1024, '\0');
    ULONG got = 0;
    if (held_->key != nullptr) {
        if (BCryptSignHash(held_->key, &padding, const_cast<PUCHAR>(digest.data()),
                           static_cast<ULONG>(digest.size()),
                           reinterpret_cast<PUCHAR>(signature.data()),
                           static_cast<ULONG>(signature.size()), &got, BCRYPT_PAD_PKCS1) < 0) {
            return std::nullopt;
        }
    } else if (held_->legacy != 0) {
        // CryptoAPI signs a hash object given its value, and writes the signature backwards.
        // An older provider (PROV_RSA_FULL) knows no SHA-256: the same key container is opened
        // again with the provider that does (the classic way; the key stays where it is).
        HCRYPTPROV provider = held_->legacy;
        HCRYPTPROV reopened = 0;
        HCRYPTHASH hash = 0;
        if (!CryptCreateHash(provider, CALG_SHA_256, 0, 0, &hash)) {
            std::string container(512, '\0');
            DWORD length = static_cast<DWORD>(container.size());
            if (CryptGetProvParam(provider, PP_CONTAINER, reinterpret_cast<BYTE*>(container.data()),
                                  &length, 0) &&
                CryptAcquireContextA(&reopened, container.c_str(), MS_ENH_RSA_AES_PROV_A,
                                     PROV_RSA_AES, CRYPT_SILENT)) {
                provider = reopened;
                CryptCreateHash(provider, CALG_SHA_256, 0, 0, &hash);
            }
        }
        DWORD made = static_cast<DWORD>(signature.size());
        const bool signed_it =
            hash != 0 && CryptSetHashParam(hash, HP_HASHVAL, const_cast<BYTE*>(digest.data()), 0) &&
            CryptSignHashW(hash, held_->legacy_key_type, nullptr, 0,
                           reinterpret_cast<BYTE*>(signature.data()), &made);
        if (hash != 0) {
            CryptDestroyHash(hash);
        }
        if (reopened != 0) {
            CryptReleaseContext(reopened, 0);
        }
        if (!signed_it) {
            return std::nullopt;
        }
        signature.resize(made);
        return std::string(signature.rbegin(), signature.rend());
    } else {
        DWORD made = 0;
        if (NCryptSignHash(
                held_->stored, &padding, const_cast<PBYTE>(digest.data()),
                static_cast<DWORD>(digest.size()), reinterpret_cast<PBYTE>(signature.data()),
                static_cast<DWORD>(signature.size()), &made, BCRYPT_PAD_PKCS1) != ERROR_SUCCESS) {
            return std::nullopt;
        }
        got = made;
    }
    signature.resize(got);
    return signature;
}

} // namespace formrow::fetch
