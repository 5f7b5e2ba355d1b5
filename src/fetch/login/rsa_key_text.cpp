/*
 * Takes the numbers of an RSA private key out of a PEM text in layers: pem_block finds the
 * labelled block and undoes its base64, next_element walks the DER inside, and of_pkcs8 or
 * of_pkcs1 checks the structure. PKCS#8 is a wrapper, so of_pkcs8 ends by handing its inner octets
 * to of_pkcs1. Elements are views into the decoded bytes, which must outlive them; the numbers
 * returned are copies.
 */
#include "fetch/login/rsa_key_text.hpp"

#include <array>
#include <vector>

namespace formrow::fetch {
namespace {

std::optional<std::string> base64_decoded(std::string_view text) {
    std::string bytes;
    unsigned value = 0;
    int bits = 0;
    for (const char c : text) {
        int digit = -1;
        if (c >= 'A' && c <= 'Z') {
            digit = c - 'A';
        } else if (c >= 'a' && c <= 'z') {
            digit = c - 'a' + 26;
        } else if (c >= '0' && c <= '9') {
            digit = c - '0' + 52;
        } else if (c == '+') {
            digit = 62;
        } else if (c == '/') {
            digit = 63;
        } else if (c == '=') {
            // Padding ends the data; bits left over at that point are dropped.
            break;
        } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            continue;
        } else {
            // This also turns down a block with header lines, as an encrypted PKCS#1 key has them,
            // because of their colons.
            return std::nullopt;
        }
        // Old bits run out at the top of the unsigned value harmlessly, as at most 12 are pending.
        // "TW" is 19 and 22, so 19 * 64 + 22 = 1238 with 12 bits; shifted right by 4 it gives 77,
        // "M".
        value = (value << 6) | static_cast<unsigned>(digit);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes += static_cast<char>((value >> bits) & 0xFF);
        }
    }
    return bytes;
}

// One element of DER: its tag and its content, the rest after it.
struct Element {
    unsigned char tag = 0;
    std::string_view content;
};

// Reads one element and moves der past it, so repeated calls walk through siblings. On nullopt der
// is left unchanged.
std::optional<Element> next_element(std::string_view& der) {
    if (der.size() < 2) {
        return std::nullopt;
    }
    Element element;
    element.tag = static_cast<unsigned char>(der[0]);
    std::size_t length = static_cast<unsigned char>(der[1]);
    std::size_t header = 2;
    // The long form: the low seven bits count the length bytes that follow. 82 01 0A means two
    // bytes, a length of 266 and a header of 4. A count of 0 (the indefinite form) is refused, and
    // more than 4 too.
    if (length & 0x80) {
        const std::size_t count = length & 0x7F;
        if (count == 0 || count > 4 || der.size() < 2 + count) {
            return std::nullopt;
        }
        length = 0;
        for (std::size_t i = 0; i < count; ++i) {
            length = (length << 8) | static_cast<unsigned char>(der[2 + i]);
        }
        header += count;
    }
    // Compared by subtraction, which cannot wrap since the header is known to fit; adding a huge
    // length to it could.
    if (der.size() - header < length) {
        return std::nullopt;
    }
    element.content = der.substr(header, length);
    der.remove_prefix(header + length);
    return element;
}

constexpr unsigned char sequence_tag = 0x30;
constexpr unsigned char integer_tag = 0x02;
constexpr unsigned char octet_string_tag = 0x04;

// An INTEGER's bytes without the zero that keeps it positive.
std::string number_of(std::string_view content) {
    // The last byte always stays, so the number zero remains one zero byte: 00 C1 becomes C1, and
    // 00 stays 00.
    while (content.size() > 1 && content.front() == '\0') {
        content.remove_prefix(1);
    }
    return std::string(content);
}

// RFC 8017 A.1.2: RSAPrivateKey ::= SEQUENCE { version, n, e, d, p, q, dP, dQ, qInv }.
std::optional<RsaKeyParts> of_pkcs1(std::string_view der) {
    const std::optional<Element> outer = next_element(der);
    if (!outer || outer->tag != sequence_tag) {
        return std::nullopt;
    }
    std::string_view inside = outer->content;
    std::array<std::string, 9> numbers;
    for (std::string& number : numbers) {
        const std::optional<Element> element = next_element(inside);
        if (!element || element->tag != integer_tag) {
            return std::nullopt;
        }
        number = number_of(element->content);
    }
    // numbers[0] is the version and is left out; the others follow in the order of both the
    // standard and the fields of RsaKeyParts.
    return RsaKeyParts{numbers[1], numbers[2], numbers[3], numbers[4],
                       numbers[5], numbers[6], numbers[7], numbers[8]};
}

// RFC 5208: PrivateKeyInfo ::= SEQUENCE { version, algorithm, privateKey OCTET STRING }, the
// algorithm rsaEncryption (1.2.840.113549.1.1.1).
std::optional<RsaKeyParts> of_pkcs8(std::string_view der) {
    const std::optional<Element> outer = next_element(der);
    if (!outer || outer->tag != sequence_tag) {
        return std::nullopt;
    }
    std::string_view inside = outer->content;
    const std::optional<Element> version = next_element(inside);
    const std::optional<Element> algorithm = next_element(inside);
    const std::optional<Element> key = next_element(inside);
    // The whole encoded identifier, with its tag 06 and length 09. It is compared as a prefix
    // because the algorithm's parameters may follow it.
    constexpr std::string_view rsa_encryption = "\x06\x09\x2A\x86\x48\x86\xF7\x0D\x01\x01\x01";
    if (!version || version->tag != integer_tag || !algorithm || algorithm->tag != sequence_tag ||
        !algorithm->content.starts_with(rsa_encryption) || !key || key->tag != octet_string_tag) {
        return std::nullopt;
    }
    return of_pkcs1(key->content);
}

} // namespace

std::optional<std::string> pem_block(std::string_view pem, std::string_view label) {
    // The dashes and "BEGIN " belong to the search, so "PRIVATE KEY" does not match inside "BEGIN
    // RSA PRIVATE KEY" or "BEGIN ENCRYPTED PRIVATE KEY".
    const std::string begin = "-----BEGIN " + std::string(label) + "-----";
    const std::string end = "-----END " + std::string(label) + "-----";
    const std::size_t start = pem.find(begin);
    if (start == std::string_view::npos) {
        return std::nullopt;
    }
    const std::size_t body = start + begin.size();
    const std::size_t stop = pem.find(end, body);
    if (stop == std::string_view::npos) {
        return std::nullopt;
    }
    return base64_decoded(pem.substr(body, stop - body));
}

std::optional<RsaKeyParts> rsa_key_of_pem(std::string_view pem) {
    // Once this block decodes, its result is final: a PKCS#8 key of another algorithm gives
    // nullopt without a look at the second label.
    if (const std::optional<std::string> der = pem_block(pem, "PRIVATE KEY")) {
        return of_pkcs8(*der);
    }
    if (const std::optional<std::string> der = pem_block(pem, "RSA PRIVATE KEY")) {
        return of_pkcs1(*der);
    }
    return std::nullopt;
}

} // namespace formrow::fetch
