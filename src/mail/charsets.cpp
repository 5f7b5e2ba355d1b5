#include "mail/charsets.hpp"

#include "mail/ascii.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>

namespace formrow::mail {
namespace {

#include "mail/charset_tables.inc"

constexpr char question_mark = '?';
constexpr char32_t replacement_character = 0xFFFD;

constexpr auto first_single_byte = static_cast<unsigned>(Charset::ibm866);
constexpr auto last_single_byte = static_cast<unsigned>(Charset::x_mac_cyrillic);

// The tables stand in the order of the charsets.
static_assert(std::size(single_byte_tables) == last_single_byte - first_single_byte + 1);
static_assert([] {
    for (unsigned i = 0; i < std::size(single_byte_tables); ++i) {
        if (single_byte_tables[i].charset != static_cast<Charset>(first_single_byte + i)) {
            return false;
        }
    }
    return true;
}());

const char32_t* high_half(Charset charset) {
    return single_byte_tables[static_cast<unsigned>(charset) - first_single_byte].high;
}

char32_t windows_1252_char(unsigned char byte) {
    return byte < 0x80 ? byte : high_half(Charset::windows_1252)[byte - 0x80];
}

bool in(unsigned char byte, unsigned char low, unsigned char high) {
    return byte >= low && byte <= high;
}

// The character of a multi-byte sequence, U+FFFD where the table has none for it.
template <std::size_t n> char32_t looked_up(const Sequence (&sequences)[n], std::uint32_t key) {
    const auto found =
        std::lower_bound(std::begin(sequences), std::end(sequences), key,
                         [](const Sequence& s, std::uint32_t wanted) { return s.bytes < wanted; });
    return found != std::end(sequences) && found->bytes == key ? found->code_point
                                                               : replacement_character;
}

// The first length bytes, big-endian in one number.
std::uint32_t key_of(std::string_view bytes, std::size_t length) {
    std::uint32_t key = 0;
    for (std::size_t i = 0; i < length; ++i) {
        key = key << 8 | static_cast<unsigned char>(bytes[i]);
    }
    return key;
}

// The byte at, 0 past the end.
unsigned char byte_at(std::string_view bytes, std::size_t at) {
    return at < bytes.size() ? static_cast<unsigned char>(bytes[at]) : 0;
}

struct Read {
    std::size_t length;
    char32_t code_point;
};

Read read_utf8(std::string_view bytes) {
    char32_t code_point = 0;
    const std::size_t length = utf8_sequence(bytes, code_point);
    return length > 0 ? Read{length, code_point} : Read{1, windows_1252_char(byte_at(bytes, 0))};
}

Read read_utf16(std::string_view bytes, bool big_endian) {
    const auto unit = [&](std::size_t at) {
        const unsigned char first = byte_at(bytes, at);
        const unsigned char second = byte_at(bytes, at + 1);
        return static_cast<char32_t>(big_endian ? first << 8 | second : second << 8 | first);
    };
    if (bytes.size() < 2) {
        return {bytes.size(), replacement_character};
    }
    const char32_t first = unit(0);
    if (first >= 0xD800 && first <= 0xDBFF && bytes.size() >= 4) {
        const char32_t second = unit(2);
        if (second >= 0xDC00 && second <= 0xDFFF) {
            return {4, 0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00)};
        }
    }
    return {2, first >= 0xD800 && first <= 0xDFFF ? replacement_character : first};
}

Read read_gb18030(std::string_view bytes) {
    const auto b = [&](std::size_t at) { return byte_at(bytes, at); };
    if (b(0) == 0x80) {
        return {1, 0x20AC};
    }
    if (in(b(0), 0x81, 0xFE) && in(b(1), 0x30, 0x39)) {
        if (in(b(2), 0x81, 0xFE) && in(b(3), 0x30, 0x39)) {
            return {4, looked_up(gb18030_sequences, key_of(bytes, 4))};
        }
        return {1, replacement_character};
    }
    if (in(b(0), 0x81, 0xFE) && (in(b(1), 0x40, 0x7E) || in(b(1), 0x80, 0xFE))) {
        return {2, looked_up(gb18030_sequences, key_of(bytes, 2))};
    }
    return {1, replacement_character};
}

// Two bytes, when the lead and the trail are of their ranges, looked up.
template <std::size_t n>
Read read_pair(std::string_view bytes, const Sequence (&sequences)[n], bool lead_ok,
               bool trail_ok) {
    if (!lead_ok || !trail_ok) {
        return {1, replacement_character};
    }
    return {2, looked_up(sequences, key_of(bytes, 2))};
}

Read read_euc_jp(std::string_view bytes) {
    const auto b = [&](std::size_t at) { return byte_at(bytes, at); };
    if (b(0) == 0x8E && in(b(1), 0xA1, 0xDF)) {
        return {2, char32_t{0xFF61} + b(1) - 0xA1}; // halfwidth katakana
    }
    if (b(0) == 0x8F && in(b(1), 0xA1, 0xFE) && in(b(2), 0xA1, 0xFE)) {
        return {3, looked_up(euc_jp_sequences, key_of(bytes, 3))};
    }
    return read_pair(bytes, euc_jp_sequences, in(b(0), 0xA1, 0xFE), in(b(1), 0xA1, 0xFE));
}

Read read_shift_jis(std::string_view bytes) {
    const auto b = [&](std::size_t at) { return byte_at(bytes, at); };
    if (b(0) == 0x80) {
        return {1, 0x80};
    }
    if (in(b(0), 0xA1, 0xDF)) {
        return {1, char32_t{0xFF61} + b(0) - 0xA1}; // halfwidth katakana
    }
    return read_pair(bytes, shift_jis_sequences, in(b(0), 0x81, 0x9F) || in(b(0), 0xE0, 0xFC),
                     in(b(1), 0x40, 0x7E) || in(b(1), 0x80, 0xFC));
}

// ISO-2022-JP switches between its character sets by escape sequences.
enum class Iso2022Set { ascii, roman, katakana, jis0208 };

// The escape sequence at the start of bytes, if it is one: its length and the set it selects.
std::optional<std::pair<std::size_t, Iso2022Set>> iso_2022_escape(std::string_view bytes) {
    constexpr std::pair<std::string_view, Iso2022Set> escapes[] = {
        {"\x1B(B", Iso2022Set::ascii},    {"\x1B(J", Iso2022Set::roman},
        {"\x1B(I", Iso2022Set::katakana}, {"\x1B$@", Iso2022Set::jis0208},
        {"\x1B$B", Iso2022Set::jis0208},
    };
    for (const auto& [escape, set] : escapes) {
        if (bytes.starts_with(escape)) {
            return std::pair{escape.size(), set};
        }
    }
    return std::nullopt;
}

Read read_iso_2022_jp(std::string_view bytes, Iso2022Set set) {
    const unsigned char b = byte_at(bytes, 0);
    if (b >= 0x80) {
        return {1, replacement_character};
    }
    switch (set) {
    case Iso2022Set::ascii:
        return {1, b};
    case Iso2022Set::roman:
        return {1, b == 0x5C ? char32_t{0xA5} : b == 0x7E ? char32_t{0x203E} : char32_t{b}};
    case Iso2022Set::katakana:
        return {1, in(b, 0x21, 0x5F) ? char32_t{0xFF61} + b - 0x21 : char32_t{b}};
    case Iso2022Set::jis0208:
        if (in(b, 0x21, 0x7E) && in(byte_at(bytes, 1), 0x21, 0x7E)) {
            // The same characters as EUC-JP's two-byte ones, with the high bits set.
            return {2, looked_up(euc_jp_sequences, key_of(bytes, 2) | 0x8080u)};
        }
        return {1, b < 0x21 ? char32_t{b} : replacement_character}; // line ends stay
    }
    return {1, replacement_character};
}

Read read_char(std::string_view bytes, Charset charset) {
    const unsigned char first = byte_at(bytes, 0);
    if (charset == Charset::utf16be || charset == Charset::utf16le) {
        return read_utf16(bytes, charset == Charset::utf16be);
    }
    if (charset == Charset::replacement) {
        return {bytes.size(), replacement_character};
    }
    if (first < 0x80) {
        return {1, first}; // ASCII stays ASCII in all the others
    }
    if (is_single_byte(charset)) {
        return {1, high_half(charset)[first - 0x80]};
    }
    switch (charset) {
    case Charset::utf8:
        return read_utf8(bytes);
    case Charset::gbk:
    case Charset::gb18030:
        return read_gb18030(bytes);
    case Charset::big5:
        return read_pair(bytes, big5_sequences, in(first, 0x81, 0xFE),
                         in(byte_at(bytes, 1), 0x40, 0x7E) || in(byte_at(bytes, 1), 0xA1, 0xFE));
    case Charset::euc_kr:
        return read_pair(bytes, euc_kr_sequences, in(first, 0x81, 0xFE),
                         in(byte_at(bytes, 1), 0x41, 0xFE));
    case Charset::euc_jp:
        return read_euc_jp(bytes);
    case Charset::shift_jis:
        return read_shift_jis(bytes);
    case Charset::iso_2022_jp:
        return read_iso_2022_jp(bytes, Iso2022Set::ascii);
    case Charset::x_user_defined:
        return {1, char32_t{0xF780} + first - 0x80};
    default:
        return {1, replacement_character};
    }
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
    return found->letters.view();
}

// Without the ASCII white space around it (space, TAB, LF, VT, FF, CR).
std::string_view without_whitespace_around(std::string_view text) {
    constexpr std::string_view whitespace = " \t\n\v\f\r";
    const std::size_t first = text.find_first_not_of(whitespace);
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(whitespace) + 1 - first);
}

} // namespace

