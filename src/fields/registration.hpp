// Which mails are registrations: those whose own text holds an answer of the form, a label of
// a labelled column at the start of a line. Spam, replies, out-of-office answers and delivery
// reports reach the form's address too; a reply may quote a whole registration, but a quoted
// line ("> Name : …") is another mail's text.
#pragma once

#include <string_view>

namespace formrow::fields {

// True when a line of the mail text (the part that a run reads, mail_text.hpp) starts with the
// label of one of the labelled columns (columns.hpp), after blanks (spaces, TABs) or not. A
// line quoted in a reply starts with ">" (after blanks or not), so it holds no label.
bool holds_form_label(std::string_view mail_text);

} // namespace formrow::fields
