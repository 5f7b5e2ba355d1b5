/*
 * Finds lines of a text record through a hash table kept in a second file. update comes first: it
 * checks the stored header against both files, then adds the lines after the covered point or has
 * make_anew build the whole table again. Both get their lines from for_each_line, which leaves a
 * last line without a line end in rest_. find relies on header_ and rest_ as update left them, so
 * it may be called only after update returned true and while the record stays unchanged. add, find
 * and holds_last_line share walk, which alone reads slots back from the file.
 */
#include "deliver/record/record_index.hpp"

#include "deliver/record/record.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <functional>
#include <limits>
#include <utility>
#include <vector>

namespace formrow::deliver {
namespace {

// Exactly 16 bytes, as the header's numbers begin at offset 16. A change of the layout or of what
// is fingerprinted needs another text of that length, so that an index already on disk no longer
// fits and is made anew.
constexpr std::string_view magic = "formrow-index 2\n"; // 2: bookings by their hash alone
constexpr std::size_t header_bytes = 64;
constexpr std::size_t slot_bytes = 16;
constexpr std::uint64_t fewest_slots = 1024;
// A line is found by its hash (the last 64 bytes of every line looked for): shorter lines are
// none of the lines a delivery looks for.
constexpr std::size_t hash_length = 64;
// A probe reads this many slots at once.
constexpr std::uint64_t probe_slots = 64;

// The cast to unsigned char keeps bytes above 127 from being sign-extended, so the values on disk
// do not depend on whether char is signed.
std::uint64_t fnv1a(std::string_view bytes) {
    std::uint64_t hash = 0xcbf29ce484222325U;
    for (const char c : bytes) {
        hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3U;
    }
    return hash;
}

// Shifting gives the same byte order on every machine: 258 is stored as 02 01 and six zero bytes.
void put_u64(char* at, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) {
        at[i] = static_cast<char>(value >> (8 * i) & 0xFF);
    }
}

std::uint64_t get_u64(const char* at) {
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) {
        value = value << 8 | static_cast<unsigned char>(at[i]);
    }
    return value;
}

std::string_view trimmed(std::string_view line) {
    const std::size_t first = line.find_first_not_of(" \t\r");
    return first == std::string_view::npos
               ? std::string_view()
               : line.substr(first, line.find_last_not_of(" \t\r") + 1 - first);
}

// The fingerprint under which a line of the record is found; 0 for a line that no delivery
// looks for.
std::uint64_t fingerprint_of_record_line(std::string_view line) {
    // A pending or void line carries a mail's key and can be long enough for a slot, but it must
    // not make that mail count as taken.
    if (is_settling_line(line)) {
        return 0;
    }
    const std::string form = lookup_form(line);
    return form.size() < hash_length ? 0 : line_fingerprint(form);
}

// Calls each(offset, line) for every line of the file between from and to that a line end
// ends; covered is the offset after the last line end, rest what follows it. False when a read
// fails.
template <typename Each>
bool for_each_line(PositionedFile& file, std::uint64_t from, std::uint64_t to, Each each,
                   std::uint64_t& covered, std::string& rest) {
    std::vector<char> buffer(
        static_cast<std::size_t>(std::min<std::uint64_t>(record_piece, to - from)));
    std::string partial; // a line that began in an earlier piece
    std::uint64_t start = from;
    for (std::uint64_t at = from; at < to;) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), to - at));
        const std::optional<std::size_t> got =
            file.read_at(static_cast<std::int64_t>(at), std::span<char>(buffer.data(), want));
        // Zero bytes must count as a failure too, or at would stand still and the loop would not
        // end.
        if (!got || *got == 0) {
            return false; // shorter than its size said
        }
        const std::string_view bytes(buffer.data(), *got);
        for (std::size_t pos = 0;;) {
            const std::size_t end = bytes.find('\n', pos);
            if (end == std::string_view::npos) {
                partial.append(bytes.substr(pos));
                break;
            }
            if (partial.empty()) {
                // The view points into buffer or partial and lasts only for the call, so each must
                // keep the offset or a copy.
                each(start, bytes.substr(pos, end - pos));
            } else {
                partial.append(bytes.substr(pos, end - pos));
                each(start, std::string_view(partial));
                partial.clear();
            }
            pos = end + 1;
            // at is still the offset of this piece, so start is an offset in the file. For a file
            // holding "ab", a line end and "cd", read from 0, each gets (0, "ab"), covered becomes
            // 3 and rest "cd".
            start = at + pos;
        }
        at += *got;
    }
    covered = start;
    rest = std::move(partial);
    return true;
}

} // namespace

