#include "deliver/record.hpp"

#include "platform/sha256.hpp"

#include <algorithm>
#include <charconv>
#include <functional>
#include <span>
#include <vector>

namespace formrow::deliver {
namespace {

constexpr std::string_view blanks = " \t\r";

std::string_view trimmed(std::string_view text) {
    const std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(blanks) + 1 - first);
}

constexpr std::string_view pending_word = "pending";
constexpr std::string_view void_word = "void";
constexpr std::string_view row_word = "row";
constexpr std::string_view kept_word = "kept";

std::string percent_escaped(unsigned char byte) {
    static constexpr char hex[] = "0123456789ABCDEF";
    return {'%', hex[byte >> 4], hex[byte & 0x0F]};
}

// The Message-ID as one word: every byte kept, those that are no printable ASCII (and "%") as
// %XX. An ID that reads as one of the record's own words has its first byte written so too.
std::string escaped(std::string_view id) {
    std::string word;
    for (const char c : id) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte > ' ' && byte < 0x7F && byte != '%') {
            word += c;
        } else {
            word += percent_escaped(byte);
        }
    }
    if (word == pending_word || word == void_word) {
        word.replace(0, 1, percent_escaped(static_cast<unsigned char>(word[0])));
    }
    return word;
}

// The mail's text as its key counts it: empty lines and the line end at its end are left out,
// so that a mail handed over with a trailing empty line (formail) or without its last line end
// is the same mail.
std::string_view without_line_ends_at_end(std::string_view stored) {
    const std::size_t last = stored.find_last_not_of("\r\n");
    return last == std::string_view::npos ? std::string_view() : stored.substr(0, last + 1);
}

// The words of a line, split at blanks.
std::vector<std::string_view> words_of(std::string_view line) {
    std::vector<std::string_view> words;
    for (std::size_t at = line.find_first_not_of(blanks); at != std::string_view::npos;) {
        const std::size_t end = std::min(line.find_first_of(blanks, at), line.size());
        words.push_back(line.substr(at, end - at));
        at = line.find_first_not_of(blanks, end);
    }
    return words;
}

std::string joined(const std::vector<std::string_view>& words, std::size_t from) {
    std::string line;
    for (std::size_t i = from; i < words.size(); ++i) {
        line.append(line.empty() ? "" : " ").append(words[i]);
    }
    return line;
}

// The record's line around position at, without surrounding blanks.
std::string_view line_around(std::string_view record, std::size_t at) {
    const std::size_t start = record.rfind('\n', at);
    const std::size_t from = start == std::string_view::npos ? 0 : start + 1;
    const std::size_t end = record.find('\n', at);
    return trimmed(record.substr(from, end == std::string_view::npos ? end : end - from));
}

// Two lines the same once the blanks between their words are one space.
bool same_words(std::string_view found, std::string_view wanted) {
    const std::size_t space = wanted.find(' ');
    if (space == std::string_view::npos) {
        return found == wanted;
    }
    const std::size_t gap = found.find_first_of(blanks);
    return gap != std::string_view::npos && found.substr(0, gap) == wanted.substr(0, space) &&
           trimmed(found.substr(gap)) == wanted.substr(space + 1);
}

} // namespace

std::string record_line(std::string_view message_id, std::string_view stored_mail) {
    const std::string hash = platform::sha256_hex(without_line_ends_at_end(stored_mail));
    return message_id.empty() ? hash : escaped(message_id).append(" ").append(hash);
}

std::string record_line_as_before(std::string_view message_id, std::string_view stored_mail) {
    std::string line = message_id.empty() ? std::string() : escaped(message_id).append(" ");
    return line.append(platform::sha256_hex(stored_mail));
}

bool record_holds(std::string_view record, std::span<const std::string> lines) {
    // Only the lines that a searched word stands in are compared: the Message-ID that all the
    // lines begin with, or else the hash that ends each line. Boyer-Moore-Horspool lets a long
    // word skip ahead by up to its length.
    const auto first_word = [](std::string_view line) { return line.substr(0, line.find(' ')); };
    const bool one_message_id =
        !lines.empty() && std::all_of(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.find(' ') != std::string::npos &&
                   first_word(line) == first_word(lines.front());
        });
    const auto found_at_a_hit = [&](std::string_view word) {
        if (word.empty()) {
            return false;
        }
        const std::boyer_moore_horspool_searcher search(word.begin(), word.end());
        for (auto at = record.begin();;) {
            const auto hit = std::search(at, record.end(), search);
            if (hit == record.end()) {
                return false;
            }
            const std::string_view around =
                line_around(record, static_cast<std::size_t>(hit - record.begin()));
            if (std::any_of(lines.begin(), lines.end(),
                            [&](const std::string& line) { return same_words(around, line); })) {
                return true;
            }
            at = hit + 1;
        }
    };
    if (one_message_id) {
        return found_at_a_hit(first_word(lines.front()));
    }
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
        return found_at_a_hit(std::string_view(line).substr(line.rfind(' ') + 1));
    });
}

std::string pending_row_line(std::int64_t table_end, std::string_view mail_hash,
                             std::string_view key) {
    return std::string(pending_word) + " " + std::string(row_word) + " " +
           std::to_string(table_end) + " " + std::string(mail_hash) + " " + std::string(key);
}

std::string pending_kept_line(std::string_view name, std::string_view key) {
    return std::string(pending_word) + " " + std::string(kept_word) + " " + std::string(name) +
           " " + std::string(key);
}

std::string void_line(std::string_view key) {
    return std::string(void_word) + " " + std::string(key);
}

std::optional<Pending> pending_at_end(std::string_view record_tail) {
    const std::size_t last = record_tail.find_last_not_of(" \t\r\n");
    if (last == std::string_view::npos) {
        return std::nullopt;
    }
    const std::size_t start = record_tail.rfind('\n', last);
    const std::vector<std::string_view> words =
        words_of(record_tail.substr(start == std::string_view::npos ? 0 : start + 1,
                                    last + 1 - (start == std::string_view::npos ? 0 : start + 1)));
    if (words.size() < 4 || words[0] != pending_word) {
        return std::nullopt;
    }
    Pending pending;
    if (words[1] == kept_word) {
        pending.kind = Pending::Kind::kept;
        pending.name = std::string(words[2]);
        pending.key = joined(words, 3);
        return pending;
    }
    if (words[1] != row_word || words.size() < 5) {
        return std::nullopt;
    }
    const std::string_view size = words[2];
    const auto [end, error] =
        std::from_chars(size.data(), size.data() + size.size(), pending.table_end);
    if (error != std::errc() || end != size.data() + size.size() || pending.table_end < 0) {
        return std::nullopt;
    }
    pending.mail_hash = std::string(words[3]);
    pending.key = joined(words, 4);
    return pending;
}

std::string record_append(std::string_view record, std::string_view line) {
    std::string bytes;
    if (!record.empty() && record.back() != '\n') {
        bytes += '\n'; // an editor saved the last line without its end
    }
    return bytes.append(line).append("\n");
}

} // namespace formrow::deliver
