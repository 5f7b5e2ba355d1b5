#include "deliver/record.hpp"

#include "platform/sha256.hpp"

#include <algorithm>
#include <functional>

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

// The Message-ID as one word: every byte kept, those that are no printable ASCII (and "%"
// itself) as %XX.
std::string escaped(std::string_view id) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string word;
    for (const char c : id) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte > ' ' && byte < 0x7F && byte != '%') {
            word += c;
        } else {
            word += '%';
            word += hex[byte >> 4];
            word += hex[byte & 0x0F];
        }
    }
    return word;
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
    const std::string hash = platform::sha256_hex(stored_mail);
    return message_id.empty() ? hash : escaped(message_id).append(" ").append(hash);
}

bool record_holds(std::string_view record, std::string_view line) {
    // The hash ends the line and is found fast; only the lines it stands in are compared.
    const std::size_t space = line.rfind(' ');
    const std::string_view hash = space == std::string_view::npos ? line : line.substr(space + 1);
    if (hash.empty()) {
        return false;
    }
    // Boyer-Moore-Horspool: the hash's 64 characters let it skip ahead by up to 64 bytes.
    const std::boyer_moore_horspool_searcher search(hash.begin(), hash.end());
    for (auto at = record.begin();;) {
        const auto hit = std::search(at, record.end(), search);
        if (hit == record.end()) {
            return false;
        }
        const auto position = static_cast<std::size_t>(hit - record.begin());
        if (same_words(line_around(record, position), line)) {
            return true;
        }
        at = hit + 1;
    }
}

std::string record_append(std::string_view record, std::string_view line) {
    std::string bytes;
    if (!record.empty() && record.back() != '\n') {
        bytes += '\n'; // an editor saved the last line without its end
    }
    return bytes.append(line).append("\n");
}

} // namespace formrow::deliver
