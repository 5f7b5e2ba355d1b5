#include "fields/registration.hpp"

#include "fields/columns.hpp"
#include "fields/mail_text.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <variant>

namespace formrow::fields {
namespace {

constexpr std::string_view blanks = " \t";

// The labels of the labelled columns, from the column table itself.
constexpr auto labels = [] {
    std::array<std::string_view, column_count> found{};
    std::size_t count = 0;
    for (const Column& column : columns) {
        if (std::holds_alternative<LabelledField>(column.producer)) {
            found[count++] = std::get<LabelledField>(column.producer).label;
        }
    }
    return std::pair{found, count};
}();

bool starts_with_label(std::string_view line) {
    const auto& [all, count] = labels;
    return std::any_of(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(count),
                       [&](std::string_view label) { return line.starts_with(label); });
}

} // namespace

bool holds_form_label(std::string_view mail_text) {
    const std::string_view text = mail_text_of(mail_text);
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t lf = text.find('\n', at);
        const std::size_t end = lf == std::string_view::npos ? text.size() : lf;
        std::string_view line = text.substr(at, end - at);
        line.remove_prefix(std::min(line.find_first_not_of(blanks), line.size()));
        if (starts_with_label(line)) { // a quoted line starts with its quote marks
            return true;
        }
        at = end + 1;
    }
    return false;
}

} // namespace formrow::fields
