#include "fields/registration.hpp"

#include "fields/columns.hpp"
#include "fields/mail_text.hpp"

#include <algorithm>
#include <array>
#include <variant>

namespace formrow::fields {
namespace {

// Blanks as a mail program saves them: space, TAB, and the no-break space of Windows-1252.
constexpr std::string_view blanks = " \t\xA0";

// A label as the form writes it: its words, one of its separators, and a blank or the line's
// end. label is formrow's own ("Name : "): the form's shape counts a label only where formrow
// finds it. Leeftijd's answer stands at a fixed distance from it, whatever follows its words.
struct FormLabel {
    std::string_view words;
    std::string_view separators;
    std::string_view label;
    int answer_distance;
};

constexpr std::size_t form_label_count = [] {
    std::size_t count = 0;
    for (const Column& column : columns) {
        count += std::holds_alternative<LabelledField>(column.producer) ? 1 : 0;
    }
    return count;
}();

// The labels of the labelled columns, in the form's order (the columns'), from the column
// table itself: "E-Mail : " is the words "E-Mail" and ":"; "Leeftijd" stands before "|" or ":".
constexpr auto form_labels = [] {
    std::array<FormLabel, form_label_count> found{};
    std::size_t count = 0;
    for (const Column& column : columns) {
        if (std::holds_alternative<LabelledField>(column.producer)) {
            const LabelledField& field = std::get<LabelledField>(column.producer);
            const std::string_view label = field.label;
            found[count++] =
                label.ends_with(" : ")
                    ? FormLabel{label.substr(0, label.size() - 3), ":", label, field.value_distance}
                    : FormLabel{label, "|:", label, field.value_distance};
        }
    }
    return found;
}();

// The free text's end marker: the form's last line.
constexpr std::string_view free_text_end_marker = [] {
    for (const Column& column : columns) {
        if (std::holds_alternative<FreeTextField>(column.producer)) {
            return std::get<FreeTextField>(column.producer).end_marker;
        }
    }
    return std::string_view();
}();

// The phrases of the form's other lines (markers, dates, the free text's start marker).
constexpr bool is_form_line_phrase(const Column& column) {
    return !std::holds_alternative<LabelledField>(column.producer);
}
constexpr std::size_t form_phrase_count = [] {
    std::size_t count = 0;
    for (const Column& column : columns) {
        count += is_form_line_phrase(column) ? 1 : 0;
    }
    return count;
}();
constexpr auto form_phrases = [] {
    std::array<std::string_view, form_phrase_count> phrases{};
    std::size_t count = 0;
    for (const Column& column : columns) {
        if (std::holds_alternative<MarkerField>(column.producer)) {
            phrases[count++] = std::get<MarkerField>(column.producer).phrase;
        } else if (std::holds_alternative<FreeTextField>(column.producer)) {
            phrases[count++] = std::get<FreeTextField>(column.producer).start_marker;
        }
    }
    return phrases;
}();

std::string_view without_blanks(std::string_view text) {
    const std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(blanks) + 1 - first);
}

std::string_view without_leading_blanks(std::string_view text) {
    text.remove_prefix(std::min(text.find_first_not_of(blanks), text.size()));
    return text;
}

// Calls each(line, offset) for the lines of the text, which end in LF, CR LF or CR alone;
// stops when each yields false.
template <typename Each> void for_each_line(std::string_view text, Each each) {
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find_first_of("\r\n", at), text.size());
        if (!each(text.substr(at, end - at), at)) {
            return;
        }
        at = end + (text.compare(end, 2, "\r\n") == 0 ? 2 : 1);
    }
}

// How strictly labels are read: as formrow finds them, or as a person reads them.
enum class Reading { as_formrow_finds, loosely };

// The form's label that the line starts with (after blanks), or -1.
int label_of(std::string_view line, Reading reading) {
    line = without_leading_blanks(line); // no-break spaces too, as HTML's &nbsp; gives them
    for (std::size_t index = 0; index < form_labels.size(); ++index) {
        const FormLabel& label = form_labels[index];
        if (!line.starts_with(label.words)) {
            continue;
        }
        std::string_view rest = line.substr(label.words.size());
        if (reading == Reading::as_formrow_finds && label.label.ends_with(' ')) {
            // "Name : " as formrow finds it; "Name :" alone is an answer left empty.
            const std::string_view separator = label.label.substr(label.words.size());
            if (rest.starts_with(separator) || rest == separator.substr(0, separator.size() - 1)) {
                return static_cast<int>(index);
            }
            continue;
        }
        rest.remove_prefix(std::min(rest.find_first_not_of(blanks), rest.size()));
        if (!rest.empty() && label.separators.find(rest.front()) != std::string_view::npos &&
            (rest.size() == 1 || blanks.find(rest[1]) != std::string_view::npos)) {
            return static_cast<int>(index);
        }
    }
    return -1;
}

