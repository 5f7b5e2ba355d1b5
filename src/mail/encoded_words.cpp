#include "mail/encoded_words.hpp"

#include "mail/ascii.hpp"
#include "mail/charsets.hpp"
#include "mail/transfer_encodings.hpp"

#include <algorithm>
#include <optional>
#include <vector>

namespace formrow::mail {
namespace {

// A stretch of the value: an encoded word's decoded bytes with their charset, or plain text.
struct Piece {
    bool encoded;
    std::string charset; // of an encoded word, without a language ("*de")
    std::string bytes;
};

std::string q_decoded(std::string_view text) {
    std::string bytes;
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (text[at] == '_') {
            bytes += ' ';
        } else if (text[at] == '=' && at + 2 < text.size() && hex_digit_value(text[at + 1]) >= 0 &&
                   hex_digit_value(text[at + 2]) >= 0) {
            bytes += static_cast<char>(hex_digit_value(text[at + 1]) * 16 +
                                       hex_digit_value(text[at + 2]));
            at += 2;
        } else {
            bytes += text[at];
        }
    }
    return bytes;
}

// The encoded word at from ("=?"), if one stands there: its piece and the position after it.
std::optional<std::pair<Piece, std::size_t>> encoded_word_at(std::string_view value,
                                                             std::size_t from) {
    const std::size_t charset_end = value.find('?', from + 2);
    if (charset_end == std::string_view::npos || charset_end == from + 2 ||
        charset_end + 2 >= value.size() || value[charset_end + 2] != '?') {
        return std::nullopt;
    }
    const std::string_view charset = value.substr(from + 2, charset_end - from - 2);
    const char encoding = lower_ascii(value[charset_end + 1]); // b or q
    const std::size_t text_start = charset_end + 3;
    const std::size_t end = value.find("?=", text_start);
    if ((encoding != 'b' && encoding != 'q') || end == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view text = value.substr(text_start, end - text_start);
    const auto blank = [](char c) { return is_blank(c); };
    if (std::any_of(charset.begin(), charset.end(), blank) ||
        std::any_of(text.begin(), text.end(), blank)) {
        return std::nullopt;
    }
    Piece piece{true, std::string(charset.substr(0, charset.find('*'))),
                encoding == 'b' ? base64_decoded(text) : q_decoded(text)};
    return std::pair{std::move(piece), end + 2};
}

std::vector<Piece> pieces_of(std::string_view value) {
    std::vector<Piece> pieces;
    std::size_t text_start = 0;
    const auto add_text = [&](std::size_t end) {
        const std::string_view text = value.substr(text_start, end - text_start);
        const bool only_blanks = std::all_of(text.begin(), text.end(), is_blank);
        // Blanks between two encoded words are no part of the text.
        if (!text.empty() && !(only_blanks && !pieces.empty() && pieces.back().encoded)) {
            pieces.push_back({false, {}, std::string(text)});
        }
    };
    for (std::size_t at = value.find("=?"); at != std::string_view::npos;) {
        if (auto word = encoded_word_at(value, at)) {
            add_text(at);
            pieces.push_back(std::move(word->first));
            text_start = word->second;
            at = value.find("=?", text_start);
        } else {
            at = value.find("=?", at + 2);
        }
    }
    add_text(value.size());
    return pieces;
}

Charset charset_of(const Piece& piece) {
    const std::optional<Charset> declared =
        piece.encoded ? charset_of_label(piece.charset) : std::nullopt;
    return declared.value_or(charset_of_undeclared(piece.bytes));
}

} // namespace

std::u32string decoded_header_text(std::string_view value) {
    std::vector<Piece> pieces = pieces_of(value);
    std::u32string text;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        Piece piece = std::move(pieces[i]);
        while (piece.encoded && i + 1 < pieces.size() && pieces[i + 1].encoded &&
               same_ignoring_case(pieces[i + 1].charset, piece.charset)) {
            piece.bytes += pieces[++i].bytes;
        }
        text += decode(piece.bytes, charset_of(piece));
    }
    return text;
}

} // namespace formrow::mail
