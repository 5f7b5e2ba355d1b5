#include "deliver/mail_facts.hpp"

#include "deliver/record/record.hpp"
#include "fields/booking.hpp"
#include "fields/columns.hpp"
#include "fields/mail_text.hpp"
#include "fields/registration.hpp"
#include "platform/sha256.hpp"

#include <algorithm>
#include <charconv>

namespace formrow::deliver {
namespace {

constexpr std::string_view kept_names[] = {"none",   "no-form",      "unreadable", "reply",
                                           "report", "auto-reply",   "words",      "too-many",
                                           "repeat", "parts-differ", "outlook",    "too-large"};

Registration registration_of(std::string_view message_id, std::string text) {
    Registration registration;
    registration.size = text.size();
    registration.text_hash = platform::sha256_hex(text);
    registration.key = record_line(message_id, text);
    registration.answers = answers_line_of(text);
    booking_of_stored(text, registration);
    registration.text = std::move(text);
    return registration;
}

// The address of a From line, in lower case: "Form <Form@Example.org>" is form@example.org.
std::string address_of(std::string_view from) {
    if (const std::size_t open = from.rfind('<'); open != std::string_view::npos) {
        from = from.substr(open + 1, from.find('>', open) - open - 1);
    }
    const std::size_t first = from.find_first_not_of(" \t");
    from = first == std::string_view::npos ? std::string_view() : from.substr(first);
    from = from.substr(0, from.find_first_of(" \t("));
    std::string address(from);
    for (char& c : address) {
        c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return address;
}

// The lines around the mail's form, fingerprinted; lead_before says whether a line before it
// may be the form mailer's (not for a forward, whose lines before the form are the writer's).
void note_lines_around(std::string_view body, const fields::FormFound& first,
                       const fields::FormFound& last, fields::FormShown shown,
                       const std::vector<std::string>& answers, MailFacts& facts) {
    for (const std::string_view line : fields::lines_before_form(body, first.start, shown)) {
        facts.around.push_back(
            {line_fingerprint(line, answers), true,
             shown == fields::FormShown::sent && fields::is_form_lead_line(line)});
    }
    for (const std::string_view line : fields::lines_after_form(body, last.whole_end)) {
        facts.around.push_back(
            {line_fingerprint(line, answers), false, fields::is_form_lead_line(line)});
    }
}

// Where the body starts in a stored text: after the empty line that ends its header lines.
std::size_t body_start(std::string_view stored) {
    const std::size_t end = stored.find("\r\n\r\n");
    return end == std::string_view::npos ? 0 : end + 4;
}

// A delivery report in any form, or an automatic reply: it holds no registration, nor do the
// mails it carries (the mail it reports on, or answers).
bool is_report(const mail::DecodedMail& mail) {
    return mail.report || fields::is_report_sender(mail.from) ||
           fields::is_report_subject(mail.subject) || fields::holds_returned_copy(mail.body);
}

// It answers a mail by its headers (or a program sent it): its text decides whether a form in
// it is quoted.
bool answers_by_headers(const mail::DecodedMail& mail) {
    return fields::is_reply_subject(mail.subject) || mail.answers_a_mail || mail.auto_generated;
}

// What was found on the way through a mail and the mails it carries.
struct Found {
    bool words = false;      // some mail in it says something of its own besides its forms
    bool quoted = false;     // a form in it is quoted
    bool unreadable = false; // a form in it formrow cannot read
    bool too_many = false;   // it holds more mails than are looked into
};

// The registrations of the mail and of those forwarded in it, each once. own: the mail is the
// one delivered (not one it carries), whose lines around its form are noted in the facts.
void collect(const mail::DecodedMail& mail, MailFacts& facts, Found& found, bool own_mail) {
    if (is_report(mail) || mail.auto_reply) {
        return;
    }
    // The form in the mail's own text, as formrow will read it when it is stored.
    const std::string_view own = std::string_view(mail.stored).substr(0, mail.own_length);
    const std::size_t body_at = body_start(own);
    const std::string_view body = own.substr(body_at);
    const std::vector<fields::FormFound> forms = fields::forms_in(body);
    found.too_many = found.too_many || mail.forwarded_left_out;
    if (forms.empty()) {
        found.unreadable = found.unreadable || fields::holds_unreadable_form(body);
        found.words = found.words || (!mail.forwarded.empty() && fields::says_something(body));
    } else {
        const fields::FormShown shown =
            fields::how_form_is_shown(body, forms.front().start, answers_by_headers(mail),
                                      fields::is_forward_subject(mail.subject));
        const std::size_t registrations_before = facts.registrations.size();
        if (shown == fields::FormShown::quoted) {
            found.quoted = true;
        } else if (forms.size() == 1) {
            if (fields::holds_registration(own)) { // within what formrow reads
                facts.registrations.push_back(registration_of(mail.message_id, mail.stored));
            } else {
                found.unreadable = true;
            }
        } else {
            // A summary of several: each form its own registration, its header lines and its
            // stretch of the text, from its form (the first from the body's start) to the next.
            const std::string_view headers = own.substr(0, body_at);
            for (std::size_t i = 0; i < forms.size(); ++i) {
                const std::size_t from = i == 0 ? 0 : forms[i].start;
                const std::size_t to = i + 1 < forms.size() ? forms[i + 1].start : body.size();
                std::string text = std::string(headers) + std::string(body.substr(from, to - from));
                if (fields::holds_registration(text)) {
                    facts.registrations.push_back(
                        registration_of(mail.message_id, std::move(text)));
                } else {
                    found.unreadable = true;
                }
            }
        }
        if (shown != fields::FormShown::quoted) {
            // What stands around the form: the writer's words, or the form mailer's lines.
            std::vector<std::string> answers;
            for (std::size_t i = registrations_before; i < facts.registrations.size(); ++i) {
                const fields::Booking booking =
                    fields::booking_of(fields::mail_text_of(facts.registrations[i].text));
                answers.insert(answers.end(), booking.label_values.begin(),
                               booking.label_values.end());
            }
            MailFacts around;
            note_lines_around(body, forms.front(), forms.back(), shown, answers, around);
            if (own_mail) {
                facts.around = std::move(around.around);
                facts.own_form_sent = shown == fields::FormShown::sent;
            } else {
                found.words = found.words ||
                              words_remain(around.around, [](std::string_view) { return false; });
            }
        }
    }
    for (const mail::DecodedMail& attached : mail.forwarded) {
        const std::size_t before = facts.registrations.size();
        collect(attached, facts, found, false);
        for (std::size_t i = before; i < facts.registrations.size(); ++i) {
            for (std::size_t j = 0; j < before; ++j) {
                if (facts.registrations[j].key == facts.registrations[i].key) {
                    facts.registrations.erase(facts.registrations.begin() +
                                              static_cast<std::ptrdiff_t>(i--));
                    break;
                }
            }
        }
    }
}

// A text's bytes in one word of the serialized facts: %XX for those that no line may hold.
std::string escaped_text(std::string_view name) {
    std::string word;
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < ' ' || c == '%' || byte == 0x7F) {
            static constexpr char hex[] = "0123456789ABCDEF";
            word += {'%', hex[byte >> 4], hex[byte & 0x0F]};
        } else {
            word += c;
        }
    }
    return word;
}

std::optional<std::string> unescaped_text(std::string_view word) {
    std::string name;
    for (std::size_t at = 0; at < word.size(); ++at) {
        if (word[at] != '%') {
            name += word[at];
            continue;
        }
        unsigned value = 0;
        if (at + 3 > word.size() ||
            std::from_chars(word.data() + at + 1, word.data() + at + 3, value, 16).ptr !=
                word.data() + at + 3) {
            return std::nullopt;
        }
        name += static_cast<char>(value);
        at += 2;
    }
    return name;
}

} // namespace

