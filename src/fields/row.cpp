#include "fields/row.hpp"

#include "fields/columns.hpp"
#include "fields/text.hpp"

#include <algorithm>
#include <cstring>

namespace formrow::fields {
namespace {

constexpr std::string_view formula_starts = "=+-@\t\n\r";
constexpr char space = ' '; // skipped before a formula start: spreadsheets trim it on import
constexpr std::string_view needs_quotes = ";\"\r\n";
constexpr char quote = '"';
constexpr char formula_guard = '\'';

bool contains_byte(std::string_view value, char byte) {
    return std::memchr(value.data(), byte, value.size()) != nullptr;
}

// True when the value's first byte that is not a space would start a formula.
bool reads_as_formula(std::string_view value) {
    const std::size_t first = value.find_first_not_of(space);
    return first != std::string_view::npos && contains_byte(formula_starts, value[first]);
}

} // namespace

std::string header_row() {
    std::string header;
    for (const Column& column : columns) {
        if (!header.empty()) {
            header += separator;
        }
        header += column.name;
    }
    return header.append(line_end);
}

// Three ways, cheapest first: no quoting at all; quoting of a value without quotes of its
// own; and the general case, where every quote of the value is doubled.
std::string guarded_field(std::string_view value) {
    const bool formula = reads_as_formula(value);
    const bool quoted = std::any_of(needs_quotes.begin(), needs_quotes.end(),
                                    [&](char byte) { return contains_byte(value, byte); });
    const std::string_view guard = formula ? std::string_view(&formula_guard, 1) : "";
    if (!quoted) {
        return text::joined(guard, value);
    }
    if (!contains_byte(value, quote)) {
        std::string enclosed;
        enclosed.reserve(value.size() + guard.size() + 2);
        return enclosed.append(1, quote).append(guard).append(value).append(1, quote);
    }
    // Filled with quotes up front: the enclosing pair and the second quote of each doubled
    // one are in place already, so the loop only skips over them.
    const auto quotes = static_cast<std::size_t>(std::count(value.begin(), value.end(), quote));
    std::string guarded(value.size() + quotes + guard.size() + 2, quote);
    std::size_t next = 1;
    if (formula) {
        guarded[next++] = formula_guard;
    }
    for (const char byte : value) {
        guarded[next++] = byte;
        next += byte == quote ? 1 : 0;
    }
    return guarded;
}

std::string data_row(std::string_view mail) {
    const ScannedMail scanned(mail);
    std::string row;
    for (const Column& column : columns) {
        const std::string value = produce(column, scanned);
        row += carries_mail_text(column) ? guarded_field(value) : value;
        row += separator;
    }
    return row.append(line_end);
}

} // namespace formrow::fields