// The longest chain of label lines whose labels come in the form's order.
FormFound longest_form(std::string_view text, Reading reading) {
    // best[k] is the longest chain that ends with label k, by the offsets of its lines.
    struct Chain {
        int length = 0;
        std::array<std::string_view, form_labels.size()> lines{};
        std::size_t start = 0;
        std::size_t end = 0;
    };
    std::array<Chain, form_labels.size()> best{};
    for_each_line(text, [&](std::string_view line, std::size_t offset) {
        const int index = label_of(line, reading);
        if (index < 0) {
            return true; // a quoted line starts with its ">": no label
        }
        const auto k = static_cast<std::size_t>(index);
        const auto before =
            std::max_element(best.begin(), best.begin() + index,
                             [](const Chain& a, const Chain& b) { return a.length < b.length; });
        Chain chain = before == best.begin() + index ? Chain{} : *before;
        if (chain.length == 0) {
            chain.start = offset;
        }
        chain.lines[static_cast<std::size_t>(chain.length)] = without_blanks(line);
        ++chain.length;
        const std::size_t line_end = offset + line.size();
        chain.end = line_end + (text.compare(line_end, 2, "\r\n") == 0 ? 2
                                : line_end < text.size()               ? 1
                                                                       : 0);
        if (chain.length > best[k].length) {
            best[k] = chain;
        }
        return true;
    });
    const Chain& longest =
        *std::max_element(best.begin(), best.end(),
                          [](const Chain& a, const Chain& b) { return a.length < b.length; });
    FormFound found;
    found.labels = longest.length;
    if (longest.length > 0) {
        found.start = longest.start;
        found.end = longest.end;
    }
    for (int i = 0; i < longest.length; ++i) {
        found.answers.append(longest.lines[static_cast<std::size_t>(i)]).append("\n");
    }
    return found;
}

char lower(char c) {
    const auto byte = static_cast<unsigned char>(c);
    if ((c >= 'A' && c <= 'Z') || (byte >= 0xC0 && byte <= 0xDE && byte != 0xD7)) {
        return static_cast<char>(byte + 0x20); // ASCII and Windows-1252's letters
    }
    return c;
}

bool same_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [&](char x, char y) { return lower(x) == lower(y); });
}

bool starts_with_ignoring_case(std::string_view text, std::string_view start) {
    return text.size() >= start.size() && same_ignoring_case(text.substr(0, start.size()), start);
}

bool ends_with_ignoring_case(std::string_view text, std::string_view end) {
    return text.size() >= end.size() &&
           same_ignoring_case(text.substr(text.size() - end.size()), end);
}

bool contains_ignoring_case(std::string_view text, std::string_view part) {
    for (std::size_t at = 0; at + part.size() <= text.size(); ++at) {
        if (same_ignoring_case(text.substr(at, part.size()), part)) {
            return true;
        }
    }
    return false;
}

bool starts_with_any(std::string_view text, std::initializer_list<std::string_view> starts) {
    return std::any_of(starts.begin(), starts.end(), [&](std::string_view start) {
        return starts_with_ignoring_case(text, start);
    });
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> parts) {
    return std::any_of(parts.begin(), parts.end(),
                       [&](std::string_view part) { return contains_ignoring_case(text, part); });
}

// What a line that stands before a forwarded or quoted mail says of it.
enum class Separator {
    none,
    forward,     // a forward's own line: "-------- Weitergeleitete Nachricht --------"
    either,      // a line that mail programs put before a reply's quote and a forward alike
                 // ("-----Ursprüngliche Nachricht-----", Outlook's "______" rule)
    attribution, // who wrote what is quoted below: "Am ... schrieb X:", "On ... wrote:"
};

// The words that say a forward ("Weitergeleitete", "Forwarded", "Doorgestuurd").
bool speaks_of_forwarding(std::string_view line) {
    return contains_any(line, {"forward", "weitergeleitet", "doorgestuurd", "wtr"});
}