namespace {

// The reason to keep the mail, from what was found and the lines around its own form.
void judge(MailFacts& facts, const std::function<bool(std::string_view)>& learned) {
    const bool own_registered =
        std::any_of(facts.registrations.begin(), facts.registrations.end(),
                    [&](const Registration& r) { return r.key == facts.key; });
    if (facts.kept == KeptBecause::none || facts.kept == KeptBecause::words) {
        const bool words = facts.words_elsewhere || words_remain(facts.around, learned);
        facts.kept = !facts.registrations.empty() && words ? KeptBecause::words
                     : !facts.registrations.empty() && facts.parts_differ
                         ? KeptBecause::parts_differ
                     : facts.kept == KeptBecause::words ? KeptBecause::none
                                                        : facts.kept;
    }
    // A mail kept besides the row of its own text has a line of its own: its key is the row's.
    facts.kept_line =
        own_registered && facts.kept != KeptBecause::none ? words_line(facts.key) : facts.key;
}

} // namespace

bool words_remain(const std::vector<LineAround>& around,
                  const std::function<bool(std::string_view)>& learned) {
    std::vector<const LineAround*> before;
    for (const LineAround& line : around) {
        if (learned(line.fingerprint)) {
            continue; // the form mailer's, as its earlier forms show
        }
        if (line.before) {
            before.push_back(&line);
        } else if (!line.mailer_like) {
            return true; // a note below the form, a P.S.
        }
    }
    // Before the form a form mailer writes one line at most (its lead line).
    return before.size() > 1 || (before.size() == 1 && !before.front()->mailer_like);
}

