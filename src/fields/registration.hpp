// Which texts hold a registration, and what else a mail's text says. A registration has the
// form's shape: most of the form's labels (those of the labelled columns, columns.hpp), each
// at the start of a line and written as formrow finds it ("Name : " with the blank after the
// colon; "Leeftijd" followed by "|" or ":" after blanks, not "Leeftijdsgrenzen"), in the form's
// order. One stray label (a newsletter's "Name : ", a signature's "E-Mail : ") makes none.
// Blanks before a label may be spaces, TABs or no-break spaces (0xA0, as HTML's &nbsp; gives);
// a line may end in LF, CR LF or CR alone; a line quoted with ">" is another mail's text.
//
// A reply is known by its text: a form under an attribution line ("Am ... schrieb ...:"), under
// a reply's header block, or after words of the writer's own is quoted, not sent. Pure: text in,
// facts out. The text is the Windows-1252 text a mail program saves (mail_decoding.hpp).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace formrow::fields {

// How many of the form's seven labels make a registration. The form sends all seven, an
// empty answer too; four leaves room for a form that drops some, and no stray label or two
// (a signature's "Name : " and "E-Mail : ") reaches it.
inline constexpr int labels_of_a_registration = 4;

// The form as a text shows it: the longest run of label lines in the form's order.
struct FormFound {
    int labels = 0;                             // how many of the form's labels
    std::size_t start = std::string_view::npos; // where the first of those lines starts
    std::size_t end = std::string_view::npos;   // where the line after the last of them starts
    // Where the form as a whole ends: after the line of the free text's end marker
    // ("Datenschutz |") that follows its labels, or else after the lines that follow them and
    // hold the form's phrases (markers, dates, "Text : "). What stands between is the
    // registrant's answers, labels and all.
    std::size_t whole_end = std::string_view::npos;
    // The form's answers: those lines, each without the blanks around it, one after another
    // with a LF after each. The same in a registration and in any mail that repeats it.
    std::string answers;
};

// The form in the text (as a run reads it: mail_text.hpp).
FormFound form_in(std::string_view text);

// Every form in the text, one after another, each with at least labels_of_a_registration
// labels (a form mailer's summary shows several); the whole text, not only what a run reads.
// Labels inside a form's free text are an answer of that form, never a form of their own.
std::vector<FormFound> forms_in(std::string_view text);

// Whether the text holds a registration: the form's shape, with at least
// labels_of_a_registration of its labels.
bool holds_registration(std::string_view text);

// Whether the text has the form's shape only when its labels are read loosely (other blanks
// than one space around the colon, "Name :<TAB>Hanna"): a form whose answers formrow cannot
// read behind their labels.
bool holds_unreadable_form(std::string_view text);

// How a mail's text shows the form that starts at form_start in it.
enum class FormShown {
    sent,      // the mail is the form's (after at most the form's own lead line)
    forwarded, // shown inline in a forward, under a forwarding line or header block
    quoted,    // quoted in a reply: under an attribution line, a reply's header block, or
               // after words of the writer's own in a mail that answers another
};
// A form that stands in the clear (no ">", no attribution line, no reply's header block) is
// the mail's own whatever its header lines say. reply_headed: the mail answers another
// (In-Reply-To, References, a reply's subject, or an automatic mail), which makes a header
// block that forwards and replies share a reply's; forward_subject: its subject is a forward's.
FormShown how_form_is_shown(std::string_view text, std::size_t form_start, bool reply_headed,
                            bool forward_subject);

// The lines around a form that say something, to be told from the form mailer's own: those
// before it (of the writer's, for a forward: not the forwarded mail's header block), and those
// after the whole form up to the signature (a note below a forward, a P.S., a footer).
std::vector<std::string_view> lines_before_form(std::string_view text, std::size_t form_start,
                                                FormShown shown);
std::vector<std::string_view> lines_after_form(std::string_view text, std::size_t whole_end);

// Where a forwarded or quoted mail starts in the text: the first line that mail programs put
// before one ("---------- Forwarded message ---------", "-----Ursprüngliche Nachricht-----",
// "Begin forwarded message:", "Am ... schrieb ...:", ...) or the first line of a header block
// such as Outlook writes ("Von: ..." followed by "Gesendet: ..."); npos when there is none.
std::size_t forwarded_start(std::string_view text);

// Whether the text says something of its own: a line with words that is neither a
// forwarding line, nor a line of a forwarded mail's header block, nor in the signature (from a
// "-- " line on, or a "Sent from my ..." line).
bool says_something(std::string_view text);

// Whether a line is how form mailers introduce the form ("Neue Anmeldung ueber das
// Formular:"), not a person's words: no more than a short line, with no word by which people
// address one another or speak of themselves ("bitte", "danke", "ich", "mein", "hallo",
// "please", "my", "graag", ...), and no question or exclamation.
bool is_form_lead_line(std::string_view line);

// Whether a subject is a reply's ("Re:", "AW:", "Antw:", ...) or a forward's ("Fwd:", "WG:",
// "Doorst:", ...), as mail programs in the office's languages write them.
bool is_reply_subject(std::string_view subject);
bool is_forward_subject(std::string_view subject);

// A delivery report in plain text: its sender (MAILER-DAEMON, postmaster), its subject
// ("Undelivered Mail Returned to Sender", "failure notice", "Unzustellbar", ...), or the line
// before the copy of the mail it returns ("--- Below this line is a copy of the message.").
bool is_report_sender(std::string_view from);
bool is_report_subject(std::string_view subject);
bool holds_returned_copy(std::string_view text);

// The text of an HTML form's table as formrow reads it: a row whose first cell is one of the
// form's labels ("Name :", "Leeftijd | Alter (Jahre) :") has its answer behind it as the form
// writes it in plain text ("Name : Hanna"; Leeftijd's answer 30 bytes after its label), where a
// mail program puts a TAB between the cells. Every other line is left as it stands.
std::string with_answers_beside_labels(std::string_view text);

} // namespace formrow::fields
