#include "mail/transfer_encodings.hpp"

#include "mail/ascii.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

namespace formrow::mail {
namespace {

constexpr std::uint8_t no_digit = 0xFF;

// The value of each byte as a base64 digit.
constexpr std::array<std::uint8_t, 256> base64_values = [] {
    std::array<std::uint8_t, 256> values{};
    values.fill(no_digit);
    constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i) {
        values[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
    }
    return values;
}();

// The 6 bits that a uuencoded byte stands for (its value less 32; "`" stands for 0).
constexpr std::uint8_t uu_value(char c) {
    return static_cast<std::uint8_t>((static_cast<unsigned char>(c) - 32) & 0x3F);
}

// A name followed by the value's end or a blank, case ignored.
bool names(std::string_view value, std::string_view name) {
    return starts_with_ignoring_case(value, name) &&
           (value.size() == name.size() || is_blank(value[name.size()]));
}

constexpr bool is_space_or_tab(char c) {
    return c == ' ' || c == '\t';
}

} // namespace

TransferEncoding transfer_encoding_of(std::string_view value) {
    while (!value.empty() && is_blank(value.front())) {
        value.remove_prefix(1);
    }
    if (names(value, "base64")) {
        return TransferEncoding::base64;
    }
    if (names(value, "quoted-printable")) {
        return TransferEncoding::quoted_printable;
    }
    for (const std::string_view uuencode : {"uuencode", "x-uuencode", "x-uue"}) {
        if (names(value, uuencode)) {
            return TransferEncoding::uuencode;
        }
    }
    return TransferEncoding::identity;
}

std::string decoded_content(std::string_view content, TransferEncoding encoding,
                            std::size_t limit) {
    switch (encoding) {
    case TransferEncoding::base64:
        return base64_decoded(content, limit);
    case TransferEncoding::quoted_printable:
        return quoted_printable_decoded(content, limit);
    case TransferEncoding::uuencode:
        return uudecoded(content, limit);
    case TransferEncoding::identity:
        break;
    }
    return std::string(content.substr(0, limit));
}

std::string base64_decoded(std::string_view text, std::size_t limit) {
    std::string bytes;
    bytes.reserve(std::min(text.size() / 4 * 3 + 3, limit));
    std::uint32_t group = 0;
    int digits = 0;
    for (const char c : text) {
        if (bytes.size() >= limit) {
            break;
        }
        const std::uint8_t value = base64_values[static_cast<unsigned char>(c)];
        if (value != no_digit) {
            group = group << 6 | value;
            if (++digits == 4) {
                bytes += static_cast<char>(group >> 16);
                bytes += static_cast<char>(group >> 8);
                bytes += static_cast<char>(group);
                group = 0;
                digits = 0;
            }
        } else if (c == '=') {
            // The padding of the last group: two digits give one byte, three give two.
            if (digits >= 2) {
                group <<= 6 * (4 - digits);
                bytes += static_cast<char>(group >> 16);
                if (digits == 3) {
                    bytes += static_cast<char>(group >> 8);
                }
            }
            break;
        }
    }
    bytes.resize(std::min(bytes.size(), limit));
    return bytes;
}

std::string quoted_printable_decoded(std::string_view text, std::size_t limit) {
    std::string bytes;
    bytes.reserve(std::min(text.size(), limit));
    while (!text.empty() && bytes.size() < limit) {
        const std::size_t lf = text.find('\n');
        std::string_view line = text.substr(0, lf);
        std::string_view line_end = lf == std::string_view::npos ? "" : "\n";
        text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
        if (!line.empty() && line.back() == '\r' && !line_end.empty()) {
            line.remove_suffix(1);
            line_end = "\r\n";
        }
        while (!line.empty() && is_space_or_tab(line.back())) {
            line.remove_suffix(1); // added by a transport on the way
        }
        if (!line.empty() && line.back() == '=') {
            line.remove_suffix(1); // a soft line break: the line goes on in the next
            line_end = "";
        }
        for (std::size_t at = 0; at < line.size(); ++at) {
            const bool sequence = line[at] == '=' && at + 2 < line.size();
            const int high = sequence ? hex_digit_value(line[at + 1]) : -1;
            const int low = high >= 0 ? hex_digit_value(line[at + 2]) : -1;
            if (low >= 0) {
                bytes += static_cast<char>(high << 4 | low);
                at += 2;
            } else {
                bytes += line[at];
            }
        }
        bytes += line_end;
    }
    bytes.resize(std::min(bytes.size(), limit));
    return bytes;
}

std::string uudecoded(std::string_view text, std::size_t limit) {
    // The data starts after the begin line; before it there is nothing to decode.
    std::size_t at = 0;
    while (at < text.size() && !text.substr(at).starts_with("begin ")) {
        const std::size_t lf = text.find('\n', at);
        at = lf == std::string_view::npos ? text.size() : lf + 1;
    }
    const std::size_t begin_end = text.find('\n', at);
    if (at >= text.size() || begin_end == std::string_view::npos) {
        return {};
    }
    std::string bytes;
    int line_length = 0; // the bytes that the current line still holds
    bool at_line_start = true;
    std::uint32_t group = 0; // up to four encoded bytes, which carry over a line end
    int in_group = 0;
    for (const char c : text.substr(begin_end + 1)) {
        if (bytes.size() >= limit) {
            break;
        }
        if (c == '\n') {
            at_line_start = true;
            continue;
        }
        if (line_length == 0 || at_line_start) {
            // The first byte of a line says how many bytes it holds; a line of none ends it.
            line_length = uu_value(c);
            at_line_start = false;
            if (line_length == 0) {
                break;
            }
            continue;
        }
        group = group << 8 | static_cast<unsigned char>(c);
        if (++in_group < 4) {
            continue;
        }
        const std::uint8_t d0 = uu_value(static_cast<char>(group >> 24));
        const std::uint8_t d1 = uu_value(static_cast<char>(group >> 16));
        const std::uint8_t d2 = uu_value(static_cast<char>(group >> 8));
        const std::uint8_t d3 = uu_value(static_cast<char>(group));
        const char decoded[] = {static_cast<char>(d0 << 2 | d1 >> 4),
                                static_cast<char>(d1 << 4 | d2 >> 2),
                                static_cast<char>(d2 << 6 | d3)};
        const int taken = std::min(line_length, 3);
        bytes.append(decoded, static_cast<std::size_t>(taken));
        line_length -= taken;
        group = 0;
        in_group = 0;
    }
    bytes.resize(std::min(bytes.size(), limit));
    return bytes;
}

} // namespace formrow::mail
