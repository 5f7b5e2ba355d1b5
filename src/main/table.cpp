#include "main/table.hpp"

#include "fields/row.hpp"

#include <algorithm>
#include <cstdint>
#include <string>

namespace formrow::table {
namespace {

using platform::FileSystem;
using platform::Handle;

constexpr char quote = '"';
constexpr std::int64_t first_look = 4096; // the end of a table, read first: a row or more

struct HeldTable {
    Handle handle;
    bool created_here; // this run created the file and found it empty once held
};

std::optional<HeldTable> hold_table(FileSystem& fs) {
    if (const auto created = fs.try_create_new_exclusive(file_name)) {
        return HeldTable{*created, true};
    }
    // Present already (or another run created it a moment ago): update it in place.
    if (const auto existing = fs.try_open_existing_exclusive(file_name)) {
        return HeldTable{*existing, false};
    }
    return std::nullopt;
}

// The bytes of the table from start to end; nullopt when the read fails.
std::optional<std::string> read_range(FileSystem& fs, Handle h, std::int64_t start,
                                      std::int64_t end) {
    std::string bytes(static_cast<std::size_t>(end - start), '\0');
    const std::optional<std::size_t> got = fs.read_at(h, start, {bytes.data(), bytes.size()});
    if (got != bytes.size()) {
        return std::nullopt;
    }
    return bytes;
}

// The bytes at offset, on the device, and nothing of the table after them. A table whose
// header is written may be new, made by this run or a moment ago by another that did not get to
// write: its name is made durable too.
bool write_durably(FileSystem& fs, Handle h, std::int64_t offset, std::string_view bytes,
                   std::int64_t old_size, bool header) {
    const auto new_size = offset + static_cast<std::int64_t>(bytes.size());
    return fs.write_at(h, offset, bytes) && (new_size >= old_size || fs.truncate(h, new_size)) &&
           fs.flush(h) && (!header || fs.flush_directory());
}

// Takes back what a failed store may have written; true when the table is as it was. A table
// this run created goes again (cut first, so that it is at least empty should its removal
// fail); any other is cut back to what it kept and grown again to its old size, which gives
// back the zero bytes a repair took off, and flushed.
bool undo(FileSystem& fs, Handle h, std::int64_t keep, std::int64_t old_size, bool remove) {
    const bool cut = fs.truncate(h, keep);
    if (remove) {
        return fs.discard(h, file_name);
    }
    return cut && (keep == old_size || fs.truncate(h, old_size)) && fs.flush(h);
}

Outcome refused_unless(bool restored) {
    return restored ? Outcome::refused : Outcome::not_restored;
}

} // namespace

std::optional<TableEnd> plan_table_end(std::string_view tail, std::int64_t tail_start) {
    const std::string header = fields::header_row();
    const std::int64_t end = tail_start + static_cast<std::int64_t>(tail.size());
    if (tail_start == 0 && tail.size() < header.size() && header.starts_with(tail)) {
        return TableEnd{end, header.substr(tail.size()), true};
    }
    const std::size_t last_line_end = tail.rfind(fields::line_end);
    const std::size_t line_start =
        last_line_end == std::string_view::npos ? 0 : last_line_end + fields::line_end.size();
    if (line_start == tail.size() && !tail.empty()) {
        return TableEnd{end, "", false}; // ended by CR LF, as formrow ends every row
    }
    const bool whole_line_seen = last_line_end != std::string_view::npos || tail_start == 0;
    const bool longer_than_any_row = static_cast<std::int64_t>(tail.size()) > longest_row_bytes;
    if (!whole_line_seen && !longer_than_any_row) {
        return std::nullopt;
    }
    const std::string_view line = tail.substr(line_start);
    const bool quotes_open = whole_line_seen &&
                             static_cast<std::int64_t>(line.size()) <= longest_row_bytes &&
                             std::count(line.begin(), line.end(), quote) % 2 != 0;
    if (quotes_open) {
        // A row torn inside a quoted value, also right after a line feed that the value holds
        // (a mail saved with LF line ends gives such values): the quote is closed so that
        // every reader keeps it one row and reads the rows after it.
        return TableEnd{end, std::string(1, quote).append(fields::line_end), false};
    }
    if (tail.back() == '\n') {
        return TableEnd{end, "", false}; // a line ended by LF alone, as some spreadsheets save
    }
    if (tail.back() == '\r') {
        return TableEnd{end, "\n", false}; // cut between a row's CR and its LF
    }
    return TableEnd{end, std::string(fields::line_end), false};
}

// One read of its last bytes tells in the usual case; zeros at the end are read past backwards,
// and an unended last line is read back as far as the longest row.
std::optional<TableEnd> find_table_end(const RangeReader& read, std::int64_t size) {
    std::int64_t end = size;
    while (end > 0) {
        const std::int64_t start = std::max<std::int64_t>(0, end - first_look);
        std::optional<std::string> tail = read(start, end);
        if (!tail) {
            return std::nullopt;
        }
        const std::size_t last = tail->find_last_not_of('\0');
        if (last == std::string::npos) {
            end = start; // nothing but zeros here
            continue;
        }
        tail->resize(last + 1);
        if (std::optional<TableEnd> plan = plan_table_end(*tail, start)) {
            return plan;
        }
        end = start + static_cast<std::int64_t>(last) + 1;
        const std::int64_t far = std::max<std::int64_t>(0, end - (longest_row_bytes + 2));
        tail = read(far, end);
        return tail ? plan_table_end(*tail, far) : std::nullopt;
    }
    return plan_table_end("", 0);
}

Update append_row(FileSystem& fs, std::string row) {
    if (fs.is_regular_file(spreadsheet_lock_name)) {
        return {Outcome::refused, std::nullopt}; // open in a spreadsheet: nothing is touched
    }
    std::optional<HeldTable> table = hold_table(fs);
    if (!table) {
        return {Outcome::refused, std::nullopt};
    }
    const Handle h = table->handle;
    const std::optional<std::int64_t> old_size = fs.size(h);
    if (!old_size) {
        // Nothing was written; a new table goes again, so that no empty one is left.
        return {refused_unless(!table->created_here || fs.discard(h, file_name)), h};
    }
    // A file this run created but another run filled before this one held it is not ours
    // to remove.
    table->created_here = table->created_here && *old_size == 0;
    const std::optional<TableEnd> end = find_table_end(
        [&](std::int64_t start, std::int64_t stop) { return read_range(fs, h, start, stop); },
        *old_size);
    if (!end) {
        return {Outcome::refused, h}; // nothing was written, and the table was not new
    }
    row.insert(0, end->lead_in);
    if (!write_durably(fs, h, end->keep, row, *old_size, end->header)) {
        return {refused_unless(undo(fs, h, end->keep, *old_size, table->created_here)), h};
    }
    // Another program may have renamed the table away, or saved a new one over its name,
    // while this run held it: the row is then in a file that is no longer the table. It is
    // taken back out of that file, which this run may cut but not remove by name.
    if (!fs.name_leads_to(h, file_name)) {
        return {refused_unless(undo(fs, h, end->keep, *old_size, false)), h};
    }
    return {end->header ? Outcome::created : Outcome::appended, h};
}

} // namespace formrow::table