// 0 marks a free slot, so a hash of 0 becomes 1. Different lines may share a fingerprint; that
// costs a further probe, as walk's callers also compare the offset or the text.
std::uint64_t line_fingerprint(std::string_view form) {
    const std::uint64_t hash = fnv1a(form);
    return hash == 0 ? 1 : hash;
}

bool RecordIndex::read_header(Header& header) {
    std::array<char, header_bytes> bytes{};
    const std::optional<std::size_t> got = index_.read_at(0, bytes);
    if (!got || *got != bytes.size() || std::string_view(bytes.data(), magic.size()) != magic ||
        get_u64(bytes.data() + 56) != fnv1a(std::string_view(bytes.data(), 56))) {
        return false;
    }
    header.slots = get_u64(bytes.data() + 16);
    header.used = get_u64(bytes.data() + 24);
    header.covered = get_u64(bytes.data() + 32);
    header.tail = get_u64(bytes.data() + 40);
    header.last = get_u64(bytes.data() + 48);
    // The masks that wrap slot numbers need a power of two. The bound of 2^40 slots keeps the
    // table's size at 2^44 bytes at most, so the offsets computed from it cannot overflow.
    return std::has_single_bit(header.slots) && header.slots >= fewest_slots &&
           header.slots <= (std::uint64_t{1} << 40) && header.used <= header.slots;
}

// Does not flush. If this write is lost, the header before it, or the zeros that make_anew wrote,
// still stands, and the next update does the work again.
bool RecordIndex::write_header(const Header& header) {
    std::array<char, header_bytes> bytes{};
    std::copy(magic.begin(), magic.end(), bytes.begin());
    put_u64(bytes.data() + 16, header.slots);
    put_u64(bytes.data() + 24, header.used);
    put_u64(bytes.data() + 32, header.covered);
    put_u64(bytes.data() + 40, header.tail);
    put_u64(bytes.data() + 48, header.last);
    put_u64(bytes.data() + 56, fnv1a(std::string_view(bytes.data(), 56)));
    return index_.write_at(0, std::string_view(bytes.data(), bytes.size()));
}

// Below 64 covered bytes it hashes what there is: 40 covered bytes are read from offset 0. A
// failed read gives nullopt, which equals no stored tail, so update then makes the index anew.
std::optional<std::uint64_t> RecordIndex::tail_fingerprint(std::uint64_t covered) {
    std::array<char, hash_length> bytes{};
    const std::uint64_t from = covered > bytes.size() ? covered - bytes.size() : 0;
    const auto length = static_cast<std::size_t>(covered - from);
    const std::optional<std::size_t> got =
        record_.read_at(static_cast<std::int64_t>(from), std::span<char>(bytes.data(), length));
    if (!got || *got != length) {
        return std::nullopt;
    }
    return fnv1a(std::string_view(bytes.data(), length));
}

bool RecordIndex::make_anew(std::int64_t record_size) {
    // No header may speak for slots while they are rewritten: the old one goes first, durably.
    Header old;
    if (read_header(old) &&
        (!index_.write_at(0, std::string(header_bytes, '\0')) || !index_.flush())) {
        return false;
    }
    std::vector<std::pair<std::uint64_t, std::uint64_t>> lines;
    std::uint64_t covered = 0;
    if (!for_each_line(
            record_, 0, static_cast<std::uint64_t>(record_size),
            [&](std::uint64_t offset, std::string_view line) {
                if (const std::uint64_t fingerprint = fingerprint_of_record_line(line)) {
                    lines.emplace_back(fingerprint, offset);
                }
            },
            covered, rest_)) {
        return false;
    }
    // Room for as many lines again before the slots are half taken.
    const std::uint64_t slots = std::max(fewest_slots, std::bit_ceil(3 * lines.size() + 1));
    std::string table(static_cast<std::size_t>(slots * slot_bytes), '\0');
    // Lines go in by their order in the record, equal ones each into a slot of their own, so the
    // offsets under one fingerprint rise along the probes. find depends on this.
    for (const auto& [fingerprint, offset] : lines) {
        std::uint64_t slot = fingerprint & (slots - 1);
        while (get_u64(table.data() + slot * slot_bytes) != 0) {
            slot = (slot + 1) & (slots - 1);
        }
        put_u64(table.data() + slot * slot_bytes, fingerprint);
        put_u64(table.data() + slot * slot_bytes + 8, offset);
    }
    const std::optional<std::uint64_t> tail = tail_fingerprint(covered);
    // resize cuts off what a larger table left behind, since update accepts only the exact size.
    if (!tail || !index_.write_at(header_bytes, table) ||
        !index_.resize(static_cast<std::int64_t>(header_bytes + table.size())) || !index_.flush()) {
        return false;
    }
    header_ =
        Header{slots, lines.size(), covered, *tail, lines.empty() ? 0 : lines.back().second + 1};
    return write_header(header_);
}

