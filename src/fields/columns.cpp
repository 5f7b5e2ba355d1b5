#include "fields/columns.hpp"

#include "fields/phrase_search.hpp"
#include "fields/text.hpp"

namespace formrow::fields {
namespace {

constexpr char flattened_byte = '|';
constexpr int highest_flattened_code = 20;
constexpr char carriage_return = '\r';
constexpr int report_number_width = 5; // the free-text report's positions, right-aligned

// The offset of the first CR at offsets 0 to window from the value start, or -1.
int first_cr_offset(std::string_view mail, int value_start, int window) {
    std::string_view rest = text::bytes_from(mail, value_start, text::byte_count(mail));
    if (window != to_end_of_text) {
        rest = text::bytes_from(rest, 1, window + 1);
    }
    const std::size_t found = rest.find(carriage_return);
    return found == std::string_view::npos ? -1 : static_cast<int>(found);
}

std::string produce_value(const LabelledField& field, const ScannedMail& scanned) {
    const std::string_view mail = scanned.text();
    const int position = scanned.first_position(field.label_index);
    if (position == 0 || position > text::byte_count(mail) - field.search_end_slack) {
        return std::string(field.prefix);
    }
    const int value_start = position + field.value_distance;
    const int length = first_cr_offset(mail, value_start, field.window);
    const std::string_view value =
        length < 0 ? std::string_view{} : text::bytes_from(mail, value_start, length);
    return text::joined(field.prefix, value);
}

std::string produce_value(const MarkerField& field, const ScannedMail& mail) {
    const bool vetoed = !field.unless.empty() && mail.first_position(field.unless_index) != 0;
    const bool present = !vetoed && mail.first_position(field.phrase_index) != 0;
    return std::string(1, present ? field.present : absent_marker);
}

std::string produce_value(const FreeTextField& field, const ScannedMail& scanned) {
    const std::string_view mail = scanned.text();
    const int start =
        scanned.first_position(field.start_index) + text::byte_count(field.start_marker);
    const int end = scanned.first_position(field.end_index);
    if (end - start < 1) {
        // Where the markers were found, instead of a free text: 24 bytes in all.
        return "nEnde " + text::right_aligned(end, report_number_width) + " nStart" +
               text::right_aligned(start, report_number_width) + " ";
    }
    std::string flattened(text::bytes_from(mail, start, end - start));
    // Each byte's code read unsigned and replaced in place: a branch-free pass that the
    // compiler turns into vector code, for up to 50000 bytes.
    // (The size is read once: a store through a char pointer might otherwise change it, as
    // far as the compiler knows, and it would not vectorise the loop.)
    char* bytes = flattened.data();
    const std::size_t size = flattened.size();
    for (std::size_t i = 0; i < size; ++i) {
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

std::string produce(const Column& column, const ScannedMail& mail) {
    return std::visit([&](const auto& field) { return produce_value(field, mail); },
                      column.producer);
}

bool carries_mail_text(const Column& column) {
    return !std::holds_alternative<MarkerField>(column.producer);
}

} // namespace formrow::fields
