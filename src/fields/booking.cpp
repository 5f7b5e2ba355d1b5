/*
 * Reduces a mail to a Booking, the form in which two registrations can be compared. booking_of
 * scans the mail once, then walks the columns in table order and takes each value from produce, so
 * it judges what the row itself would hold. holds_answers_beyond compares two results column by
 * column, and label_names and label_texts turn the bits of labels_found back into words. These
 * rest on one numbering: column_answers has an entry for each column, while label bits count
 * labelled columns alone.
 */
#include "fields/booking.hpp"

#include "fields/columns.hpp"

#include <variant>

namespace formrow::fields {
namespace {

// \xA0 is the no-break space of Windows-1252; the text is handled byte by byte.
constexpr std::string_view blanks = " \t\xA0";

// The value with no blanks around it and each run of blanks inside as one space; the bytes
// given as more blanks (the free text's flattened line ends) count as blanks too.
std::string without_extra_blanks(std::string_view value, std::string_view more = {}) {
    const auto is_blank = [&](char c) {
        return blanks.find(c) != std::string_view::npos || more.find(c) != std::string_view::npos;
    };
    std::string out;
    bool gap = false;
    for (const char c : value) {
        if (is_blank(c)) {
            // A gap is only noted here and written before the next other byte, so blanks at either
            // end vanish: " a \t b " gives "a b".
            gap = !out.empty();
            continue;
        }
        if (gap) {
            out += ' ';
            gap = false;
        }
        out += c;
    }
    return out;
}

std::string in_lower_case(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        const auto byte = static_cast<unsigned char>(c);
        // In this range a capital lies 0x20 below its small letter, as 0xC4 does below 0xE4; 0xD7
        // is the multiplication sign and must stay.
        if ((c >= 'A' && c <= 'Z') || (byte >= 0xC0 && byte <= 0xDE && byte != 0xD7)) {
            c = static_cast<char>(byte + 0x20); // ASCII and Windows-1252's letters
        }
    }
    return out;
}

// Whether formrow finds the field's label in the mail (where it may start).
bool label_found(const LabelledField& field, const ScannedMail& mail) {
    // The same test that produce makes for a labelled column. It is needed because produce yields
    // the bare prefix both for a missing label and for an empty answer. With a slack of 7, a label
    // in a 100-byte mail may start at 93 at the latest.
    const int position = mail.first_position(field.label_index);
    return position != 0 &&
           position <= static_cast<int>(mail.text().size()) - field.search_end_slack;
}

} // namespace

Booking booking_of(std::string_view mail_text) {
    const ScannedMail mail(mail_text);
    Booking booking;
    // Moves on only at labelled columns, found or not, so PLZ, the fifth of them, has bit 16
    // wherever the markers stand. each_label must step the same way.
    std::uint32_t label_bit = 1;
    for (const Column& column : columns) {
        const std::string value = produce(column, mail);
        if (std::holds_alternative<FreeTextField>(column.producer)) {
            const auto& field = std::get<FreeTextField>(column.producer);
            // Worked out as produce does it: a 7-byte marker at 50 puts the start at 57, and an
            // end marker at 60 leaves three bytes of text.
            const int start = mail.first_position(field.start_index) +
                              static_cast<int>(field.start_marker.size());
            const int end = mail.first_position(field.end_index);
            // Where the markers are missing the row says where they were found, and without its
            // start marker it holds what stands before the end marker: no free text either way.
            if (mail.first_position(field.start_index) != 0 && end - start >= 1) {
                // produce has turned line ends into "|", so "a||b" in the row compares as "a b".
                booking.free_text = without_extra_blanks(value, "|");
                booking.free_text_in_row = value;
            }
            booking.answered += booking.free_text.empty() ? 0 : 1;
            // Pushed even when empty, so that an index means the same column in every Booking.
            booking.column_answers.push_back(booking.free_text);
            // Skips the append at the loop's end, which keeps the free text out of answers.
            continue;
        }
        std::string normal;
        if (std::holds_alternative<LabelledField>(column.producer)) {
            const auto& field = std::get<LabelledField>(column.producer);
            if (label_found(field, mail)) {
                booking.labels_found |= label_bit;
            }
            label_bit <<= 1;
            // produce puts the prefix before the value even when the label is missing, so the cut
            // stays in range: "| 12345" gives "12345".
            const std::string_view answer = std::string_view(value).substr(field.prefix.size());
            booking.label_values.emplace_back(answer);
            booking.answered += without_extra_blanks(answer).empty() ? 0 : 1;
            booking.column_answers.push_back(without_extra_blanks(answer));
            normal = without_extra_blanks(value);
            if (column.name == "Mail") {
                normal = in_lower_case(normal);
            }
            if (column.name == "Name") {
                booking.name = value;
            }
        } else {
            // A marker column's value is exactly one character, so value[0] exists.
            booking.answered += value[0] == absent_marker ? 0 : 1;
            booking.column_answers.push_back(value[0] == absent_marker ? std::string() : value);
            normal = value;
        }
        booking.answers.append(column.name).append(" ").append(normal).append("\n");
    }
    return booking;
}

// One-sided: an empty answer in other never counts, whatever booking holds there. "4" against an
// empty answer gives true, the reverse false; a column that booking has no entry for counts as
// lacking.
bool holds_answers_beyond(const Booking& other, const Booking& booking) {
    for (std::size_t i = 0; i < other.column_answers.size(); ++i) {
        if (!other.column_answers[i].empty() &&
            (i >= booking.column_answers.size() ||
             other.column_answers[i] != booking.column_answers[i])) {
            return true;
        }
    }
    return false;
}

namespace {

// Walks the labelled columns with the bit numbering of booking_of: 17 is 1 + 16, so it picks Mail
// and PLZ. Bits past the last labelled column are ignored, and no bits give an empty string.
template <typename Each> std::string each_label(std::uint32_t labels, Each each) {
    std::string said;
    std::uint32_t bit = 1;
    for (const Column& column : columns) {
        if (!std::holds_alternative<LabelledField>(column.producer)) {
            continue;
        }
        if ((labels & bit) != 0) {
            said.append(said.empty() ? "" : ", ")
                .append(each(column, std::get<LabelledField>(column.producer)));
        }
        bit <<= 1;
    }
    return said;
}

} // namespace

std::string label_names(std::uint32_t labels) {
    return each_label(labels, [](const Column& column, const LabelledField&) {
        return std::string(column.name);
    });
}

std::string label_texts(std::uint32_t labels) {
    return each_label(labels, [](const Column&, const LabelledField& field) {
        // The quotes make a label's trailing blank visible.
        std::string quoted(1, '"');
        return quoted.append(field.label).append(1, '"');
    });
}

} // namespace formrow::fields