RecordIndex::Probe RecordIndex::walk(std::uint64_t fingerprint,
                                     const std::function<bool(std::uint64_t)>& matches,
                                     std::uint64_t& free_slot) {
    std::array<char, probe_slots * slot_bytes> block{};
    std::uint64_t slot = fingerprint & (header_.slots - 1);
    for (std::uint64_t probed = 0; probed < header_.slots;) {
        // A block stops at the table's end: with 1024 slots and a start at 1000, 24 slots are read
        // and the walk goes on at slot 0.
        const std::uint64_t count = std::min(probe_slots, header_.slots - slot);
        const std::optional<std::size_t> got =
            index_.read_at(static_cast<std::int64_t>(header_bytes + slot * slot_bytes),
                           std::span<char>(block.data(), count * slot_bytes));
        if (!got || *got != count * slot_bytes) {
            return Probe::failed;
        }
        for (std::uint64_t i = 0; i < count; ++i) {
            const char* entry = block.data() + i * slot_bytes;
            const std::uint64_t taken = get_u64(entry);
            // Slots are never emptied, so a free one proves that the fingerprint stands nowhere
            // further along.
            if (taken == 0) {
                free_slot = slot + i;
                return Probe::free;
            }
            if (taken == fingerprint && matches(get_u64(entry + 8))) {
                return Probe::found;
            }
        }
        probed += count;
        slot = (slot + count) & (header_.slots - 1);
    }
    return Probe::failed; // no slot free
}

// The offset decides, not the text: a line standing twice in the record gets two slots, and only
// the same line at the same offset is left out.
bool RecordIndex::add(std::uint64_t fingerprint, std::uint64_t offset, bool& added) {
    added = false;
    std::uint64_t slot = 0;
    // Found: added by a use that ended before its header.
    switch (walk(
        fingerprint, [&](std::uint64_t at) { return at == offset; }, slot)) {
    case Probe::found:
        return true;
    case Probe::failed:
        return false;
    case Probe::free:
        break;
    }
    std::array<char, slot_bytes> bytes{};
    put_u64(bytes.data(), fingerprint);
    put_u64(bytes.data() + 8, offset);
    added = true;
    return index_.write_at(static_cast<std::int64_t>(header_bytes + slot * slot_bytes),
                           std::string_view(bytes.data(), bytes.size()));
}

// Header and slots are written separately, so a valid header alone does not show that the slots
// belong to it. A line at that offset that would get no slot today counts as not held, and update
// makes the index anew.
bool RecordIndex::holds_last_line() {
    if (header_.last == 0) {
        return true;
    }
    const std::uint64_t offset = header_.last - 1;
    std::string line;
    if (offset >= header_.covered || !line_at(offset, line)) {
        return false;
    }
    const std::uint64_t fingerprint = fingerprint_of_record_line(line);
    std::uint64_t slot = 0;
    return fingerprint != 0 &&
           walk(
               fingerprint, [&](std::uint64_t at) { return at == offset; }, slot) == Probe::found;
}

