/*
 * Splits the server's byte stream into responses, picks values out of their text, and builds the
 * texts that commands need. ResponseReader keeps its place between calls to feed, so a response
 * may arrive in pieces of any size: it gathers a line, hands it to end_of_line, and either goes on
 * with the literal announced there or passes the finished response to the handler. The free
 * functions below it keep no state; they take a response's text without its "* " or tag, or plain
 * words, and those that can fail answer nullopt.
 */
#include "fetch/imap/imap_protocol.hpp"

#include <algorithm>
#include <charconv>

namespace formrow::fetch::imap {
namespace {

// Changes ASCII letters only, whatever the locale, so bytes above 127 pass through unchanged.
char upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool same_word(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return upper(x) == upper(y); });
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// The number at the start of text, and what follows it.
std::optional<std::uint32_t> leading_number(std::string_view& text) {
    // On success text is moved past the digits, so a caller can check what follows them; on
    // failure it stays where it was. A number above 4294967295 is a failure.
    std::uint32_t number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (error != std::errc() || end == text.data()) {
        return std::nullopt;
    }
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    return number;
}

// The literal that a line's text announces at its end: "{n}" (or "{n+}", as some servers send
// in their answers too).
std::optional<std::uint64_t> announced_literal(std::string_view segment) {
    if (segment.empty() || segment.back() != '}') {
        return std::nullopt;
    }
    segment.remove_suffix(1);
    if (!segment.empty() && segment.back() == '+') {
        segment.remove_suffix(1);
    }
    const std::size_t open = segment.rfind('{');
    // At most 19 digits can follow the brace, and a number of 19 digits always fits into 64 bits.
    // "{}" is refused, as there is no digit in it.
    if (open == std::string_view::npos || open + 1 == segment.size() ||
        segment.size() - open > 20) {
        return std::nullopt;
    }
    const std::string_view digits = segment.substr(open + 1);
    if (!std::all_of(digits.begin(), digits.end(), is_digit)) {
        return std::nullopt;
    }
    std::uint64_t size = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), size);
    if (error != std::errc()) {
        return std::nullopt;
    }
    return size;
}

} // namespace

// Once an error is set the loop is no longer entered: a later call reads nothing and returns the
// same error.
std::optional<std::string> ResponseReader::feed(std::string_view bytes, ResponseHandler& handler) {
    while (!broken_ && !bytes.empty()) {
        if (literal_left_ > 0) {
            // The piece is the smaller of what the literal still needs and what has arrived: with
            // 10 bytes left and 4 here, 4 are used and 6 stay to come. Line ends inside a literal
            // are therefore never looked at.
            const std::size_t piece =
                static_cast<std::size_t>(std::min<std::uint64_t>(literal_left_, bytes.size()));
            if (literal_taken_) {
                handler.literal_piece(bytes.substr(0, piece));
            } else {
                line_.append(bytes.substr(0, piece));
            }
            literal_left_ -= piece;
            bytes.remove_prefix(piece);
            // Moves the mark behind the bytes just kept, so that a "{5}" or a carriage return
            // within a literal is not read as part of the line's own text.
            scanned_ = line_.size();
            continue;
        }
        const std::size_t lf = bytes.find('\n');
        line_.append(bytes.substr(0, lf));
        // Checked before the line end is looked for, so a line that never ends is stopped as well.
        // line_ also holds the kept literals, which count towards the same bound.
        if (line_.size() > text_limit) {
            broken_ = "the server sent a response of more than " +
                      std::to_string(text_limit >> 20) + " MiB";
            break;
        }
        if (lf == std::string_view::npos) {
            break;
        }
        bytes.remove_prefix(lf + 1);
        if (std::optional<std::string> broken = end_of_line(handler)) {
            broken_ = std::move(broken);
        }
    }
    return broken_;
}

