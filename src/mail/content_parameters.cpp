#include "mail/content_parameters.hpp"

#include "mail/ascii.hpp"
#include "mail/charsets.hpp"
#include "mail/encoded_words.hpp"

#include <algorithm>
#include <optional>
#include <vector>

namespace formrow::mail {
namespace {

constexpr std::string_view special_bytes = "()<>@,;:\\\"/[]?=";

// A byte of a token: no control byte, blank or special; bytes above ASCII count as letters.
bool is_token_byte(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte > ' ' && byte != 0x7F && special_bytes.find(c) == std::string_view::npos;
}

// A reader of the parameter list, from its first ";" on.
class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    bool at_end() const { return at_ >= text_.size(); }
    char peek() const { return at_end() ? '\0' : text_[at_]; }
    std::size_t position() const { return at_; }
    void go_to(std::size_t at) { at_ = at; }
    void skip() { ++at_; }

    // Blanks and comments, nested comments and escaped bytes in them included.
    void skip_blanks_and_comments() {
        skip_blanks();
        while (peek() == '(') {
            int depth = 1;
            for (++at_; !at_end() && depth > 0; ++at_) {
                if (text_[at_] == '\\' && at_ + 1 < text_.size()) {
                    ++at_;
                } else if (text_[at_] == '(') {
                    ++depth;
                } else if (text_[at_] == ')') {
                    --depth;
                }
            }
            skip_blanks();
        }
    }

    // A name: token bytes, "*" not among them (it marks RFC 2231's sections).
    std::string_view name() {
        skip_blanks_and_comments();
        const std::size_t start = at_;
        while (!at_end() && is_token_byte(text_[at_]) && text_[at_] != '*') {
            ++at_;
        }
        return text_.substr(start, at_ - start);
    }

    // The number of a section: its digits, as far as an int holds them.
    int number() {
        skip_blanks_and_comments();
        int n = 0;
        bool overflowed = false;
        for (; !at_end() && text_[at_] >= '0' && text_[at_] <= '9'; ++at_) {
            const int digit = text_[at_] - '0';
            overflowed = overflowed || n > (0x7FFFFFFF - digit) / 10;
            n = overflowed ? n : n * 10 + digit;
        }
        return n;
    }

    // A value: a quoted string, or what stands up to the next ";" without the blanks at its
    // end. nullopt when there is none.
    std::optional<std::string> value() {
        skip_blanks_and_comments();
        if (peek() == '"') {
            return quoted_string();
        }
        const std::size_t start = at_;
        std::size_t end = text_.find(';', at_);
        end = end == std::string_view::npos ? text_.size() : end;
        at_ = end;
        while (end > start && is_blank(text_[end - 1])) {
            --end;
        }
        if (end == start) {
            at_ = start;
            return std::nullopt;
        }
        return std::string(text_.substr(start, end - start));
    }

private:
    void skip_blanks() {
        while (!at_end() && is_blank(text_[at_])) {
            ++at_;
        }
    }

    // Between the quotes, a backslash escaping the byte after it; a string that is never closed
    // is taken as it stands, its opening quote included.
    std::string quoted_string() {
        const std::size_t open = at_++;
        bool escaped = false;
        while (!at_end() && text_[at_] != '"') {
            if (text_[at_++] == '\\' && !at_end()) {
                escaped = true;
                ++at_;
            }
        }
        const bool closed = !at_end();
        std::string_view inside =
            text_.substr(open + (closed ? 1 : 0), at_ - open - (closed ? 1 : 0));
        at_ += closed ? 1 : 0;
        if (!escaped) {
            return std::string(inside);
        }
        std::string unescaped;
        for (std::size_t i = 0; i < inside.size(); ++i) {
            if (inside[i] == '\\') {
                ++i;
            }
            if (i < inside.size()) {
                unescaped += inside[i];
            }
        }
        return unescaped;
    }