std::optional<Charset> charset_of_label(std::string_view label) {
    // Blanks around it do not count; a label ends at a zero byte, as a C string would.
    const std::string lower = lowered(label.substr(0, label.find('\0')));
    const std::string_view name = without_whitespace_around(lower);
    const auto found = std::lower_bound(
        std::begin(labels), std::end(labels), name,
        [](const CharsetLabel& l, std::string_view wanted) { return l.name.view() < wanted; });
    if (found == std::end(labels) || found->name.view() != name) {
        return std::nullopt;
    }
    return found->charset;
}

std::span<const CharsetLabel> charset_labels() {
    return labels;
}

bool is_single_byte(Charset charset) {
    const auto number = static_cast<unsigned>(charset);
    return number >= first_single_byte && number <= last_single_byte;
}

char32_t char_of_byte(Charset charset, unsigned char byte) {
    return byte < 0x80 || !is_single_byte(charset) ? byte : high_half(charset)[byte - 0x80];
}

std::optional<char> windows_1252_byte(char32_t code_point) {
    if (code_point < 0x80) {
        return static_cast<char>(code_point);
    }
    static const auto reverse = [] {
        std::array<std::pair<char32_t, unsigned char>, 128> sorted{};
        for (unsigned i = 0; i < 128; ++i) {
            sorted[i] = {high_half(Charset::windows_1252)[i], static_cast<unsigned char>(0x80 + i)};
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

std::size_t next_char(std::string_view bytes, Charset charset, char32_t& code_point) {
    const Read read = read_char(bytes, charset);
    code_point = read.code_point;
    return read.length;
}

std::size_t utf8_sequence(std::string_view bytes, char32_t& code_point) {
    const auto lead = static_cast<unsigned char>(bytes.front());
    if (lead < 0x80) {
        code_point = lead;
        return 1;
    }
    // The lead byte gives the length and the first bits; the range of the second byte keeps
    // out overlong forms, surrogates and what lies beyond U+10FFFF (RFC 3629 section 4).
    struct Lead {
        unsigned char low, high; // of the lead byte
        std::size_t length;
        unsigned char second_low, second_high;
    };
    constexpr Lead leads[] = {
        {0xC2, 0xDF, 2, 0x80, 0xBF}, {0xE0, 0xE0, 3, 0xA0, 0xBF}, {0xE1, 0xEC, 3, 0x80, 0xBF},
        {0xED, 0xED, 3, 0x80, 0x9F}, {0xEE, 0xEF, 3, 0x80, 0xBF}, {0xF0, 0xF0, 4, 0x90, 0xBF},
        {0xF1, 0xF3, 4, 0x80, 0xBF}, {0xF4, 0xF4, 4, 0x80, 0x8F},
    };
    for (const Lead& l : leads) {
        if (lead < l.low || lead > l.high) {
            continue;
        }
        if (bytes.size() < l.length) {
            return 0;
        }
        const auto second = static_cast<unsigned char>(bytes[1]);
        if (second < l.second_low || second > l.second_high) {
            return 0;
        }
        char32_t value = lead & (0xFF >> (l.length + 1));
        for (std::size_t i = 1; i < l.length; ++i) {
            const auto next = static_cast<unsigned char>(bytes[i]);
            if ((next & 0xC0) != 0x80) {
                return 0;
            }
            value = value << 6 | (next & 0x3F);
        }
        code_point = value;
        return l.length;
    }
    return 0;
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
    const std::string_view byte_order_mark = charset == Charset::utf8      ? "\xEF\xBB\xBF"
                                             : charset == Charset::utf16le ? "\xFF\xFE"
                                             : charset == Charset::utf16be ? "\xFE\xFF"
                                                                           : "";
    if (!byte_order_mark.empty() && bytes.starts_with(byte_order_mark)) {
        bytes.remove_prefix(byte_order_mark.size());
    }
    Iso2022Set set = Iso2022Set::ascii;
    while (!bytes.empty()) {
        Read read{};
        if (charset != Charset::iso_2022_jp) {
            read = read_char(bytes, charset);
        } else if (const auto escape = iso_2022_escape(bytes)) {
            set = escape->second;
            bytes.remove_prefix(escape->first);
            continue;
        } else {
            read = read_iso_2022_jp(bytes, set);
        }
        text += read.code_point;
        bytes.remove_prefix(read.length);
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
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | c >> 6);
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | c >> 12);
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18 & 0x07));
        out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::string utf8_of(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char32_t c : text) {
        append_utf8(out, c);
    }
    return out;
}

std::string utf8_of_windows_1252(std::string_view text) {
    return utf8_of(decode(text, Charset::windows_1252));
}

} // namespace formrow::mail