std::optional<std::string> ResponseReader::end_of_line(ResponseHandler& handler) {
    // The carriage return may have come with an earlier call, so it is taken off line_ and not off
    // the new bytes. The comparison with scanned_ spares one that is the last byte of a kept
    // literal.
    if (line_.size() > scanned_ && line_.back() == '\r') {
        line_.pop_back();
    }
    const std::string_view segment = std::string_view(line_).substr(scanned_);
    if (const std::optional<std::uint64_t> size = announced_literal(segment)) {
        std::string_view so_far = line_;
        if (so_far.starts_with("* ")) {
            so_far.remove_prefix(2); // as a response's text reads
        }
        // The handler is asked before the size is judged, because the bound of 1 MiB holds only
        // for literals kept in memory; one that it takes itself may be of any size. The text it
        // gets is a view into line_ and is good only during the call.
        literal_taken_ = handler.takes_literal(so_far, *size);
        if (!literal_taken_ && *size > kept_literal_limit) {
            return "the server sent a literal of " + std::to_string(*size) +
                   " bytes where none was asked for";
        }
        // The response is not finished: its text goes on in line_ after the literal. For "{0}"
        // nothing is left to read and the next line simply continues it.
        literal_left_ = *size;
        scanned_ = line_.size();
        return std::nullopt;
    }
    Response response;
    std::string_view text = line_;
    if (text.starts_with("* ")) {
        response.kind = Response::Kind::untagged;
        text.remove_prefix(2);
    } else if (text.starts_with("+")) {
        // Some servers may send a bare "+", so the space after it is optional.
        response.kind = Response::Kind::continuation;
        text.remove_prefix(text.starts_with("+ ") ? 2 : 1);
    } else {
        response.kind = Response::Kind::tagged;
        // A line without a space is all tag, with an empty text; the two minimums keep the
        // positions within the line.
        const std::size_t space = std::min(text.find(' '), text.size());
        response.tag = std::string(text.substr(0, space));
        text.remove_prefix(std::min(space + 1, text.size()));
    }
    // The text is copied before line_ is emptied, since the view points into line_.
    response.text = std::string(text);
    line_.clear();
    scanned_ = 0;
    handler.response(std::move(response));
    return std::nullopt;
}

std::optional<Completion> completion_of(std::string_view text) {
    const std::size_t space = std::min(text.find(' '), text.size());
    const std::string_view word = text.substr(0, space);
    Completion completion;
    if (same_word(word, "OK")) {
        completion.status = Completion::Status::ok;
    } else if (same_word(word, "NO")) {
        completion.status = Completion::Status::no;
    } else if (same_word(word, "BAD")) {
        completion.status = Completion::Status::bad;
    } else {
        return std::nullopt;
    }
    completion.text = std::string(text.substr(std::min(space + 1, text.size())));
    if (completion.text.starts_with('[')) {
        const std::size_t close = completion.text.find(']');
        // The bracket opens at 0, so the code starts at 1 and is close - 1 long. "NO [NONEXISTENT]
        // gone" gives the code "NONEXISTENT", while text keeps the brackets. Without a closing
        // bracket the code is all that follows the opening one.
        completion.code = completion.text.substr(1, close == std::string::npos ? close : close - 1);
    }
    return completion;
}

std::optional<std::string> response_code_of(std::string_view text) {
    const std::optional<Completion> status = completion_of(text);
    // BYE is no Completion status, so it is matched here, together with its bracket; dropping 4
    // characters then leaves the text at "[", just as after OK, NO or BAD.
    if (!status && !text.starts_with("BYE [") && !text.starts_with("bye [")) {
        return std::nullopt;
    }
    const std::string_view rest = status ? std::string_view(status->text) : text.substr(4);
    if (!rest.starts_with('[')) {
        return std::nullopt;
    }
    const std::size_t close = rest.find(']');
    return std::string(rest.substr(1, close == std::string_view::npos ? close : close - 1));
}