// An attribution line, on one line or wrapped onto the next (mail programs wrap it at 72
// characters): "On Mon, 14 Dec 2026, X wrote:", "Am 14.12.2026 um 18:03 schrieb X <x@y>:",
// "Op 14 dec. 2026 om 18:03 schreef X:".
bool is_attribution(std::string_view line, std::string_view next) {
    line = without_blanks(line);
    next = without_blanks(next);
    const auto ends_so = [&](std::string_view end) {
        return ends_with_ignoring_case(line, end) || ends_with_ignoring_case(next, end);
    };
    const auto says = [&](std::string_view word) {
        return contains_ignoring_case(line, word) || contains_ignoring_case(next, word);
    };
    const bool ends = line.ends_with(':') || next.ends_with(':');
    return (starts_with_ignoring_case(line, "On ") && ends_so("wrote:")) ||
           (starts_with_ignoring_case(line, "Am ") && says(" schrieb") && ends) ||
           (starts_with_ignoring_case(line, "Op ") && says(" schreef") && ends);
}

Separator separator_of(std::string_view line, std::string_view next) {
    const std::string_view text = without_blanks(line);
    if (text.starts_with("-----") && text.ends_with("-----") &&
        text.find_first_not_of("- ") != std::string_view::npos) {
        return speaks_of_forwarding(text) ? Separator::forward : Separator::either;
    }
    if (starts_with_any(text, {"Begin forwarded message", "Anfang der weitergeleiteten",
                               "Begin doorgestuurd bericht"})) {
        return Separator::forward;
    }
    if (text.size() >= 10 && text.find_first_not_of('_') == std::string_view::npos) {
        return Separator::either; // Outlook's rule above its header block
    }
    return is_attribution(line, next) ? Separator::attribution : Separator::none;
}

bool is_forwarding_line(std::string_view line) {
    return separator_of(line, {}) != Separator::none;
}

// The first and the second line of the header block that mail programs write above a mail
// they forward or quote without marks (Outlook): "Von: X" then "Gesendet: ...".
bool starts_header_block(std::string_view line) {
    return starts_with_any(without_blanks(line), {"From:", "Von:", "Van:"});
}
bool continues_header_block(std::string_view line) {
    return starts_with_any(without_blanks(line),
                           {"Sent:", "Gesendet:", "Verzonden:", "Date:", "Datum:"});
}
bool is_header_block_line(std::string_view line) {
    return starts_header_block(line) || continues_header_block(line) ||
           starts_with_any(without_blanks(line),
                           {"To:", "An:", "Aan:", "Cc:", "Subject:", "Betreff:", "Onderwerp:"});
}

// A signature's start, and the lines that mobile mail programs add as one.
bool starts_signature(std::string_view line) {
    return line == "-- " || line == "--" || line == "__";
}
bool is_signature_line(std::string_view line) {
    return starts_with_any(without_blanks(line), {"Sent from my", "Von meinem", "Gesendet von",
                                                  "Verzonden vanaf", "Verstuurd vanaf"});
}

// The lines of the text that say something, up to the signature.
std::vector<std::string_view> saying_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    for_each_line(text, [&](std::string_view line, std::size_t) {
        if (starts_signature(line)) {
            return false;
        }
        if (!without_blanks(line).empty() && !is_forwarding_line(line) &&
            !is_header_block_line(line) && !is_signature_line(line)) {
            lines.push_back(line);
        }
        return true;
    });
    return lines;
}

// A subject's first prefix ("AW" of "AW: WG: Anmeldung"), without its colon.
std::string_view first_prefix(std::string_view subject) {
    subject = without_blanks(subject);
    const std::size_t colon = subject.find(':');
    if (colon == std::string_view::npos || colon > 8) {
        return {};
    }
    std::string_view prefix = subject.substr(0, colon);
    if (const std::size_t bracket = prefix.find('['); bracket != std::string_view::npos) {
        prefix = prefix.substr(0, bracket); // "Re[2]"
    }
    return without_blanks(prefix);
}

bool is_one_of(std::string_view word, std::initializer_list<std::string_view> words) {
    return std::any_of(words.begin(), words.end(),
                       [&](std::string_view known) { return same_ignoring_case(word, known); });
}

bool is_letter(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
           (byte >= 0xC0 && byte != 0xD7 && byte != 0xF7);
}

