// The 36 columns of a table row: each column's name and the constants of its producer.
// One small piece of code per kind of producer walks these constants (columns.cpp).
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <variant>

namespace formrow::fields {

// A window that runs to the end of the mail text.
inline constexpr int to_end_of_text = -1;

// An answer standing behind a label on its own line, ended by CR.
struct LabelledField {
    std::string_view label;
    int search_end_slack; // the label may start at positions up to LEN - search_end_slack
    int value_distance;   // the value starts this many bytes after the label's position
    int window;           // the last offset from the value start at which its CR is sought
    std::string_view prefix;
};

// One letter telling whether a phrase occurs anywhere in the mail text.
struct MarkerField {
    std::string_view phrase;
    char present;
    std::string_view unless = {}; // a phrase that, when it occurs, makes the marker absent
};
inline constexpr char absent_marker = '-';

// The stretch between two markers, flattened to one line.
struct FreeTextField {
    std::string_view start_marker;
    std::string_view end_marker;
};

struct Column {
    std::string_view name;
    std::variant<LabelledField, MarkerField, FreeTextField> producer;
};

inline constexpr std::size_t column_count = 36;
extern const std::array<Column, column_count> columns;

// The label and phrase count of the columns above.
inline constexpr std::size_t phrase_count = 38;

// A mail text with the first position of every label and phrase of the columns, all found
// in one pass when it is made.
class ScannedMail {
public:
    explicit ScannedMail(std::string_view text);

    std::string_view text() const { return text_; }

    // What text::at(phrase, text()) yields.
    int at(std::string_view phrase) const;

private:
    std::string_view text_;
    std::array<int, phrase_count> positions_{};
};

// The value a column's producer yields for a mail.
std::string produce(const Column& column, const ScannedMail& mail);

// True for the columns whose value is taken from the mail's own bytes (not a marker).
bool carries_mail_text(const Column& column);

} // namespace formrow::fields
