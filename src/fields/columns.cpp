#include "columns.hpp"

#include "phrase_search.hpp"
#include "text.hpp"

namespace formrow::fields {
namespace {

constexpr char flattened_byte = '|';
constexpr int highest_flattened_code = 20;
constexpr int cr = 13;
constexpr int report_number_width = 5; // the free-text report's positions, right-aligned

// The offset of the first CR at offsets 0 to window from the value start, or -1.
int first_cr_offset(std::string_view mail, int value_start, int window) {
    std::string_view rest = text::substr(mail, value_start, text::len(mail));
    if (window != to_end_of_text) {
        rest = text::substr(rest, 1, window + 1);
    }
    const std::size_t found = rest.find(static_cast<char>(cr));
    return found == std::string_view::npos ? -1 : static_cast<int>(found);
}

std::string produce_value(const LabelledField& field, const ScannedMail& scanned) {
    const std::string_view mail = scanned.text();
    const int position = scanned.at(field.label);
    if (position == 0 || position > text::len(mail) - field.search_end_slack) {
        return std::string(field.prefix);
    }
    const int value_start = position + field.value_distance;
    const int length = first_cr_offset(mail, value_start, field.window);
    const std::string_view value =
        length < 0 ? std::string_view{} : text::substr(mail, value_start, length);
    return text::concat(field.prefix, value);
}

std::string produce_value(const MarkerField& field, const ScannedMail& mail) {
    const bool vetoed = !field.unless.empty() && mail.at(field.unless) != 0;
    const bool present = !vetoed && mail.at(field.phrase) != 0;
    return std::string(1, present ? field.present : absent_marker);
}

std::string produce_value(const FreeTextField& field, const ScannedMail& scanned) {
    const std::string_view mail = scanned.text();
    const int start = scanned.at(field.start_marker) + text::len(field.start_marker);
    const int end = scanned.at(field.end_marker);
    if (end - start < 1) {
        // Where the markers were found, instead of a free text: 24 bytes in all.
        return "nEnde " + text::str(end, report_number_width) + " nStart" +
               text::str(start, report_number_width) + " ";
    }
    std::string flattened(text::substr(mail, start, end - start));
    // Each byte's code as text::asc reads it, replaced in place: a branch-free pass that the
    // compiler turns into vector code, for up to 50000 bytes.
    char* bytes = flattened.data();
    for (std::size_t i = 0; i < flattened.size(); ++i) {
        const auto code = static_cast<unsigned char>(bytes[i]);
        bytes[i] = code <= highest_flattened_code ? flattened_byte : bytes[i];
    }
    return flattened;
}

constexpr auto phrases = column_phrases();
constexpr auto search = make_phrase_search<phrases>();

} // namespace

ScannedMail::ScannedMail(std::string_view text) : text_(text) {
    search.first_positions(text_, positions_);
}

int ScannedMail::at(std::string_view phrase) const {
    for (std::size_t i = 0; i < phrases.size(); ++i) {
        if (phrases[i] == phrase) {
            return positions_[i];
        }
    }
    return text::at(phrase, text_);
}

std::string produce(const Column& column, const ScannedMail& mail) {
    return std::visit([&](const auto& field) { return produce_value(field, mail); },
                      column.producer);
}

bool carries_mail_text(const Column& column) {
    return !std::holds_alternative<MarkerField>(column.producer);
}

} // namespace formrow::fields
