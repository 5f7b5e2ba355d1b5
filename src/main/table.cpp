#include "main/table.hpp"

#include "fields/row.hpp"

#include <cstdint>
#include <string>

namespace formrow::table {
namespace {

using platform::FileSystem;
using platform::Handle;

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

// What goes in front of the row: the header for an empty table, a line end for a table whose
// last line is not ended, nothing otherwise. nullopt when the last byte cannot be read.
std::optional<std::string> lead_in(FileSystem& fs, Handle h, std::int64_t old_size) {
    if (old_size == 0) {
        return fields::header_row();
    }
    char last = 0;
    const std::optional<std::size_t> got = fs.read_at(h, old_size - 1, {&last, 1});
    if (got != 1U) {
        return std::nullopt;
    }
    return last == '\n' ? std::string() : std::string(fields::line_end);
}

// The bytes at offset, on the device. A table that was empty may be new, made by this run or
// a moment ago by another that did not get to write: its name is made durable too.
bool write_durably(FileSystem& fs, Handle h, std::int64_t offset, std::string_view bytes) {
    return fs.write_at(h, offset, bytes) && fs.flush(h) && (offset != 0 || fs.flush_directory());
}

// Takes back what a failed store may have written; true when the table is as it was. A
// table this run created goes again (cut first, so that it is at least empty should its
// removal fail); any other is cut back to its old size, durably.
bool undo(FileSystem& fs, Handle h, std::int64_t old_size, bool remove) {
    const bool cut = fs.truncate(h, old_size);
    if (remove) {
        return fs.discard(h, file_name);
    }
    return cut && fs.flush(h);
}

Outcome refused_unless(bool restored) {
    return restored ? Outcome::refused : Outcome::not_restored;
}

} // namespace

Update append_row(FileSystem& fs, std::string row) {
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
    const std::optional<std::string> before_row = lead_in(fs, h, *old_size);
    if (!before_row) {
        return {Outcome::refused, h}; // nothing was written, and the table was not new
    }
    row.insert(0, *before_row);
    if (!write_durably(fs, h, *old_size, row)) {
        return {refused_unless(undo(fs, h, *old_size, table->created_here)), h};
    }
    // Another program may have renamed the table away, or saved a new one over its name,
    // while this run held it: the row is then in a file that is no longer the table. It is
    // taken back out of that file, which this run may cut but not remove by name.
    if (!fs.name_leads_to(h, file_name)) {
        return {refused_unless(undo(fs, h, *old_size, false)), h};
    }
    return {*old_size == 0 ? Outcome::created : Outcome::appended, h};
}

} // namespace formrow::table
