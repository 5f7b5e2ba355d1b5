#include "deliver/record/record.hpp"

#include "platform/sha256.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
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
constexpr std::string_view answers_word = "answers";
constexpr std::string_view forwarded_word = "forwarded";
constexpr std::string_view words_word = "words";
constexpr std::string_view taken_word = "taken";
constexpr std::string_view booking_word = "booking";
constexpr std::string_view booked_word = "booked";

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
    if (word == pending_word || word == void_word || word == answers_word ||
        word == forwarded_word || word == words_word || word == taken_word ||
        word == booking_word || word == booked_word) {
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

} // namespace

std::string lookup_form(std::string_view line) {
    line = trimmed(line);
    const std::size_t gap = line.find_first_of(blanks);
    if (gap == std::string_view::npos) {
        return std::string(line);
    }
    const std::string_view first = line.substr(0, gap);
    if (first == answers_word || first == forwarded_word) {
        return std::string(answers_word) + " " +
               std::string(line.substr(line.find_last_of(blanks) + 1));
    }
    if (first == booking_word) {
        return std::string(booking_word) + " " +
               std::string(line.substr(line.find_last_of(blanks) + 1));
    }
    return std::string(first) + " " + std::string(trimmed(line.substr(gap)));
}

bool is_settling_line(std::string_view line) {
    line = trimmed(line);
    const std::string_view first = line.substr(0, line.find_first_of(blanks));
    return first == pending_word || first == void_word;
}

std::string record_line(std::string_view message_id, std::string_view stored_mail) {
    const std::string hash = platform::sha256_hex(without_line_ends_at_end(stored_mail));
    return message_id.empty() ? hash : escaped(message_id).append(" ").append(hash);
}

std::string record_line_as_before(std::string_view message_id, std::string_view stored_mail) {
    std::string line = message_id.empty() ? std::string() : escaped(message_id).append(" ");
    return line.append(platform::sha256_hex(stored_mail));
}

bool record_holds(std::string_view record, std::span<const std::string> lines) {
    return record_find(record, lines).has_value();
}

namespace {

// Calls each(index of the line looked for, the record's line) for every line of the record that
// is one of those looked for, until each says it has had enough (true). One pass over the
// record's lines, whatever the number of lines looked for: each ends with its hash, so a line is
// compared whole only where its last 64 bytes are a hash looked for. Finding the line ends is the
// cost (memchr), not the number of keys.
template <typename Each>
void for_each_found(std::string_view record, std::span<const std::string> lines, Each each) {
    constexpr std::size_t hash_length = 64;
    struct Wanted {
        std::string_view hash;
        std::string_view line;
        std::size_t index;
    };
    std::vector<Wanted> wanted;
    std::vector<std::string> forms;
    forms.reserve(lines.size());
    for (std::size_t index = 0; index < lines.size(); ++index) {
        const std::string_view line = lines[index];
        const std::string_view hash = line.substr(line.rfind(' ') + 1);
        if (hash.size() == hash_length) {
            forms.push_back(lookup_form(line));
            wanted.push_back({hash, forms.back(), index});
        }
    }
    for (std::size_t at = 0; at < record.size() && !wanted.empty();) {
        const void* lf = std::memchr(record.data() + at, '\n', record.size() - at);
        const std::size_t end =
            lf == nullptr ? record.size()
                          : static_cast<std::size_t>(static_cast<const char*>(lf) - record.data());
        const std::string_view line = trimmed(record.substr(at, end - at));
        at = end + 1;
        if (line.size() < hash_length) {
            continue;
        }
        const std::string_view last = line.substr(line.size() - hash_length);
        for (const Wanted& w : wanted) {
            if (last == w.hash && !is_settling_line(line) && lookup_form(line) == w.line &&
                each(w.index, line)) {
                return;
            }
        }
    }
}

} // namespace

std::optional<std::string> record_find(std::string_view record,
                                       std::span<const std::string> lines) {
    std::optional<std::string> found;
    for_each_found(record, lines, [&](std::size_t, std::string_view line) {
        found = std::string(line);
        return true;
    });
    return found;
}

void record_find_each(std::string_view record, std::span<const std::string> lines,
                      std::vector<bool>& held) {
    for_each_found(record, lines, [&](std::size_t index, std::string_view) {
        held[index] = true;
        return false;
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

std::string answers_line(std::string_view answers) {
    return std::string(answers_word) + " " + platform::sha256_hex(answers);
}

std::string answers_line_stored(std::string_view answers_line, std::string_view when) {
    const std::size_t space = answers_line.find(' ');
    return std::string(answers_line.substr(0, space)) + " " + std::string(when) +
           std::string(answers_line.substr(space));
}

namespace {

// "2026-12-15T10:01:00Z" as "2026-12-15 10:01 UTC"; empty for what is no such time.
std::string when_as_people_read(std::string_view when) {
    if (when.size() != 20 || when[10] != 'T' || when.back() != 'Z') {
        return {};
    }
    return std::string(when.substr(0, 10)) + " " + std::string(when.substr(11, 5)) + " UTC";
}

} // namespace

std::string stored_when(std::string_view answers_line) {
    const std::vector<std::string_view> words = words_of(answers_line);
    return words.size() == 3 ? when_as_people_read(words[1]) : std::string();
}

std::string booking_line(std::string_view booking_hash) {
    return std::string(booking_word) + " " + std::string(booking_hash);
}

std::string booking_line_stored(std::string_view booking_hash, std::string_view free_text_hash,
                                std::string_view name, std::string_view when) {
    std::string word = name.empty() ? std::string("-") : std::string();
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        word += byte > ' ' && byte != 0x7F && c != '%' ? std::string(1, c) : percent_escaped(byte);
    }
    if (word == "-" && !name.empty()) {
        word = percent_escaped('-');
    }
    return std::string(booking_word) + " " + std::string(when) + " " + word + " " +
           std::string(free_text_hash) + " " + std::string(booking_hash);
}

std::optional<BookingRecorded> booking_recorded(std::string_view line) {
    const std::vector<std::string_view> words = words_of(line);
    if (words.size() != 5 || words[0] != booking_word) {
        return std::nullopt;
    }
    BookingRecorded booking;
    booking.when = when_as_people_read(words[1]);
    if (words[2] != "-") {
        const auto hex = [](char c) {
            return c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        };
        const std::string_view word = words[2];
        for (std::size_t at = 0; at < word.size(); ++at) {
            if (word[at] == '%' && at + 2 < word.size() && hex(word[at + 1]) >= 0 &&
                hex(word[at + 2]) >= 0) {
                booking.name += static_cast<char>(hex(word[at + 1]) * 16 + hex(word[at + 2]));
                at += 2;
            } else {
                booking.name += word[at];
            }
        }
    }
    booking.free_text_hash = std::string(words[3]);
    return booking;
}

std::string booked_line(std::string_view key, std::string_view booking_hash,
                        std::string_view free_text_hash) {
    std::vector<std::string_view> words = words_of(key);
    if (!words.empty() && words[0] == taken_word) {
        words.erase(words.begin());
    }
    if (words.size() != 2) {
        return {}; // a mail without a Message-ID
    }
    return std::string(booked_word) + " " +
           platform::sha256_hex(std::string(words[0]) + " " + std::string(booking_hash) + " " +
                                std::string(free_text_hash));
}

std::string words_line(std::string_view key) {
    return std::string(words_word) + " " + std::string(key);
}

std::string taken_line(std::string_view key) {
    return std::string(taken_word) + " " + std::string(key);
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