void judge_words_again(MailFacts& facts, const std::function<bool(std::string_view)>& learned) {
    judge(facts, learned);
}

std::string line_fingerprint(std::string_view line, const std::vector<std::string>& answers) {
    std::string masked(line);
    for (const std::string& answer : answers) {
        const std::size_t first = answer.find_first_not_of(" \t\xA0");
        if (first == std::string::npos) {
            continue;
        }
        const std::string value =
            answer.substr(first, answer.find_last_not_of(" \t\xA0") + 1 - first);
        if (value.size() < 3) {
            continue; // "2" of Aantal would mask every 2
        }
        std::string without;
        std::size_t from = 0;
        for (std::size_t at = masked.find(value); at != std::string::npos;
             at = masked.find(value, from)) {
            without.append(masked, from, at - from).push_back('\x01');
            from = at + value.size();
        }
        masked = without.append(masked, from, std::string::npos);
    }
    const std::size_t first = masked.find_first_not_of(" \t\xA0");
    masked = first == std::string::npos
                 ? std::string()
                 : masked.substr(first, masked.find_last_not_of(" \t\xA0") + 1 - first);
    return platform::sha256_hex(masked).substr(0, 16);
}

MailFacts facts_of(const mail::DecodedMail& mail) {
    MailFacts facts;
    facts.key = record_line(mail.message_id, mail.stored);
    facts.key_as_before = record_line_as_before(
        mail.message_id, mail.stored_as_before.empty() ? mail.stored : mail.stored_as_before);
    facts.sender = address_of(mail.from);
    facts.date = mail.date;
    facts.from = mail.from;
    facts.subject = mail.subject;
    facts.parts_differ = mail.parts_differ;
    Found found;
    collect(mail, facts, found, true);
    if (!facts.registrations.empty() && facts.registrations.front().key == facts.key) {
        facts.registrations.front().key_as_before = facts.key_as_before;
    }
    facts.words_elsewhere = found.words || found.unreadable;
    if (is_report(mail)) {
        facts.kept = KeptBecause::report;
    } else if (mail.auto_reply) {
        facts.kept = KeptBecause::auto_reply;
    } else if (facts.registrations.empty()) {
        facts.kept = found.quoted || fields::is_reply_subject(mail.subject) || mail.answers_a_mail
                         ? KeptBecause::reply
                     : mail.outlook_part ? KeptBecause::outlook
                     : found.unreadable  ? KeptBecause::unreadable
                                         : KeptBecause::no_form;
    } else if (found.too_many) {
        facts.kept = KeptBecause::too_many;
    } else if (mail.outlook_part) {
        facts.kept = KeptBecause::outlook; // its rows, and what Outlook's part holds for a look
    } else {
        facts.kept = KeptBecause::words; // unless no words remain (judge)
    }
    if (facts.kept == KeptBecause::report || facts.kept == KeptBecause::auto_reply) {
        facts.around.clear();
    }
    judge(facts, [](std::string_view) { return false; });
    return facts;
}

std::vector<Registration> registrations_taken(const mail::DecodedMail& mail,
                                              const MailFacts& facts) {
    if (!facts.registrations.empty()) {
        return facts.registrations;
    }
    Registration whole = registration_of(mail.message_id, mail.stored);
    whole.key_as_before.clear();
    return {whole};
}

std::string answers_line_of(std::string_view stored) {
    return answers_line(fields::form_in(stored.substr(body_start(stored))).answers);
}

void booking_of_stored(std::string_view stored, Registration& registration) {
    const fields::Booking booking = fields::booking_of(fields::mail_text_of(stored));
    registration.booking_hash = platform::sha256_hex(booking.answers);
    registration.free_text_hash = platform::sha256_hex(booking.free_text);
    registration.free_text = booking.free_text.substr(0, quote_limit);
    registration.name = booking.name;
    registration.labels_found = booking.labels_found;
}

