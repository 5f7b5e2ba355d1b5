#include "fields/row.hpp"

#include "fields/columns.hpp"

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
void append_guarded_field(std::string& out, std::string_view value) {
    const bool formula = reads_as_formula(value);
    const bool quoted = std::any_of(needs_quotes.begin(), needs_quotes.end(),
                                    [&](char byte) { return contains_byte(value, byte); });
    if (!quoted) {
        out.append(formula ? 1 : 0, formula_guard).append(value);
        return;
    }
    if (!contains_byte(value, quote)) {
        out.append(1, quote).append(formula ? 1 : 0, formula_guard).append(value).append(1, quote);
        return;
    }
    // Grown with quotes: the enclosing pair and the second quote of each doubled one are in
    // place already, so the loop only skips over them.
    // (Written through a pointer of its own: a store through out[] might change out itself,
    // as far as the compiler knows, and it would load out's buffer again for every byte.)
    const auto quotes = static_cast<std::size_t>(std::count(value.begin(), value.end(), quote));
    const std::size_t start = out.size();
    out.resize(start + value.size() + quotes + (formula ? 1 : 0) + 2, quote);
    char* next = out.data() + start + 1;
    if (formula) {
        *next++ = formula_guard;
    }
    for (const char byte : value) {
        *next++ = byte;
        next += byte == quote ? 1 : 0;
    }
}

std::string data_row(std::string_view mail) {
    const ScannedMail scanned(mail);
    std::string row;
    // Room for the longest row a mail of this size can give (the free text with every byte a
    // doubled quote) and for the header in front of it: memory that is reserved but never
    // written costs nothing, a row that outgrows its buffer is copied.
    row.reserve(2 * mail.size() + 1024);
    for (const Column& column : columns) {
        const std::string value = produce(column, scanned);
        if (carries_mail_text(column)) {
            append_guarded_field(row, value);
        } else {
            row += value;
        }
        row += separator;
    }
    return row.append(line_end);
}

} // namespace formrow::fields