bool RecordIndex::update() {
    rest_.clear();
    const std::optional<std::int64_t> record_size = record_.size();
    const std::optional<std::int64_t> index_size = index_.size();
    if (!record_size || !index_size) {
        return false;
    }
    Header header;
    // The order matters: the later tests use numbers that read_header has checked, and the record
    // is read only once covered is known to lie within it.
    const bool fits =
        read_header(header) &&
        static_cast<std::uint64_t>(*index_size) == header_bytes + header.slots * slot_bytes &&
        header.covered <= static_cast<std::uint64_t>(*record_size) &&
        tail_fingerprint(header.covered) == header.tail;
    // holds_last_line and walk work on header_, so it is set before the check; make_anew sets it
    // again.
    header_ = header;
    if (!fits || !holds_last_line()) {
        return make_anew(*record_size);
    }
    std::vector<std::pair<std::uint64_t, std::uint64_t>> lines;
    std::uint64_t covered = header.covered;
    if (!for_each_line(
            record_, header.covered, static_cast<std::uint64_t>(*record_size),
            [&](std::uint64_t offset, std::string_view line) {
                if (const std::uint64_t fingerprint = fingerprint_of_record_line(line)) {
                    lines.emplace_back(fingerprint, offset);
                }
            },
            covered, rest_)) {
        return false;
    }
    // Checked before a slot is written: 1024 slots take up to 512 lines, and one more has the
    // table built anew, larger if needed. Fuller tables would mean longer probes.
    if (header.used + lines.size() > header.slots / 2) {
        return make_anew(*record_size);
    }
    bool any = false;
    for (const auto& [fingerprint, offset] : lines) {
        bool added = false;
        if (!add(fingerprint, offset, added)) {
            return make_anew(*record_size);
        }
        header_.used += added ? 1 : 0;
        any = any || added;
        header_.last = offset + 1;
    }
    // covered moves only with a line end, so there is nothing to write here, though rest_ may hold
    // an unfinished line.
    if (covered == header.covered) {
        return true;
    }
    const std::optional<std::uint64_t> tail = tail_fingerprint(covered);
    // Settling and short lines move covered without taking a slot. Then there may be nothing to
    // flush, but the header is still written so that they are not read again.
    if (!tail || (any && !index_.flush())) {
        return false;
    }
    header_.covered = covered;
    header_.tail = *tail;
    return write_header(header_);
}

// Reads up to the line end or, where a read comes back short, the end of the file; a line over
// 1024 bytes takes several reads. Blanks and a carriage return stay in line for the callers to
// strip.
bool RecordIndex::line_at(std::uint64_t offset, std::string& line) {
    line.clear();
    std::array<char, 1024> bytes{};
    for (std::uint64_t at = offset;;) {
        const std::optional<std::size_t> got =
            record_.read_at(static_cast<std::int64_t>(at), bytes);
        if (!got) {
            return false;
        }
        const std::string_view read(bytes.data(), *got);
        const std::size_t end = read.find('\n');
        line.append(read.substr(0, end));
        if (end != std::string_view::npos || *got < bytes.size()) {
            return true;
        }
        at += *got;
    }
}

bool RecordIndex::find(std::span<const std::string> lines, std::optional<std::string>& found) {
    found.reset();
    // The smallest offset found so far for any wanted line, as the first in the record is the
    // answer, not the first in lines. With matches at 500 and then 200 the second replaces the
    // first; the other way round, 500 is turned down.
    std::uint64_t best = std::numeric_limits<std::uint64_t>::max();
    std::string line;
    bool failed = false;
    for (const std::string& wanted : lines) {
        // The last word must be 64 bytes long: "answers " and a hash make 72, less the 8 up to the
        // hash. Without a blank, npos + 1 wraps to 0 and the whole text is measured; an empty line
        // is skipped.
        if (wanted.size() - std::min(wanted.size(), wanted.rfind(' ') + 1) != hash_length) {
            continue;
        }
        const std::string form = lookup_form(wanted);
        std::uint64_t slot = 0;
        // The first of its kind in the probes is the first in the record.
        const Probe probe = walk(
            line_fingerprint(form),
            [&](std::uint64_t offset) {
                if (offset >= header_.covered || offset >= best) {
                    return false;
                }
                if (!line_at(offset, line)) {
                    // matches can only say yes or no, so the failure leaves through failed, and
                    // true merely stops the walk.
                    failed = true;
                    return true;
                }
                // Another line may share the fingerprint, so the text read back from the record
                // decides.
                if (lookup_form(line) != form) {
                    return false;
                }
                best = offset;
                found = std::string(trimmed(line));
                return true;
            },
            slot);
        if (failed || probe == Probe::failed) {
            return false;
        }
        // rest_ stands after all covered lines, so it counts only while nothing else is found. Its
        // offset is covered; with that as best, a later wanted line found through a slot still
        // replaces it.
        if (best == std::numeric_limits<std::uint64_t>::max() && !rest_.empty() &&
            !is_settling_line(rest_) && lookup_form(rest_) == form) {
            best = header_.covered;
            found = std::string(trimmed(rest_));
        }
    }
    return true;
}

} // namespace formrow::deliver
