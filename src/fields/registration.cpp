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

// A label as the form writes it: its words, blanks or not, one of its separators, and a blank
// or the line's end.
struct FormLabel {
    std::string_view words;
    std::string_view separators;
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
            const std::string_view label = std::get<LabelledField>(column.producer).label;
            found[count++] = label.ends_with(" : ")
                                 ? FormLabel{label.substr(0, label.size() - 3), ":"}
                                 : FormLabel{label, "|:"};
        }
    }
    return found;
}();

std::string_view without_blanks(std::string_view text) {
    const std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(blanks) + 1 - first);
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

// The form's label that the line starts with (after blanks), or -1.
int label_of(std::string_view line) {
    line = without_blanks(line); // no-break spaces too, as HTML's &nbsp; gives them
    for (std::size_t index = 0; index < form_labels.size(); ++index) {
        const FormLabel& label = form_labels[index];
        if (!line.starts_with(label.words)) {
            continue;
        }
        std::string_view rest = line.substr(label.words.size());
        rest.remove_prefix(std::min(rest.find_first_not_of(blanks), rest.size()));
        if (!rest.empty() && label.separators.find(rest.front()) != std::string_view::npos &&
            (rest.size() == 1 || blanks.find(rest[1]) != std::string_view::npos)) {
            return static_cast<int>(index);
        }
    }
    return -1;
}

bool same_ignoring_case(std::string_view a, std::string_view b) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [&](char x, char y) { return lower(x) == lower(y); });
}

bool starts_with_ignoring_case(std::string_view text, std::string_view start) {
    return text.size() >= start.size() && same_ignoring_case(text.substr(0, start.size()), start);
}

bool starts_with_any(std::string_view text, std::initializer_list<std::string_view> starts) {
    return std::any_of(starts.begin(), starts.end(), [&](std::string_view start) {
        return starts_with_ignoring_case(text, start);
    });
}

// The lines that mail programs put before a forwarded or quoted mail: "----- words -----"
// (Gmail, Thunderbird, Outlook in every language), Apple Mail's, and the lines that say who
// wrote what is quoted below.
bool is_forwarding_line(std::string_view line) {
    line = without_blanks(line);
    if (line.starts_with("-----") && line.ends_with("-----") &&
        line.find_first_not_of("- ") != std::string_view::npos) {
        return true;
    }
    if (starts_with_any(line, {"Begin forwarded message", "Anfang der weitergeleiteten",
                               "Begin doorgestuurd bericht"})) {
        return true;
    }
    // "On Mon, 14 Dec 2026, X wrote:", "Am 14.12.2026 um 18:03 schrieb X:", "Op ... schreef X:"
    return starts_with_any(line, {"On ", "Am ", "Op "}) &&
           (line.ends_with("wrote:") || line.ends_with("schrieb:") || line.ends_with("schreef:"));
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

} // namespace

FormFound form_in(std::string_view text) {
    text = mail_text_of(text);
    // The longest chain of label lines whose labels come in the form's order: best[k] is the
    // longest that ends with label k, by the offsets of its lines.
    struct Chain {
        int length = 0;
        std::array<std::string_view, form_labels.size()> lines{};
        std::size_t start = 0;
    };
    std::array<Chain, form_labels.size()> best{};
    for_each_line(text, [&](std::string_view line, std::size_t offset) {
        const int index = label_of(line);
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
    }
    for (int i = 0; i < longest.length; ++i) {
        found.answers.append(longest.lines[static_cast<std::size_t>(i)]).append("\n");
    }
    return found;
}

bool holds_registration(std::string_view text) {
    return form_in(text).labels >= labels_of_a_registration;
}

std::size_t forwarded_start(std::string_view text) {
    std::size_t found = std::string_view::npos;
    std::size_t block = std::string_view::npos; // a "Von:" line whose block may follow
    for_each_line(text, [&](std::string_view line, std::size_t offset) {
        if (is_forwarding_line(line)) {
            found = offset;
            return false;
        }
        if (block != std::string_view::npos && continues_header_block(line)) {
            found = block;
            return false;
        }
        block = starts_header_block(line) ? offset : std::string_view::npos;
        return true;
    });
    return found;
}

bool says_something(std::string_view text) {
    bool said = false;
    for_each_line(text, [&](std::string_view line, std::size_t) {
        if (starts_signature(line)) {
            return false;
        }
        said = !without_blanks(line).empty() && !is_forwarding_line(line) &&
               !is_header_block_line(line) && !is_signature_line(line);
        return !said;
    });
    return said;
}

bool is_reply_subject(std::string_view subject) {
    return is_one_of(first_prefix(subject), {"Re", "AW", "Antw", "Antwort", "Answer"});
}

bool is_forward_subject(std::string_view subject) {
    return is_one_of(first_prefix(subject), {"Fwd", "Fw", "WG", "Wtr", "Doorst", "Fwd2"});
}

} // namespace formrow::fields
