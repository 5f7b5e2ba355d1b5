// The table file: its header row, the layout of a data row, and the in-place append of one
// row that either stores the whole row durably or leaves the file as it was.
#pragma once

#include "../platform/file_system.hpp"

#include <string>
#include <string_view>

namespace formrow::table {

inline constexpr std::string_view file_name = "tabelle.csv";
inline constexpr std::string_view line_end = "\r\n";
inline constexpr char separator = ';';

// The column names separated by ";", ended by CR LF.
std::string header_row();

// The 36 column values of the mail, each followed by ";", then CR LF.
std::string build_row(std::string_view mail);

// A value taken from the mail as it is written into the table: a leading byte that a
// spreadsheet would read as the start of a formula gets a "'" before it, and a value holding
// ";", '"', CR or LF is enclosed in double quotes with its own double quotes doubled.
std::string guarded_value(std::string_view value);

enum class Outcome {
    appended, // the table held rows already and gained one
    created,  // the table was absent or empty and now holds the header and the row
    refused,  // nothing was stored: the table is byte for byte as before, or still absent
};

struct Update {
    Outcome outcome;
    fileio::handle handle; // held without sharing until the caller closes it
};

// Appends the row to the table file and flushes it to the device. Any failure is undone.
Update append_row(fileio::FileSystem& fs, std::string_view row);

} // namespace formrow::table