// The words by which people address one another or speak of themselves, in the office's
// languages (German, Dutch, English), lower case, in Windows-1252.
constexpr std::string_view personal_words[] = {
    // German
    "ich",
    "mich",
    "mir",
    "mein",
    "meine",
    "meinen",
    "meinem",
    "meiner",
    "meines",
    "wir",
    "uns",
    "unser",
    "unsere",
    "unseren",
    "unserem",
    "unserer",
    "du",
    "dich",
    "dir",
    "dein",
    "deine",
    "bitte",
    "danke",
    "dank",
    "hallo",
    "hey",
    "moin",
    "servus",
    "liebe",
    "lieber",
    "gruss",
    "gru\xDF",
    "gruesse",
    "gr\xFC\xDF"
    "e",
    "gr\xFC\xDF"
    "en",
    "herzliche",
    "herzlichen",
    "geehrte",
    "geehrter",
    "geehrten",
    // English
    "i",
    "me",
    "my",
    "mine",
    "we",
    "us",
    "our",
    "please",
    "thanks",
    "thank",
    "hello",
    "hi",
    "dear",
    "regards",
    "cheers",
    // Dutch
    "ik",
    "mij",
    "mijn",
    "wij",
    "ons",
    "onze",
    "jij",
    "jou",
    "jouw",
    "graag",
    "alstublieft",
    "alsjeblieft",
    "bedankt",
    "dankjewel",
    "hoi",
    "beste",
    "groet",
    "groeten",
    "vriendelijke",
};

// Whether a line has the shape of a form's label and answer: a few words without a sentence's
// marks, a colon, then a blank or the line's end ("Vorname und Name : Bodo").
bool has_label_shape(std::string_view line) {
    line = without_leading_blanks(line);
    const std::size_t colon = line.find(':');
    constexpr std::size_t longest_label = 32;
    constexpr std::ptrdiff_t most_words = 4;
    if (colon == std::string_view::npos || colon == 0 || colon > longest_label ||
        (colon + 1 < line.size() && blanks.find(line[colon + 1]) == std::string_view::npos)) {
        return false;
    }
    const std::string_view label = without_blanks(line.substr(0, colon));
    return label.find_first_of(".,!?;\"<>") == std::string_view::npos &&
           std::any_of(label.begin(), label.end(), is_letter) &&
           std::count(label.begin(), label.end(), ' ') < most_words &&
           is_form_lead_line(label); // no word by which people speak to one another
}

// A line longer than this is no lead line of a form mailer's.
constexpr std::size_t lead_line_limit = 100;

// A line of a report's text that stands before the returned mail.
bool is_returned_copy_line(std::string_view line) {
    line = without_blanks(line);
    return line.starts_with("--") &&
           contains_any(line, {"copy of the message", "copy of the original message",
                               "Kopie der Nachricht", "kopie van het bericht"});
}

// Where the whole form ends whose labels end at labels_end: after the line of the first end
// marker of the free text that follows, or else after the lines right after the labels that
// hold a phrase of the form's columns.
std::size_t whole_form_end(std::string_view text, std::size_t labels_end) {
    const std::size_t marker = text.find(free_text_end_marker, labels_end);
    if (marker != std::string_view::npos) {
        const std::size_t line_end = text.find_first_of("\r\n", marker);
        if (line_end == std::string_view::npos) {
            return text.size();
        }
        return line_end + (text.compare(line_end, 2, "\r\n") == 0 ? 2 : 1);
    }
    std::size_t end = labels_end;
    for_each_line(text.substr(labels_end), [&](std::string_view line, std::size_t offset) {
        const bool form_line = std::any_of(
            std::begin(form_phrases), std::end(form_phrases),
            [&](std::string_view phrase) { return line.find(phrase) != std::string_view::npos; });
        if (!form_line) {
            return false;
        }
        end = labels_end + offset + line.size();
        end += text.compare(end, 2, "\r\n") == 0 ? 2 : end < text.size() ? 1 : 0;
        return true;
    });
    return end;
}

// The forms of text[from, to): the longest chain of labels, and those before and after it.
void collect_forms(std::string_view text, std::size_t from, std::size_t to,
                   std::vector<FormFound>& forms) {
    if (from >= to) {
        return;
    }
    FormFound form = longest_form(text.substr(from, to - from), Reading::as_formrow_finds);
    if (form.labels < labels_of_a_registration) {
        return;
    }
    form.start += from;
    form.end += from;
    form.whole_end = std::max(form.end, whole_form_end(text, form.end));
    const std::size_t start = form.start;
    const std::size_t whole_end = form.whole_end;
    forms.push_back(std::move(form));
    collect_forms(text, from, start, forms);
    collect_forms(text, whole_end, to, forms);
}

} // namespace