std::optional<std::uint32_t> number_before(std::string_view text, std::string_view word) {
    const std::optional<std::uint32_t> number = leading_number(text);
    if (!number || !text.starts_with(' ')) {
        return std::nullopt;
    }
    text.remove_prefix(1);
    if (text.size() < word.size() || !same_word(text.substr(0, word.size()), word)) {
        return std::nullopt;
    }
    text.remove_prefix(word.size());
    // The word must end here: "12 EXISTS" gives 12 and "3 FETCH (UID 17)" gives 3 for FETCH, but a
    // longer word that only begins alike gives nullopt.
    if (!text.empty() && text.front() != ' ') {
        return std::nullopt;
    }
    return number;
}

std::optional<std::vector<std::uint32_t>> searched_numbers(std::string_view text) {
    constexpr std::string_view search = "SEARCH";
    if (text.size() < search.size() || !same_word(text.substr(0, search.size()), search) ||
        (text.size() > search.size() && text[search.size()] != ' ')) {
        return std::nullopt;
    }
    text.remove_prefix(search.size());
    // A bare "SEARCH" gives an empty list, which means that nothing was found; nullopt means that
    // this is no such response. One item that is not a number discards the whole list, so no
    // caller works with half a result.
    std::vector<std::uint32_t> numbers;
    while (!text.empty()) {
        if (text.front() == ' ') {
            text.remove_prefix(1);
            continue;
        }
        const std::optional<std::uint32_t> number = leading_number(text);
        if (!number || (!text.empty() && text.front() != ' ')) {
            return std::nullopt;
        }
        numbers.push_back(*number);
    }
    return numbers;
}

std::optional<std::uint32_t> fetch_item_number(std::string_view text, std::string_view item) {
    const std::size_t open = text.find('(');
    // number_before works on its own copy of the view, so text is still whole when it is cut after
    // the bracket.
    if (open == std::string_view::npos || !number_before(text, "FETCH")) {
        return std::nullopt;
    }
    text.remove_prefix(open + 1);
    for (std::size_t at = 0; at + item.size() < text.size(); ++at) {
        // The name must stand at the start or after a space and have a space behind it, so it is
        // not found inside a longer word. In "3 FETCH (UID 17 FLAGS ())" UID is found at 0 and 17
        // is read behind it. The first match decides, even when no number follows it.
        if ((at == 0 || text[at - 1] == ' ') && text[at + item.size()] == ' ' &&
            same_word(text.substr(at, item.size()), item)) {
            std::string_view rest = text.substr(at + item.size() + 1);
            return leading_number(rest);
        }
    }
    return std::nullopt;
}

std::vector<std::string> capabilities_of(std::string_view words) {
    std::vector<std::string> found;
    for (std::size_t at = 0; at < words.size();) {
        const std::size_t end = std::min(words.find(' ', at), words.size());
        // Several spaces in a row give no empty words.
        if (end > at) {
            std::string word(words.substr(at, end - at));
            std::transform(word.begin(), word.end(), word.begin(), upper);
            found.push_back(std::move(word));
        }
        at = end + 1;
    }
    return found;
}

std::optional<std::string> quoted(std::string_view text) {
    std::string quoted = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == 0 || byte == '\r' || byte == '\n' || byte > 127) {
            return std::nullopt;
        }
        // Only the quote and the backslash need a backslash before them in a quoted string. An
        // empty text gives two quotes, which is a valid argument.
        if (c == '"' || c == '\\') {
            quoted += '\\';
        }
        quoted += c;
    }
    return quoted + "\"";
}

