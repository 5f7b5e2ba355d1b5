// Reads a data row back the way a CSV reader does (RFC 4180, ";" as separator) and checks
// what every row must hold; a value starts like a formula also behind spaces. Header-only, shared
// by the tests and the fuzz target.
#pragma once

#include "fields/columns.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace formrow::testing {

// The values of a row of fields each ended by ";", the row ended by CR LF; nullopt when the
// row does not read back that way (a bare CR, LF or quote outside quotes, no final CR LF).
inline std::optional<std::vector<std::string>> split_row(std::string_view row) {
    std::vector<std::string> values;
    std::size_t at = 0;
    while (row.substr(at) != "\r\n") {
        std::string value;
        if (at < row.size() && row[at] == '"') {
            for (++at;; ++at) {
                if (at >= row.size()) {
                    return std::nullopt; // unclosed quote
                }
                if (row[at] == '"') {
                    if (at + 1 < row.size() && row[at + 1] == '"') {
                        value += '"';
                        ++at;
                        continue;
                    }
                    ++at;
                    break;
                }
                value += row[at];
            }
        } else {
            while (at < row.size() && row[at] != ';') {
                if (row[at] == '\r' || row[at] == '\n' || row[at] == '"') {
                    return std::nullopt;
                }
                value += row[at++];
            }
        }
        if (at >= row.size() || row[at] != ';') {
            return std::nullopt; // every value is followed by its separator
        }
        ++at;
        values.push_back(std::move(value));
    }
    return values;
}

// An empty text when the row is sound, else what is wrong with it.
inline std::string row_fault(std::string_view row) {
    const auto values = split_row(row);
    if (!values) {
        return "the row does not read back as CSV ended by ';' CR LF";
    }
    if (values->size() != fields::column_count) {
        return "the row has " + std::to_string(values->size()) + " values";
    }
    constexpr std::string_view formula_starts = "=+-@\t\r\n";
    for (std::size_t i = 0; i < fields::column_count; ++i) {
        const fields::Column& column = fields::columns[i];
        const std::string& value = (*values)[i];
        if (!fields::carries_mail_text(column)) {
            if (value != "X" && value != "J" && value != "-") {
                return std::string(column.name) + " is not a marker: " + value;
            }
        } else if (const std::size_t first = value.find_first_not_of(' ');
                   first != std::string::npos &&
                   formula_starts.find(value[first]) != std::string_view::npos) {
            return std::string(column.name) + " starts like a formula";
        }
    }
    return {};
}

} // namespace formrow::testing