FormFound form_in(std::string_view text) {
    const std::string_view read = mail_text_of(text);
    FormFound form = longest_form(read, Reading::as_formrow_finds);
    if (form.labels > 0) {
        form.whole_end = std::max(form.end, whole_form_end(read, form.end));
    }
    return form;
}

std::vector<FormFound> forms_in(std::string_view text) {
    std::vector<FormFound> found;
    collect_forms(text, 0, text.size(), found);
    std::sort(found.begin(), found.end(),
              [](const FormFound& a, const FormFound& b) { return a.start < b.start; });
    // A form that starts within an earlier one is part of its answers (labels in its free text).
    std::vector<FormFound> forms;
    for (FormFound& form : found) {
        if (forms.empty() || form.start >= forms.back().whole_end) {
            forms.push_back(std::move(form));
        }
    }
    return forms;
}

bool holds_registration(std::string_view text) {
    return form_in(text).labels >= labels_of_a_registration;
}

bool holds_unreadable_form(std::string_view text) {
    return !holds_registration(text) &&
           longest_form(mail_text_of(text), Reading::loosely).labels >= labels_of_a_registration;
}

FormShown how_form_is_shown(std::string_view text, std::size_t form_start, bool reply_headed,
                            bool forward_subject) {
    const std::string_view before = text.substr(0, std::min(form_start, text.size()));
    Separator first = Separator::none;
    bool attribution = false;
    std::string_view previous;
    std::size_t previous_offset = 0;
    bool block = false; // the previous line starts a header block
    const auto look_at = [&](std::string_view line, std::string_view next, std::size_t) {
        const Separator separator = separator_of(line, next);
        attribution = attribution || separator == Separator::attribution;
        if (first == Separator::none && separator != Separator::attribution) {
            if (separator != Separator::none) {
                first = separator;
            } else if (block && continues_header_block(line)) {
                first = Separator::either; // Outlook's header block, no line above it
            }
        }
        block = starts_header_block(line);
    };
    bool have_previous = false;
    for_each_line(before, [&](std::string_view line, std::size_t offset) {
        if (have_previous) {
            look_at(previous, line, previous_offset);
        }
        previous = line;
        previous_offset = offset;
        have_previous = true;
        return true;
    });
    if (have_previous) {
        look_at(previous, {}, previous_offset);
    }
    if (attribution) {
        return FormShown::quoted;
    }
    if (first == Separator::forward) {
        return FormShown::forwarded;
    }
    if (first == Separator::either) {
        return reply_headed && !forward_subject ? FormShown::quoted : FormShown::forwarded;
    }
    if (forward_subject) {
        return FormShown::forwarded;
    }
    return FormShown::sent; // in the clear: the mail's own, whatever its header lines say
}

std::vector<std::string_view> lines_before_form(std::string_view text, std::size_t form_start,
                                                FormShown shown) {
    std::string_view before = text.substr(0, std::min(form_start, text.size()));
    // The lines right above the form's first label that have a label's shape are the form's
    // own, with labels that formrow does not know ("Vorname und Name : ...").
    while (before.ends_with('\n') || before.ends_with('\r')) {
        std::string_view rest = before.substr(0, before.size() - 1); // its line end
        if (before.ends_with("\r\n")) {
            rest.remove_suffix(1);
        }
        const std::size_t line_start = rest.find_last_of("\r\n") + 1; // npos + 1 is 0
        if (!has_label_shape(rest.substr(line_start))) {
            break;
        }
        before = before.substr(0, line_start);
    }
    if (shown != FormShown::sent) {
        before = before.substr(0, std::min(forwarded_start(before), before.size()));
    }
    return saying_lines(before);
}

std::vector<std::string_view> lines_after_form(std::string_view text, std::size_t whole_end) {
    return saying_lines(text.substr(std::min(whole_end, text.size())));
}

std::size_t forwarded_start(std::string_view text) {
    std::size_t found = std::string_view::npos;
    std::size_t block = std::string_view::npos; // a "Von:" line whose block may follow
    std::string_view previous;
    std::size_t previous_offset = 0;
    bool have_previous = false;
    const auto look_at = [&](std::string_view line, std::string_view next, std::size_t offset) {
        if (separator_of(line, next) != Separator::none) {
            found = offset;
            return false;
        }
        if (block != std::string_view::npos && continues_header_block(line)) {
            found = block;
            return false;
        }
        block = starts_header_block(line) ? offset : std::string_view::npos;
        return true;
    };
    bool going = true;
    for_each_line(text, [&](std::string_view line, std::size_t offset) {
        if (have_previous) {
            going = look_at(previous, line, previous_offset);
        }
        previous = line;
        previous_offset = offset;
        have_previous = true;
        return going;
    });
    if (going && have_previous) {
        look_at(previous, {}, previous_offset);
    }
    return found;
}

