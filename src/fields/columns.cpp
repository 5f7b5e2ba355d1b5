#include "columns.hpp"

#include "phrase_search.hpp"
#include "text.hpp"

#include <stdexcept>
#include <vector>

namespace formrow::fields {
namespace {

constexpr char day_marker = 'J';
constexpr char presence_marker = 'X';
constexpr char flattened_byte = '|';
constexpr int highest_flattened_code = 20;
constexpr int cr = 13;

constexpr LabelledField labelled(std::string_view label, int search_end_slack, int window,
                                 std::string_view prefix = {}) {
    return {label, search_end_slack, static_cast<int>(label.size()), window, prefix};
}

constexpr MarkerField day(std::string_view phrase) {
    return {phrase, day_marker};
}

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
        return "nEnde " + text::str(end, 5) + " nStart" + text::str(start, 5) + " ";
    }
    std::string flattened(text::substr(mail, start, end - start));
    for (char& byte : flattened) {
        if (text::asc(std::string_view(&byte, 1)) <= highest_flattened_code) {
            byte = flattened_byte;
        }
    }
    return flattened;
}

// Every label and phrase that the columns look for, in column order.
std::vector<std::string_view> column_phrases() {
    std::vector<std::string_view> phrases;
    for (const Column& column : columns) {
        if (const auto* labelled = std::get_if<LabelledField>(&column.producer)) {
            phrases.push_back(labelled->label);
        } else if (const auto* marker = std::get_if<MarkerField>(&column.producer)) {
            phrases.push_back(marker->phrase);
            if (!marker->unless.empty()) {
                phrases.push_back(marker->unless);
            }
        } else if (const auto* free_text = std::get_if<FreeTextField>(&column.producer)) {
            phrases.push_back(free_text->start_marker);
            phrases.push_back(free_text->end_marker);
        }
    }
    if (phrases.size() != phrase_count) {
        throw std::logic_error("phrase_count does not match the columns");
    }
    return phrases;
}

const PhraseSearch& column_search() {
    static const PhraseSearch search(column_phrases());
    return search;
}

} // namespace

ScannedMail::ScannedMail(std::string_view text) : text_(text) {
    column_search().first_positions(text_, positions_);
}

int ScannedMail::at(std::string_view phrase) const {
    const std::vector<std::string_view>& phrases = column_search().phrases();
    for (std::size_t i = 0; i < phrases.size(); ++i) {
        if (phrases[i] == phrase) {
            return positions_[i];
        }
    }
    return text::at(phrase, text_);
}

// Labels and phrases are the form mail's own, Dutch, German and English, byte for byte.
// The search ends and Alter's distance of 30 are how the form lays out its mail.
const std::array<Column, column_count> columns = {{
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
}};

std::string produce(const Column& column, const ScannedMail& mail) {
    return std::visit([&](const auto& field) { return produce_value(field, mail); },
                      column.producer);
}

bool carries_mail_text(const Column& column) {
    return !std::holds_alternative<MarkerField>(column.producer);
}

} // namespace formrow::fields
