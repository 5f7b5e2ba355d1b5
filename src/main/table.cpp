#include "table.hpp"

#include "../fields/columns.hpp"
#include "../fields/text.hpp"

#include <algorithm>
#include <cstring>

namespace formrow::table {
namespace {

constexpr std::string_view formula_starts = "=+-@\t\n\r";
constexpr std::string_view needs_quotes = ";\"\r\n";
constexpr char quote = '"';
constexpr char formula_guard = '\'';

struct HeldTable {
    fileio::handle handle = fileio::no_handle;
    bool created_here = false; // this run created the file and found it empty once held
};

HeldTable hold_table(fileio::FileSystem& fs) {
    const fileio::handle created = fs.create_new(file_name);
    if (created != fileio::no_handle) {
        return {created, true};
    }
    // Present already (or another run created it a moment ago): update it in place.
    return {fs.open_update(file_name), false};
}

// What goes in front of the row: the header for an empty table, a line end for a table whose
// last line is not ended, nothing otherwise. nullopt when the last byte cannot be read.
std::optional<std::string> lead_in(fileio::FileSystem& fs, fileio::handle h,
                                   std::int64_t old_size) {
    if (old_size == 0) {
        return header_row();
    }
    const std::optional<std::string> last = fs.read_at(h, old_size - 1, 1);
    if (!last || last->size() != 1) {
        return std::nullopt;
    }
    return *last == "\n" ? std::string() : std::string(line_end);
}

// The bytes at offset, on the device. A table that was empty may be new, made by this run or
// a moment ago by another that did not get to write: its name is made durable too.
bool write_durably(fileio::FileSystem& fs, fileio::handle h, std::int64_t offset,
                   std::string_view bytes) {
    const auto expected = static_cast<std::int64_t>(bytes.size());
    return fs.write_at(h, offset, bytes) == expected && fs.flush(h) &&
           (offset != 0 || fs.flush_directory());
}

void undo(fileio::FileSystem& fs, const HeldTable& table, std::int64_t old_size) {
    fs.truncate(table.handle, old_size);
    if (table.created_here) {
        fs.discard(table.handle, file_name);
    } else {
        fs.flush(table.handle);
    }
}

bool holds(std::string_view value, char byte) {
    return std::memchr(value.data(), byte, value.size()) != nullptr;
}

} // namespace

std::string header_row() {
    std::string header;
    for (const fields::Column& column : fields::columns) {
        if (!header.empty()) {
            header += separator;
        }
        header += column.name;
    }
    return header.append(line_end);
}

std::string guarded_value(std::string_view value) {
    const bool formula = !value.empty() && holds(formula_starts, value.front());
    const bool quoted = std::any_of(needs_quotes.begin(), needs_quotes.end(),
                                    [&](char byte) { return holds(value, byte); });
    const std::string_view guard = formula ? std::string_view(&formula_guard, 1) : "";
    if (!quoted) {
        return text::concat(guard, value);
    }
    if (!holds(value, quote)) {
        std::string enclosed;
        enclosed.reserve(value.size() + guard.size() + 2);
        return enclosed.append(1, quote).append(guard).append(value).append(1, quote);
    }
    const auto quotes = static_cast<std::size_t>(std::count(value.begin(), value.end(), quote));
    std::string guarded(value.size() + quotes + guard.size() + 2, quote);
    std::size_t next = 1;
    if (formula) {
        guarded[next++] = formula_guard;
    }
    for (const char byte : value) {
        guarded[next++] = byte;
        next += byte == quote ? 1 : 0; // the doubled quote is already in place
    }
    return guarded;
}

std::string build_row(std::string_view mail) {
    const fields::ScannedMail scanned(mail);
    std::string row;
    for (const fields::Column& column : fields::columns) {
        const std::string value = fields::produce(column, scanned);
        row += fields::carries_mail_text(column) ? guarded_value(value) : value;
        row += separator;
    }
    return row.append(line_end);
}

Update append_row(fileio::FileSystem& fs, std::string_view row) {
    HeldTable table = hold_table(fs);
    if (table.handle == fileio::no_handle) {
        return {Outcome::refused, fileio::no_handle};
    }
    const std::optional<std::int64_t> old_size = fs.size(table.handle);
    if (!old_size) {
        if (table.created_here) {
            fs.discard(table.handle, file_name); // nothing was written: leave no empty table
        }
        return {Outcome::refused, table.handle};
    }
    // A file this run created but another run filled before this one held it is not ours
    // to remove.
    table.created_here = table.created_here && *old_size == 0;
    const std::optional<std::string> before_row = lead_in(fs, table.handle, *old_size);
    if (!before_row ||
        !write_durably(fs, table.handle, *old_size, *before_row + std::string(row))) {
        undo(fs, table, *old_size);
        return {Outcome::refused, table.handle};
    }
    return {*old_size == 0 ? Outcome::created : Outcome::appended, table.handle};
}

} // namespace formrow::table
