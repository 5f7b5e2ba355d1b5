// The in-place append of one row to the table file: either the whole row is stored durably,
// or the file is left as it was.
#pragma once

#include "fields/mail_text.hpp"
#include "main/names.hpp"
#include "platform/file_system.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace formrow::table {

inline constexpr std::string_view file_name = names::table_file;
inline constexpr std::string_view spreadsheet_lock_name = names::spreadsheet_lock_file;

// The longest row a run can write: the Mail and the Text value may each take up the whole
// mail, every byte a quote that is doubled, and the two may overlap; the other values are held
// to their windows.
inline constexpr std::int64_t longest_row_bytes = 4 * std::int64_t{fields::mail_read_limit} + 4096;

enum class Outcome {
    appended,     // the table held rows already and gained one
    created,      // the table was absent or empty and now holds the header and the row
    refused,      // nothing was stored: the table is byte for byte as before, or still absent
    not_restored, // storing failed and so did the undo: the table may end with part of the row
};

struct Update {
    Outcome outcome;
    std::optional<platform::Handle> table; // held, shared with nobody, until the caller closes
};

// What a power cut can have left at the end of a table, and what goes in front of the row.
struct TableEnd {
    std::int64_t keep;   // the bytes of the table that stay; the new bytes go after them
    std::string lead_in; // written before the row
    bool header;         // lead_in holds (the rest of) the header row: the table was empty
};

// Reads the end of the table as a run finds it. tail holds the bytes from offset tail_start up
// to the end of what the table holds other than zeros (a tail of zero bytes, which a power cut
// leaves where a file grew and its data never reached the device, is no part of it). Yields
// nullopt when the tail is too short to tell: then the caller passes the longest_row_bytes + 2
// bytes before that end (or all of them), which always tell.
//
// - A table that holds nothing but the start of the header row (or nothing) gets the rest of
//   the header: a first run that was cut left it so.
// - A last line ended by CR LF needs nothing.
// - A last line whose quotes are open (an odd number of '"' since the last CR LF: no value
//   formrow writes holds a CR, but one may hold a bare LF) is a row that a cut tore inside a
//   quoted value, also when the cut fell right after such an LF: it is closed with '"' before
//   the line end, so that every reader keeps it one row and reads the rows after it. A longer
//   unended line than any row is a user's and is left as it is.
// - Any other line ended by LF alone is ended (a spreadsheet may save the table so); one that
//   ends in CR gets its LF; any other unended line is ended by CR LF.
std::optional<TableEnd> plan_table_end(std::string_view tail, std::int64_t tail_start);

// Reads the bytes of the table from start to end; nullopt when the read fails.
using RangeReader = std::function<std::optional<std::string>(std::int64_t, std::int64_t)>;

// The end of a table of that size as a run finds it (plan_table_end), read through read;
// nullopt when it cannot be read.
std::optional<TableEnd> find_table_end(const RangeReader& read, std::int64_t size);

// Appends the row to the table file and flushes it to the device, after repairing what a power
// cut can have left at its end (plan_table_end). Any failure is undone, repair included, and
// the outcome says whether the undo succeeded. A table with a spreadsheet's lock file beside it
// is refused untouched. The row is taken over: what goes in front of it is put into its own
// buffer, so that a large row is not copied once more.
Update append_row(platform::FileSystem& fs, std::string row);

} // namespace formrow::table
