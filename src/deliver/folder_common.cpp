#include "deliver/folder_common.hpp"

#include "deliver/folder.hpp"
#include "deliver/record/record.hpp"
#include "main/names.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

namespace formrow::deliver {
namespace {

// How long ago, in the largest unit that says it.
std::string age_in_words(std::int64_t seconds) {
    // A file time ahead of the clock gives a negative age, which counts as 0 minutes.
    seconds = std::max<std::int64_t>(0, seconds);
    const auto plural = [](std::int64_t n, const char* unit) {
        return std::to_string(n) + " " + unit + (n == 1 ? "" : "s");
    };
    // Below two days the hours run past 24: 93784 seconds give "26 hours 3 minutes".
    if (seconds >= 2 * 86400) {
        return plural(seconds / 86400, "day") + " " + plural(seconds % 86400 / 3600, "hour");
    }
    if (seconds >= 3600) {
        return plural(seconds / 3600, "hour") + " " + plural(seconds % 3600 / 60, "minute");
    }
    return plural(seconds / 60, "minute");
}

// The owner that a spreadsheet writes into its lock file ("Name,user,host,date,profile;").
std::string owner_in_lock_file(std::string_view content) {
    // With neither end mark present the search gives npos, so the 400 bytes are the limit.
    content = content.substr(0, std::min(content.find_first_of(";\n"), std::size_t{400}));
    std::string owner;
    // Empty fields are skipped: "Ann,ann,pc,,file:x;" gives "Ann, ann, pc". After the last field
    // at is past the size, which ends the loop.
    for (std::size_t at = 0; at <= content.size();) {
        const std::size_t comma = std::min(content.find(',', at), content.size());
        const std::string_view field = content.substr(at, comma - at);
        if (!field.empty() && !field.starts_with("file:")) {
            owner += (owner.empty() ? "" : ", ") + std::string(field);
        }
        at = comma + 1;
    }
    // Control characters would break up the message. Bytes above 127 stay, whether char is signed
    // or not, so a UTF-8 name survives.
    std::replace_if(
        owner.begin(), owner.end(), [](char c) { return c >= 0 && c < ' '; }, '?');
    return owner.empty() ? "no one named" : owner;
}

} // namespace

std::string spreadsheet_holder(std::string_view lock_content, std::int64_t age_seconds) {
    return "the table is held by the spreadsheet's lock file " +
           std::string(names::spreadsheet_lock_file) + " of " + owner_in_lock_file(lock_content) +
           ", there for " + age_in_words(age_seconds) +
           " (remove it if no spreadsheet has the table open)";
}

std::string temporary_name_of(const std::array<unsigned char, 6>& random) {
    std::string name(temporary_prefix);
    for (const unsigned char byte : random) {
        // High half first: 0xA3 becomes "a3", so 6 bytes give 12 digits.
        name += "0123456789abcdef"[byte >> 4];
        name += "0123456789abcdef"[byte & 0x0F];
    }
    return name;
}

int read_record_in_pieces(const std::function<long(char*, std::size_t)>& read,
                          const std::function<bool(std::string_view)>& take) {
    // A piece ends after its last whole line; the rest goes in front of the next piece.
    std::vector<char> buffer(record_piece);
    std::size_t kept = 0;
    for (;;) {
        // The room is at least one byte, as each round hands over something of a filled buffer;
        // with no room, a read of 0 would pass for the end.
        const long got = read(buffer.data() + kept, buffer.size() - kept);
        if (got < 0) {
            return -1;
        }
        const std::size_t filled = kept + static_cast<std::size_t>(got);
        const std::string_view piece(buffer.data(), filled);
        // With "ab\ncd" in the buffer, take gets "ab\n", and "cd" moves to the front with kept =
        // 2.
        const std::size_t last_end = piece.rfind('\n');
        // At the end, or with a line longer than any of the record's: all of it.
        const std::size_t whole =
            got == 0 || last_end == std::string_view::npos ? filled : last_end + 1;
        // At the end take still gets what was kept, so a last line without a line end is seen too.
        if (take(piece.substr(0, whole)) || got == 0) {
            return 0;
        }
        std::memmove(buffer.data(), buffer.data() + whole, filled - whole);
        kept = filled - whole;
    }
}

namespace {

// Opens the record and its index; record is not open when there is no record.
Failure open_record_and_index(const Folder& folder, OwnFile& record, OwnFile& index) {
    // The record goes first: without one the index is neither opened nor made.
    if (Failure failure = record.open(folder, record_name, OwnFile::Use::read);
        failure || !record.is_open()) {
        return failure;
    }
    return index.open(folder, index_name, OwnFile::Use::read_and_write);
}

} // namespace

Failure look_up_record(const Folder& folder, std::span<const std::string> lines, bool& recorded,
                       std::string* found_line) {
    recorded = false;
    OwnFile record;
    OwnFile index;
    if (Failure failure = open_record_and_index(folder, record, index);
        failure || !record.is_open()) {
        return failure; // no record: nothing was taken
    }
    RecordIndex indexed(record, index);
    std::optional<std::string> found;
    if (indexed.update() && indexed.find(lines, found)) {
        if (!found) {
            // The lines added last are where a taken mail's is most likely (a delivery again
            // after a kill, a list's copy): the index's "none" is checked against the record's
            // tail, so that an index that lost them cannot make such a mail new.
            std::string tail;
            constexpr std::size_t tail_bytes = 4096;
            if (Failure failure = read_record_tail(folder, tail_bytes, tail)) {
                return failure;
            }
            const std::size_t first_line = tail.size() < tail_bytes ? 0 : tail.find('\n') + 1;
            found = record_find(std::string_view(tail).substr(std::min(first_line, tail.size())),
                                lines);
        }
        recorded = found.has_value();
        if (recorded && found_line != nullptr) {
            *found_line = std::move(*found);
        }
        return {};
    }
    // The index cannot answer (a read or a write of it failed): the record itself does.
    return read_record(folder, [&](std::string_view piece) {
        if (std::optional<std::string> line = record_find(piece, lines)) {
            recorded = true;
            if (found_line != nullptr) {
                *found_line = std::move(*line);
            }
        }
        return recorded;
    });
}

Failure look_up_record_each(const Folder& folder, std::span<const std::string> lines,
                            std::vector<bool>& held) {
    held.assign(lines.size(), false);
    if (lines.empty()) {
        return {};
    }
    NativeFile lock = no_file;
    if (Failure failure = lock_folder(folder, lock)) {
        return failure;
    }
    OwnFile record;
    OwnFile index;
    // Not returned at once: the lock taken above must be released first.
    Failure failure = open_record_and_index(folder, record, index);
    bool answered = failure || !record.is_open();
    if (RecordIndex indexed(record, index); !answered && indexed.update()) {
        answered = true;
        for (std::size_t i = 0; i < lines.size() && answered; ++i) {
            std::optional<std::string> line;
            // One line at a time, so that each gets its own answer in held.
            answered = indexed.find(lines.subspan(i, 1), line);
            held[i] = line.has_value();
        }
    }
    if (!answered) {
        // Answers from an index that failed halfway are dropped before the record is searched.
        held.assign(lines.size(), false);
        failure = read_record(folder, [&](std::string_view piece) {
            record_find_each(piece, lines, held);
            return std::all_of(held.begin(), held.end(), [](bool h) { return h; });
        });
    }
    unlock_folder(lock);
    return failure;
}

} // namespace formrow::deliver