    std::string_view text_;
    std::size_t at_ = 0;
};

// One parameter as it stands: "name=value", "name*=value", "name*N=value" or "name*N*=value".
struct Parameter {
    std::string_view name;
    int section = -1; // -1: a parameter of one piece
    bool percent_encoded = false;
    std::string value;
};

std::optional<Parameter> read_parameter(Reader& reader) {
    Parameter parameter;
    const std::size_t start = reader.position();
    parameter.name = reader.name();
    if (parameter.name.empty()) {
        reader.go_to(start);
    } else {
        reader.skip_blanks_and_comments();
        if (reader.peek() == '*') {
            reader.skip();
            reader.skip_blanks_and_comments();
            if (reader.peek() == '=') {
                parameter.percent_encoded = true;
            } else {
                parameter.section = reader.number();
                reader.skip_blanks_and_comments();
                if (reader.peek() == '*') {
                    reader.skip();
                    parameter.percent_encoded = true;
                    reader.skip_blanks_and_comments();
                }
            }
        }
    }
    std::optional<std::string> value;
    if (reader.peek() == '=') {
        reader.skip();
        value = reader.value();
    }
    if (parameter.name.empty() || !value) {
        reader.go_to(start);
        return std::nullopt;
    }
    parameter.value = std::move(*value);
    return parameter;
}

std::string percent_decoded(std::string_view text) {
    std::string bytes;
    for (std::size_t at = 0; at < text.size(); ++at) {
        const int high =
            text[at] == '%' && at + 2 < text.size() ? hex_digit_value(text[at + 1]) : -1;
        const int low = high >= 0 ? hex_digit_value(text[at + 2]) : -1;
        if (low >= 0) {
            bytes += static_cast<char>(high << 4 | low);
            at += 2;
        } else {
            bytes += text[at];
        }
    }
    return bytes;
}

// RFC 2231's "charset'language'" in front of an encoded value: the charset, and the value
// after it. No second quote: the language runs to the end.
std::optional<std::string_view> split_charset(std::string_view& value) {
    const std::size_t quote = value.find('\'');
    if (quote == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view charset = value.substr(0, quote);
    const std::size_t second = value.find('\'', quote + 1);
    value = second == std::string_view::npos ? std::string_view() : value.substr(second + 1);
    return charset;
}

// Bytes in a charset (none: UTF-8 where they are valid) as UTF-8; what is no UTF-8 and names no
// charset is read as Windows-1252.
std::string in_utf8(std::string_view bytes, std::string_view charset_label) {
    const std::optional<Charset> charset =
        charset_label.empty() ? std::nullopt : charset_of_label(charset_label);
    if (charset && *charset != Charset::utf8) {
        return utf8_of(decode(bytes, *charset));
    }
    return is_valid_utf8(bytes) ? std::string(bytes)
                                : utf8_of(decode(bytes, Charset::windows_1252));
}

struct Section {
    int number;
    std::string bytes;
};

} // namespace

std::string parameter_of(std::string_view content_type, std::string_view name) {
    const std::size_t semicolon = content_type.find(';');
    if (semicolon == std::string_view::npos) {
        return {};
    }
    Reader reader(content_type.substr(semicolon));
    // The first parameter of the name wins: a whole one, or the sections of a split one, which
    // count where their first section stands.
    std::optional<std::string> whole;
    std::vector<Section> sections;
    std::string sections_charset;
    do {
        reader.skip_blanks_and_comments();
        if (reader.at_end()) {
            break;
        }
        std::optional<Parameter> parameter = read_parameter(reader);
        if (!parameter) {
            reader.skip_blanks_and_comments();
            if (reader.peek() == ';') {
                continue;
            }
            break;
        }
        reader.skip_blanks_and_comments();
        if (!same_ignoring_case(parameter->name, name) || whole) {
            continue;
        }
        std::string_view value = parameter->value;
        if (parameter->section >= 0) {
            if (sections.empty() && parameter->percent_encoded) {
                sections_charset = std::string(split_charset(value).value_or(""));
            }
            sections.push_back({parameter->section, parameter->percent_encoded
                                                        ? percent_decoded(value)
                                                        : std::string(value)});
        } else if (sections.empty() && parameter->percent_encoded) {
            const std::string charset(split_charset(value).value_or(""));
            whole = in_utf8(percent_decoded(value), charset);
        } else if (sections.empty() && value.find("=?") != std::string_view::npos) {
            whole = utf8_of(decoded_header_text(value));
        } else if (sections.empty()) {
            whole = in_utf8(value, "");
        }
    } while (reader.peek() == ';' && (reader.skip(), true));
    if (whole) {
        return std::move(*whole);
    }
    std::stable_sort(sections.begin(), sections.end(),
                     [](const Section& a, const Section& b) { return a.number < b.number; });
    std::string joined;
    for (Section& section : sections) {
        joined += section.bytes;
        section.bytes = std::string(); // freed as it is joined
    }
    return in_utf8(joined, sections_charset);
}

} // namespace formrow::mail