bool says_something(std::string_view text) {
    return !saying_lines(text).empty();
}

bool is_form_lead_line(std::string_view line) {
    line = without_blanks(line);
    if (line.empty() || line.size() > lead_line_limit ||
        line.find_first_of("?!") != std::string_view::npos) {
        return false;
    }
    for (std::size_t at = 0; at < line.size();) {
        while (at < line.size() && !is_letter(line[at])) {
            ++at;
        }
        const std::size_t end = at;
        std::size_t word_end = end;
        while (word_end < line.size() && is_letter(line[word_end])) {
            ++word_end;
        }
        const std::string_view word = line.substr(end, word_end - end);
        if (!word.empty() && std::any_of(std::begin(personal_words), std::end(personal_words),
                                         [&](std::string_view personal) {
                                             return same_ignoring_case(word, personal);
                                         })) {
            return false;
        }
        at = word_end;
    }
    return true;
}

bool is_reply_subject(std::string_view subject) {
    return is_one_of(first_prefix(subject), {"Re", "AW", "Antw", "Antwort", "Answer"});
}

bool is_forward_subject(std::string_view subject) {
    return is_one_of(first_prefix(subject), {"Fwd", "Fw", "WG", "Wtr", "Doorst", "Fwd2"});
}

bool is_report_sender(std::string_view from) {
    std::string_view address = without_blanks(from);
    if (const std::size_t open = address.rfind('<'); open != std::string_view::npos) {
        address = address.substr(open + 1, address.find('>', open) - open - 1);
    } else if (const std::size_t comment = address.find('('); comment != std::string_view::npos) {
        address = without_blanks(address.substr(0, comment)); // "MAILER-DAEMON (Mail System)"
    }
    const std::string_view local = without_blanks(address.substr(0, address.find('@')));
    return is_one_of(local, {"MAILER-DAEMON", "postmaster", "mailer_daemon"});
}

bool is_report_subject(std::string_view subject) {
    return starts_with_any(without_blanks(subject),
                           {"Undelivered Mail Returned to Sender", "Undelivered Mail",
                            "failure notice", "Delivery Status Notification", "Unzustellbar",
                            "Nicht zustellbar", "Undeliverable", "Mail delivery failed",
                            "Returned mail", "Delivery Failure", "Onbestelbaar", "Niet bezorgd"});
}

bool holds_returned_copy(std::string_view text) {
    bool found = false;
    for_each_line(text, [&](std::string_view line, std::size_t) {
        found = is_returned_copy_line(line);
        return !found;
    });
    return found;
}

std::string with_answers_beside_labels(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find_first_of("\r\n", at), text.size());
        const std::string_view line = text.substr(at, end - at);
        const std::size_t tab = line.find('\t');
        std::size_t gap = 0; // the blanks that stand for the TAB, none: the TAB stays
        if (tab != std::string_view::npos) {
            const std::string_view cell = line.substr(0, tab);
            const std::string_view words = without_blanks(cell);
            const auto label_start = static_cast<std::size_t>(words.data() - line.data());
            const int cell_label = label_of(cell, Reading::loosely);
            for (std::size_t index = 0; index < form_labels.size(); ++index) {
                const FormLabel& label = form_labels[index];
                if (label.label.ends_with(' ')) {
                    // "Name :" and its answer apart by one space: "Name : Hanna".
                    if (words.size() + 1 == label.label.size() && label.label.starts_with(words)) {
                        gap = 1;
                    }
                } else if (cell_label == static_cast<int>(index)) {
                    // Leeftijd's answer where the form puts it, a fixed distance behind it.
                    const std::size_t answer =
                        label_start + static_cast<std::size_t>(label.answer_distance);
                    gap = answer > tab ? answer - tab : 1;
                }
            }
            if (gap > 0) {
                out.append(line.substr(0, tab)).append(gap, ' ').append(line.substr(tab + 1));
            }
        }
        if (gap == 0) {
            out.append(line);
        }
        const std::size_t next = end + (text.compare(end, 2, "\r\n") == 0 ? 2 : 1);
        out.append(text.substr(end, std::min(next, text.size()) - end));
        at = next;
    }
    return out;
}

} // namespace formrow::fields
