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

// Where a label or phrase stands in the list of all that the columns look for
// (column_phrases below). The column table numbers them itself when it is made.
using PhraseIndex = std::size_t;

// An answer standing behind a label on its own line, ended by CR.
struct LabelledField {
    std::string_view label;
    int search_end_slack; // the label may start no later than this many bytes before the end
    int value_distance;   // the value starts this many bytes after the label's position
    int window;           // the last offset from the value start at which its CR is sought
    std::string_view prefix;
    PhraseIndex label_index = 0;
};

// One letter telling whether a phrase occurs anywhere in the mail text.
struct MarkerField {
    std::string_view phrase;
    char present;
    std::string_view unless = {}; // a phrase that, when it occurs, makes the marker absent
    PhraseIndex phrase_index = 0;
    PhraseIndex unless_index = 0;
};
inline constexpr char absent_marker = '-';

// The stretch between two markers, flattened to one line.
struct FreeTextField {
    std::string_view start_marker;
    std::string_view end_marker;
    PhraseIndex start_index = 0;
    PhraseIndex end_index = 0;
};

struct Column {
    std::string_view name;
    std::variant<LabelledField, MarkerField, FreeTextField> producer;
};

inline constexpr std::size_t column_count = 36;

namespace column_kinds {

inline constexpr char day_marker = 'J';
inline constexpr char presence_marker = 'X';

constexpr LabelledField labelled(std::string_view label, int search_end_slack, int window,
                                 std::string_view prefix = {}) {
    return {label, search_end_slack, static_cast<int>(label.size()), window, prefix};
}

constexpr MarkerField day(std::string_view phrase) {
    return {phrase, day_marker};
}

} // namespace column_kinds

// Calls visit(phrase, index) for every label and phrase of the columns, in column order;
// index refers to the field's own PhraseIndex (writable when the columns are).
template <typename Columns, typename Visit>
constexpr void for_each_phrase(Columns& all, Visit visit) {
    // holds_alternative and get rather than get_if: taking the variant's address in a
    // constant expression fails under the sanitizers' instrumentation.
    for (auto& column : all) {
        if (std::holds_alternative<LabelledField>(column.producer)) {
            auto& field = std::get<LabelledField>(column.producer);
            visit(field.label, field.label_index);
        } else if (std::holds_alternative<MarkerField>(column.producer)) {
            auto& marker = std::get<MarkerField>(column.producer);
            visit(marker.phrase, marker.phrase_index);
            if (!marker.unless.empty()) {
                visit(marker.unless, marker.unless_index);
            }
        } else {
            auto& free_text = std::get<FreeTextField>(column.producer);
            visit(free_text.start_marker, free_text.start_index);
            visit(free_text.end_marker, free_text.end_index);
        }
    }
}

// The columns with every label and phrase numbered in the order for_each_phrase visits them.
template <std::size_t N>
constexpr std::array<Column, N> with_phrase_indexes(std::array<Column, N> all) {
    PhraseIndex next = 0;
    for_each_phrase(all, [&](std::string_view, PhraseIndex& index) { index = next++; });
    return all;
}

// Labels and phrases are the form mail's own, Dutch, German and English, byte for byte.
// The search ends and Alter's distance of 30 are how the form lays out its mail.
inline constexpr std::array<Column, column_count> columns = [] {
    using namespace column_kinds;
    return with_phrase_indexes(std::array<Column, column_count>{{
        {"Mail", labelled("E-Mail : ", 0, to_end_of_text)},
        {"Name", labelled("Name : ", 7, 100)},
        {"Alter", LabelledField{"Leeftijd", 0, 30, 100, {}}},
        {"Anzahl", labelled("Aantal Pers. : ", 29, 10)},
        {"FG", MarkerField{"Suche/biete", presence_marker}},
        {"SuMf", MarkerField{"Suche Mit", presence_marker}},
        {"BiMf", MarkerField{"biete MfG", presence_marker}},
        {"Abhol", MarkerField{"Abholung", presence_marker}},
        {"Nacht", MarkerField{"nachtung", presence_marker}},
        {"PLZ", labelled("Postcode : ", 11, 100, "| ")},
        {"Ort", labelled("Place | Plaats : ", 17, 100)},
        {"Tel", labelled("Phone | Telefoon : ", 19, 100, "T ")},
        {"Eink", MarkerField{"Interessiert |", day_marker, "Nicht interessiert |"}},
        {"Erfa", MarkerField{"Habe Erfahrung", day_marker}},
        {"Text", FreeTextField{"Text : ", "Datenschutz |"}},
        {"1mo", day("1.Mo")},
        {"1di", day("1.Di")},
        {"1mi", day("1.Mi")},
        {"1do", day("1.Do")},
        {"1fr", day("1.Fr")},
        {"1sa", day("1.Sa")},
        {"1so", day("1.So")},
        {"2mo", day("2.Mo")},
        {"2di", day("2.Di")},
        {"2mi", day("2.Mi")},
        {"2do", day("2.Do")},
        {"2fr", day("2.Fr")},
        {"2sa", day("2.Sa")},
        {"2so", day("2.So")},
        {"3mo", day("3.Mo")},
        {"3di", day("3.Di")},
        {"3mi", day("3.Mi")},
        {"3do", day("3.Do")},
        {"3fr", day("3.Fr")},
        {"3sa", day("3.Sa")},
        {"3so", day("3.So")},
    }});
}();

inline constexpr std::size_t phrase_count = [] {
    std::size_t count = 0;
    for_each_phrase(columns, [&](std::string_view, PhraseIndex) { ++count; });
    return count;
}();

// Every label and phrase that the columns look for, each at its PhraseIndex.
constexpr std::array<std::string_view, phrase_count> column_phrases() {
    std::array<std::string_view, phrase_count> phrases{};
    for_each_phrase(columns,
                    [&](std::string_view phrase, PhraseIndex index) { phrases[index] = phrase; });
    return phrases;
}

// A mail text with the first position of every label and phrase of the columns, all found
// in one pass when it is made.
class ScannedMail {
public:
    explicit ScannedMail(std::string_view text);

    std::string_view text() const { return text_; }

    // The 1-based position of the phrase's first occurrence in the mail, 0 when it is absent:
    // what text::find_first(text(), column_phrases()[phrase]) yields.
    int first_position(PhraseIndex phrase) const { return positions_[phrase]; }

private:
    std::string_view text_;
    std::array<int, phrase_count> positions_{};
};

// The value a column's producer yields for a mail.
std::string produce(const Column& column, const ScannedMail& mail);

// True for the columns whose value is taken from the mail's own bytes (not a marker).
bool carries_mail_text(const Column& column);

} // namespace formrow::fields
