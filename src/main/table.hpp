// The in-place append of one row to the table file: either the whole row is stored durably,
// or the file is left as it was.
#pragma once

#include "platform/file_system.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace formrow::table {

inline constexpr std::string_view file_name = "tabelle.csv";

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

// Appends the row to the table file and flushes it to the device. Any failure is undone,
// and the outcome says whether the undo succeeded. The row is taken over: what goes in front
// of it is put into its own buffer, so that a large row is not copied once more.
Update append_row(platform::FileSystem& fs, std::string row);

} // namespace formrow::table