std::optional<std::string> modified_utf7(std::string_view utf8) {
    // The last character is a comma where ordinary Base64 has a slash, and no "=" fills up the
    // end; so base64 below cannot be used for names.
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";
    std::string name;
    std::vector<std::uint16_t> units; // the run of characters that are no printable ASCII
    const auto end_run = [&] {
        if (units.empty()) {
            return;
        }
        name += '&';
        std::uint32_t bits = 0;
        int held = 0;
        for (const std::uint16_t unit : units) {
            // At most 4 bits are held over from the unit before, so 20 bits are the most that bits
            // ever carries. "ü" is 0x00FC: it gives A and P, the 4 bits left are filled with zeros
            // to give w, and the name gets "&APw-".
            bits = (bits << 16) | unit;
            held += 16;
            while (held >= 6) {
                held -= 6;
                name += alphabet[(bits >> held) & 0x3F];
            }
            bits &= (1u << held) - 1;
        }
        if (held > 0) {
            name += alphabet[(bits << (6 - held)) & 0x3F];
        }
        name += '-';
        units.clear();
    };
    for (std::size_t at = 0; at < utf8.size();) {
        const auto lead = static_cast<unsigned char>(utf8[at]);
        // The lead byte tells the length; 0 stands for a byte that cannot start a character. A
        // character cut off by the end of the text is refused with it, before its bytes are read.
        const int length = lead < 0x80           ? 1
                           : (lead >> 5) == 0x6  ? 2
                           : (lead >> 4) == 0xE  ? 3
                           : (lead >> 3) == 0x1E ? 4
                                                 : 0;
        if (length == 0 || at + static_cast<std::size_t>(length) > utf8.size()) {
            return std::nullopt;
        }
        std::uint32_t code = length == 1 ? lead : lead & (0x7F >> length);
        for (int i = 1; i < length; ++i) {
            const auto next = static_cast<unsigned char>(utf8[at + static_cast<std::size_t>(i)]);
            if ((next & 0xC0) != 0x80) {
                return std::nullopt;
            }
            code = (code << 6) | (next & 0x3F);
        }
        // The smallest code that needs each length, by length. The bytes C0 AF would give 0x2F,
        // which is below 0x80, and are refused.
        constexpr std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < least[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            return std::nullopt; // overlong, beyond Unicode, or a surrogate
        }
        at += static_cast<std::size_t>(length);
        if (code >= 0x20 && code <= 0x7E) {
            // The open run must be written out first, or the characters would change their order.
            // A plain "&" becomes "&-", since "&" alone starts a run.
            end_run();
            name += static_cast<char>(code);
            if (code == '&') {
                name += '-';
            }
        } else if (code < 0x10000) {
            units.push_back(static_cast<std::uint16_t>(code));
        } else {
            // Characters above 0xFFFF go in as two UTF-16 units: 0x1F600 less 0x10000 is 0xF600,
            // which gives 0xD83D and 0xDE00.
            code -= 0x10000;
            units.push_back(static_cast<std::uint16_t>(0xD800 + (code >> 10)));
            units.push_back(static_cast<std::uint16_t>(0xDC00 + (code & 0x3FF)));
        }
    }
    // A name that ends in such characters has its last run still open here.
    end_run();
    return name;
}

std::string sequence_set(const std::vector<std::uint32_t>& ascending) {
    std::string set;
    for (std::size_t at = 0; at < ascending.size();) {
        std::size_t last = at;
        // For 3, 4, 5 and 9 the result is "3:5,9". An empty list gives an empty text, which is no
        // valid set, so a caller must not send it.
        while (last + 1 < ascending.size() && ascending[last + 1] == ascending[last] + 1) {
            ++last;
        }
        set.append(set.empty() ? "" : ",").append(std::to_string(ascending[at]));
        if (last > at) {
            set.append(":").append(std::to_string(ascending[last]));
        }
        at = last + 1;
    }
    return set;
}

std::string base64(std::string_view bytes) {
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    for (std::size_t at = 0; at < bytes.size(); at += 3) {
        std::uint32_t group = static_cast<unsigned char>(bytes[at]) << 16;
        const std::size_t have = std::min<std::size_t>(3, bytes.size() - at);
        if (have > 1) {
            group |= static_cast<unsigned char>(bytes[at + 1]) << 8;
        }
        if (have > 2) {
            group |= static_cast<unsigned char>(bytes[at + 2]);
        }
        for (std::size_t i = 0; i < 4; ++i) {
            // Bytes present give one letter more than their number, and "=" fills the rest: "Ma"
            // becomes "TWE=" and "M" becomes "TQ==".
            text += i <= have ? alphabet[(group >> (18 - 6 * i)) & 0x3F] : '=';
        }
    }
    return text;
}

} // namespace formrow::fetch::imap
