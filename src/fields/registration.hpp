// Which texts hold a registration, and what else a mail's text says. A registration has the
// form's shape: most of the form's labels (those of the labelled columns, columns.hpp), each
// at the start of a line and whole with its separator as the form writes it ("Leeftijd"
// followed by "|" or ":" after blanks, not "Leeftijdsgrenzen"), in the form's order. One stray
// label (a newsletter's "Name : ", a signature's "E-Mail : ") makes none. Blanks before a label
// may be spaces, TABs or no-break spaces (0xA0, as HTML's &nbsp; gives); a line may end in
// LF, CR LF or CR alone; a line quoted with ">" is another mail's text. Pure: text in, facts
// out. The text is the Windows-1252 text a mail program saves (mail_decoding.hpp).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace formrow::fields {

// How many of the form's seven labels make a registration. The form sends all seven, an
// empty answer too; four leaves room for a form that drops some, and no stray label or two
// (a signature's "Name : " and "E-Mail : ") reaches it.
inline constexpr int labels_of_a_registration = 4;

// The form as a text shows it: the longest run of label lines in the form's order.
struct FormFound {
    int labels = 0;                             // how many of the form's labels
    std::size_t start = std::string_view::npos; // where the first of those lines starts
    // The form's answers: those lines, each without the blanks around it, one after another
    // with a LF after each. The same in a registration and in a forward that shows it inline.
    std::string answers;
};

// The form in the text (as a run reads it: mail_text.hpp).
FormFound form_in(std::string_view text);

// Whether the text holds a registration: the form's shape, with at least
// labels_of_a_registration of its labels.
bool holds_registration(std::string_view text);

// Where a forwarded or quoted mail starts in the text: the first line that mail programs put
// before one ("---------- Forwarded message ---------", "-----Ursprüngliche Nachricht-----",
// "Begin forwarded message:", ...) or the first line of a header block such as Outlook writes
// ("Von: ..." followed by "Gesendet: ..."); npos when there is none.
std::size_t forwarded_start(std::string_view text);

// Whether the text says something of its own: a line with words that is neither a
// forwarding line, nor a line of a forwarded mail's header block, nor in the signature (from a
// "-- " line on, or a "Sent from my ..." line).
bool says_something(std::string_view text);

// Whether a subject is a reply's ("Re:", "AW:", "Antw:", ...) or a forward's ("Fwd:", "WG:",
// "Doorst:", ...), as mail programs in the office's languages write them.
bool is_reply_subject(std::string_view subject);
bool is_forward_subject(std::string_view subject);

} // namespace formrow::fields
