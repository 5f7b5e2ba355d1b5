#include "deliver/charsets.hpp"

#include <glib.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace formrow::deliver {
namespace {

#include "deliver/charset_tables.inc"

struct Label {
    std::string_view name;
    Charset charset;
};

// The WHATWG Encoding Standard's labels of the three charsets (its table of encodings), and
// "cp1252" as mail programs write it. The standard reads the labels of
// ISO-8859-1 and US-ASCII as Windows-1252, which is what senders mean by them.
constexpr Label labels[] = {
    {"unicode-1-1-utf-8", Charset::utf8},
    {"unicode11utf8", Charset::utf8},
    {"unicode20utf8", Charset::utf8},
    {"utf-8", Charset::utf8},
    {"utf8", Charset::utf8},
    {"x-unicode20utf8", Charset::utf8},
    {"ansi_x3.4-1968", Charset::windows_1252},
    {"ascii", Charset::windows_1252},
    {"cp1252", Charset::windows_1252},
    {"cp819", Charset::windows_1252},
    {"csisolatin1", Charset::windows_1252},
    {"ibm819", Charset::windows_1252},
    {"iso-8859-1", Charset::windows_1252},
    {"iso-ir-100", Charset::windows_1252},
    {"iso8859-1", Charset::windows_1252},
    {"iso88591", Charset::windows_1252},
    {"iso_8859-1", Charset::windows_1252},
    {"iso_8859-1:1987", Charset::windows_1252},
    {"l1", Charset::windows_1252},
    {"latin1", Charset::windows_1252},
    {"us-ascii", Charset::windows_1252},
    {"windows-1252", Charset::windows_1252},
    {"x-cp1252", Charset::windows_1252},
    {"csisolatin9", Charset::iso_8859_15},
    {"iso-8859-15", Charset::iso_8859_15},
    {"iso8859-15", Charset::iso_8859_15},
    {"iso885915", Charset::iso_8859_15},
    {"iso_8859-15", Charset::iso_8859_15},
    {"l9", Charset::iso_8859_15},
};

constexpr char question_mark = '?';

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

char32_t windows_1252_char(unsigned char byte) {
    return byte < 0x80 ? byte : windows_1252_high[byte - 0x80];
}

// The Windows-1252 byte of a code point, if it has one.
std::optional<char> windows_1252_byte(char32_t code_point) {
    if (code_point < 0x80) {
        return static_cast<char>(code_point);
    }
    static const auto reverse = [] {
        std::array<std::pair<char32_t, unsigned char>, 128> sorted{};
        for (unsigned i = 0; i < 128; ++i) {
            sorted[i] = {windows_1252_high[i], static_cast<unsigned char>(0x80 + i)};
        }
        std::sort(sorted.begin(), sorted.end());
        return sorted;
    }();
    const auto found = std::lower_bound(reverse.begin(), reverse.end(),
                                        std::pair<char32_t, unsigned char>{code_point, 0});
    if (found == reverse.end() || found->first != code_point) {
        return std::nullopt;
    }
    return static_cast<char>(found->second);
}

std::optional<char> composed(char32_t base, char32_t mark) {
    const auto found =
        std::lower_bound(std::begin(compositions), std::end(compositions), std::pair{base, mark},
                         [](const Composition& c, const std::pair<char32_t, char32_t>& key) {
                             return std::pair{c.base, c.mark} < key;
                         });
    if (found == std::end(compositions) || found->base != base || found->mark != mark) {
        return std::nullopt;
    }
    return found->letter;
}

std::string_view nearest_letters(char32_t code_point) {
    const auto found = std::lower_bound(
        std::begin(nearest_latin_letters), std::end(nearest_latin_letters), code_point,
        [](const Nearest& n, char32_t key) { return n.code_point < key; });
    if (found == std::end(nearest_latin_letters) || found->code_point != code_point) {
        return std::string_view(&question_mark, 1);
    }
    return found->letters;
}

} // namespace

std::optional<Charset> charset_of_label(std::string_view label) {
    while (!label.empty() && is_blank(label.front())) {
        label.remove_prefix(1);
    }
    while (!label.empty() && is_blank(label.back())) {
        label.remove_suffix(1);
    }
    std::string lowered(label);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(), lower);
    for (const Label& known : labels) {
        if (known.name == lowered) {
            return known.charset;
        }
    }
    return std::nullopt;
}

std::size_t utf8_sequence(std::string_view bytes, char32_t& code_point) {
    const auto lead = static_cast<unsigned char>(bytes.front());
    if (lead < 0x80) {
        code_point = lead; // also a zero byte, which GLib's reading refuses
        return 1;
    }
    // Refuses overlong forms, surrogates and what lies beyond U+10FFFF.
    const gunichar read =
        g_utf8_get_char_validated(bytes.data(), static_cast<gssize>(bytes.size()));
    if (read == static_cast<gunichar>(-1) || read == static_cast<gunichar>(-2)) {
        return 0;
    }
    code_point = read;
    return static_cast<std::size_t>(g_utf8_skip[lead]);
}

bool is_valid_utf8(std::string_view bytes) {
    char32_t ignored = 0;
    while (!bytes.empty()) {
        const std::size_t length = utf8_sequence(bytes, ignored);
        if (length == 0) {
            return false;
        }
        bytes.remove_prefix(length);
    }
    return true;
}

Charset charset_of_undeclared(std::string_view bytes) {
    return is_valid_utf8(bytes) ? Charset::utf8 : Charset::windows_1252;
}

std::u32string decode(std::string_view bytes, Charset charset) {
    std::u32string text;
    text.reserve(bytes.size());
    switch (charset) {
    case Charset::utf8:
        while (!bytes.empty()) {
            char32_t code_point = 0;
            std::size_t length = utf8_sequence(bytes, code_point);
            if (length == 0) {
                code_point = windows_1252_char(static_cast<unsigned char>(bytes.front()));
                length = 1;
            }
            text += code_point;
            bytes.remove_prefix(length);
        }
        break;
    case Charset::windows_1252:
        for (const char byte : bytes) {
            text += windows_1252_char(static_cast<unsigned char>(byte));
        }
        break;
    case Charset::iso_8859_15:
        for (const char byte : bytes) {
            const auto b = static_cast<unsigned char>(byte);
            text += b < 0x80 ? char32_t{b} : iso_8859_15_high[b - 0x80];
        }
        break;
    }
    return text;
}

std::string encode_windows_1252(std::u32string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char32_t c = text[i];
        if (i + 1 < text.size()) {
            if (const std::optional<char> letter = composed(c, text[i + 1])) {
                bytes += *letter;
                ++i;
                continue;
            }
        }
        if (const std::optional<char> byte = windows_1252_byte(c)) {
            bytes += *byte;
        } else {
            bytes += nearest_letters(c);
        }
    }
    return bytes;
}

void append_utf8(std::string& out, char32_t c) {
    std::array<char, 6> bytes{};
    out.append(bytes.data(), static_cast<std::size_t>(g_unichar_to_utf8(c, bytes.data())));
}

std::string utf8_of(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char32_t c : text) {
        append_utf8(out, c);
    }
    return out;
}

} // namespace formrow::deliver
