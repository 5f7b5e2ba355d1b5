// The layout of the table's rows: the header row and a data row, both from the column table,
// and how a value from the mail is written so that a spreadsheet reads it as one plain field.
#pragma once

#include <string>
#include <string_view>

namespace formrow::fields {

inline constexpr std::string_view line_end = "\r\n";
inline constexpr char separator = ';';

// The column names separated by ";", ended by CR LF.
std::string header_row();

// The 36 column values of the mail, each followed by ";", then CR LF.
std::string data_row(std::string_view mail);

// A value taken from the mail as it is written into the table: a value whose first byte other
// than a space would make a spreadsheet read it as a formula ("=", "+", "-", "@", TAB, LF,
// CR) gets a "'" in front of it, and a value holding ";", '"', CR or LF is enclosed in
// double quotes with its own double quotes doubled. Appended to out.
void append_guarded_field(std::string& out, std::string_view value);

} // namespace formrow::fields
