// What a registration books, read as formrow writes its row: every column but the free text
// (the answers behind the labels, the markers, the dates), and apart from them the free text.
// Two mails are the same booking when formrow would write the same row for them, but for
// blanks and the case of the e-mail address; the order of the form's lines does not count, as
// formrow finds each label wherever it stands. Pure: the mail text in, the booking out.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace formrow::fields {

struct Booking {
    // The row's columns but the free text, each without blanks around it (runs of blanks
    // inside as one space), the e-mail address in lower case, one column a line.
    std::string answers;
    // The free text likewise, its flattened line ends as blanks; empty where the form has none.
    std::string free_text;
    // The free text as the row holds it, to quote; and the Name, as the row holds it.
    std::string free_text_in_row;
    std::string name;
    // Which of the labelled columns formrow finds a label for: bit i for the i-th of them, in
    // column order. A form whose label changed lacks its bit.
    std::uint32_t labels_found = 0;
    // How many columns hold an answer (a labelled value, a marker present, a free text), and
    // each column's answer as compared (empty where it holds none: a marker absent).
    int answered = 0;
    std::vector<std::string> column_answers;
    // The answers behind the labels, as the row holds them, for telling a form mailer's
    // lines from what a registrant wrote ("New submission from Hanna Beispiel").
    std::vector<std::string> label_values;
};

// The booking of a mail text (what a run reads of mail.txt: mail_text.hpp).
Booking booking_of(std::string_view mail_text);

// Whether the other booking holds an answer that this one lacks or has otherwise.
bool holds_answers_beyond(const Booking& other, const Booking& booking);

// The labelled columns' names, in column order, as a bit mask names them ("Mail, PLZ").
std::string label_names(std::uint32_t labels);
// Their labels as the form writes them ("E-Mail : ", "Postcode : ").
std::string label_texts(std::uint32_t labels);

} // namespace formrow::fields