namespace {

// The facts as lines "WORD VALUE": the mail's own first, then each registration's, then each
// line around the form's; the same table walked both ways. Text values are escaped (%XX for
// what a line cannot hold), numbers and flags written as numbers.
template <typename Facts, typename Visit> void visit_head(Facts& facts, Visit visit) {
    visit.text("key", facts.key);
    visit.text("before", facts.key_as_before);
    visit.text("kept-line", facts.kept_line);
    visit.text("sender", facts.sender);
    visit.text("date", facts.date);
    visit.text("from", facts.from);
    visit.text("subject", facts.subject);
    visit.flag("sent", facts.own_form_sent);
    visit.flag("elsewhere", facts.words_elsewhere);
    visit.flag("parts-differ", facts.parts_differ);
}

template <typename Registration_, typename Visit>
void visit_registration(Registration_& r, Visit visit) {
    visit.text("text-hash", r.text_hash);
    visit.text("key", r.key);
    visit.text("before", r.key_as_before);
    visit.text("answers", r.answers);
    visit.text("name", r.name);
    visit.text("booking", r.booking_hash);
    visit.text("free-text-hash", r.free_text_hash);
    visit.text("free-text", r.free_text);
    visit.number("labels", r.labels_found);
}

template <typename Line, typename Visit> void visit_line(Line& line, Visit visit) {
    visit.text("fingerprint", line.fingerprint);
    visit.flag("before", line.before);
    visit.flag("mailer-like", line.mailer_like);
}

struct Writer {
    std::string& out;
    void text(std::string_view word, const std::string& value) const {
        out.append(word).append(" ").append(escaped_text(value)).append("\n");
    }
    void flag(std::string_view word, bool value) const {
        out.append(word).append(value ? " 1\n" : " 0\n");
    }
    template <typename Number> void number(std::string_view word, Number value) const {
        out.append(word).append(" ").append(std::to_string(value)).append("\n");
    }
};

// Reads the lines in order; ok turns false at the first that is not the one expected.
struct Reader {
    std::vector<std::string_view>& lines;
    std::size_t& at;
    bool& ok;
    std::optional<std::string_view> value_of(std::string_view word) const {
        if (!ok || at >= lines.size() || !lines[at].starts_with(word) ||
            lines[at].size() <= word.size() || lines[at][word.size()] != ' ') {
            ok = false;
            return std::nullopt;
        }
        return lines[at++].substr(word.size() + 1);
    }
    void text(std::string_view word, std::string& value) const {
        const std::optional<std::string_view> found = value_of(word);
        const std::optional<std::string> read = found ? unescaped_text(*found) : std::nullopt;
        ok = ok && read.has_value();
        value = read.value_or("");
    }
    void flag(std::string_view word, bool& value) const {
        const std::optional<std::string_view> found = value_of(word);
        ok = ok && found && (*found == "0" || *found == "1");
        value = ok && *found == "1";
    }
    template <typename Number> void number(std::string_view word, Number& value) const {
        const std::optional<std::string_view> found = value_of(word);
        ok = ok && found &&
             std::from_chars(found->data(), found->data() + found->size(), value).ptr ==
                 found->data() + found->size();
    }
};

} // namespace

std::string serialized(const MailFacts& facts) {
    std::string text = "kept " + std::string(kept_names[static_cast<int>(facts.kept)]) + "\n";
    const Writer writer{text};
    visit_head(facts, writer);
    for (const Registration& r : facts.registrations) {
        text += "registration " + std::to_string(r.size) + "\n";
        visit_registration(r, writer);
    }
    for (const LineAround& line : facts.around) {
        text += "around\n";
        visit_line(line, writer);
    }
    return text + "end\n";
}

std::optional<MailFacts> parsed(std::string_view text) {
    std::vector<std::string_view> lines;
    for (std::size_t end = text.find('\n'); end != std::string_view::npos; end = text.find('\n')) {
        lines.push_back(text.substr(0, end));
        text.remove_prefix(end + 1);
    }
    if (!text.empty() || lines.empty() || lines.back() != "end" || !lines[0].starts_with("kept ")) {
        return std::nullopt;
    }
    MailFacts facts;
    const auto known = std::find(std::begin(kept_names), std::end(kept_names), lines[0].substr(5));
    if (known == std::end(kept_names)) {
        return std::nullopt;
    }
    facts.kept = static_cast<KeptBecause>(known - std::begin(kept_names));
    std::size_t at = 1;
    bool ok = true;
    const Reader reader{lines, at, ok};
    visit_head(facts, reader);
    while (ok && at + 1 < lines.size()) {
        if (lines[at].starts_with("registration ")) {
            Registration r;
            const std::string_view size = lines[at].substr(13);
            ok = std::from_chars(size.data(), size.data() + size.size(), r.size).ptr ==
                 size.data() + size.size();
            ++at;
            visit_registration(r, reader);
            facts.registrations.push_back(std::move(r));
        } else if (lines[at] == "around") {
            ++at;
            LineAround line;
            visit_line(line, reader);
            facts.around.push_back(std::move(line));
        } else {
            ok = false;
        }
    }
    if (!ok || at + 1 != lines.size()) {
        return std::nullopt;
    }
    return facts;
}

} // namespace formrow::deliver
