#include "deliver/mail_facts.hpp"

#include "deliver/record.hpp"
#include "fields/columns.hpp"
#include "fields/mail_text.hpp"
#include "fields/registration.hpp"
#include "platform/sha256.hpp"

#include <algorithm>
#include <charconv>

namespace formrow::deliver {
namespace {

constexpr std::string_view kept_names[] = {"none",       "no-form", "unreadable", "reply", "report",
                                           "auto-reply", "words",   "too-many",   "repeat"};

// The Name that formrow reads in the text.
std::string name_in(std::string_view text) {
    for (const fields::Column& column : fields::columns) {
        if (column.name == "Name") {
            return fields::produce(column, fields::ScannedMail(fields::mail_text_of(text)));
        }
    }
    return {};
}

Registration registration_of(std::string_view message_id, std::string text) {
    Registration registration;
    registration.size = text.size();
    registration.text_hash = platform::sha256_hex(text);
    registration.key = record_line(message_id, text);
    registration.answers = answers_line_of(text);
    registration.name = name_in(text);
    registration.text = std::move(text);
    return registration;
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

// The registrations of the mail and of those forwarded in it, each once.
void collect(const mail::DecodedMail& mail, MailFacts& facts, Found& found) {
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
        found.words =
            found.words || !fields::own_words_before_form(body, forms.front().start, shown).empty();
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
    }
    for (const mail::DecodedMail& attached : mail.forwarded) {
        const std::size_t before = facts.registrations.size();
        collect(attached, facts, found);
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

// A name's bytes in one word of the serialized facts: %XX for those that no line may hold.
std::string escaped_name(std::string_view name) {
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

std::optional<std::string> unescaped_name(std::string_view word) {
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

MailFacts facts_of(const mail::DecodedMail& mail) {
    MailFacts facts;
    facts.key = record_line(mail.message_id, mail.stored);
    facts.key_as_before = record_line_as_before(
        mail.message_id, mail.stored_as_before.empty() ? mail.stored : mail.stored_as_before);
    Found found;
    collect(mail, facts, found);
    const bool own_registered =
        std::any_of(facts.registrations.begin(), facts.registrations.end(),
                    [&](const Registration& r) { return r.key == facts.key; });
    if (!facts.registrations.empty() && facts.registrations.front().key == facts.key) {
        facts.registrations.front().key_as_before = facts.key_as_before;
    }
    if (is_report(mail)) {
        facts.kept = KeptBecause::report;
    } else if (mail.auto_reply) {
        facts.kept = KeptBecause::auto_reply;
    } else if (facts.registrations.empty()) {
        facts.kept = found.quoted || fields::is_reply_subject(mail.subject) || mail.answers_a_mail
                         ? KeptBecause::reply
                     : found.unreadable ? KeptBecause::unreadable
                                        : KeptBecause::no_form;
    } else if (found.too_many) {
        facts.kept = KeptBecause::too_many;
    } else if (found.words || found.unreadable) {
        facts.kept = KeptBecause::words; // what it says besides its rows, read by a person
    }
    // A mail kept besides the row of its own text has a line of its own: its key is the row's.
    facts.kept_line =
        own_registered && facts.kept != KeptBecause::none ? words_line(facts.key) : facts.key;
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

std::string serialized(const MailFacts& facts) {
    std::string text = "kept " + std::string(kept_names[static_cast<int>(facts.kept)]) + "\n" +
                       "key " + facts.key + "\n" + "before " + facts.key_as_before + "\n" +
                       "kept-line " + facts.kept_line + "\n";
    for (const Registration& r : facts.registrations) {
        text += "registration " + std::to_string(r.size) + " " + r.text_hash + "\n" + "key " +
                r.key + "\n" + "before " + r.key_as_before + "\n" + "answers " + r.answers + "\n" +
                "name " + escaped_name(r.name) + "\n";
    }
    return text + "end\n";
}

std::optional<MailFacts> parsed(std::string_view text) {
    constexpr std::size_t head_lines = 4;
    constexpr std::size_t lines_each = 5;
    std::vector<std::string_view> lines;
    for (std::size_t end = text.find('\n'); end != std::string_view::npos; end = text.find('\n')) {
        lines.push_back(text.substr(0, end));
        text.remove_prefix(end + 1);
    }
    if (!text.empty() || lines.size() < head_lines + 1 ||
        (lines.size() - head_lines - 1) % lines_each != 0 || lines.back() != "end") {
        return std::nullopt;
    }
    // The value of a line "WORD VALUE"; an empty value is "WORD " (empty_allowed) or none.
    const auto value = [&](std::size_t index, std::string_view word,
                           bool empty_allowed = false) -> std::optional<std::string> {
        const std::string_view line = lines[index];
        if (!line.starts_with(word) || line.size() < word.size() + 1 || line[word.size()] != ' ' ||
            (!empty_allowed && line.size() == word.size() + 1)) {
            return std::nullopt;
        }
        return std::string(line.substr(word.size() + 1));
    };
    MailFacts facts;
    const std::optional<std::string> kept = value(0, "kept");
    const auto known = kept ? std::find(std::begin(kept_names), std::end(kept_names), *kept)
                            : std::end(kept_names);
    const std::optional<std::string> key = value(1, "key");
    const std::optional<std::string> before = value(2, "before");
    const std::optional<std::string> kept_line = value(3, "kept-line");
    if (known == std::end(kept_names) || !key || !before || !kept_line) {
        return std::nullopt;
    }
    facts.kept = static_cast<KeptBecause>(known - std::begin(kept_names));
    facts.key = *key;
    facts.key_as_before = *before;
    facts.kept_line = *kept_line;
    for (std::size_t at = head_lines; at + 1 < lines.size(); at += lines_each) {
        const std::optional<std::string> head = value(at, "registration");
        const std::optional<std::string> its_key = value(at + 1, "key");
        const std::optional<std::string> its_before = value(at + 2, "before", true);
        const std::optional<std::string> answers = value(at + 3, "answers");
        const std::optional<std::string> name_word = value(at + 4, "name", true);
        const std::optional<std::string> name =
            name_word ? unescaped_name(*name_word) : std::nullopt;
        Registration r;
        const std::string_view words = head ? std::string_view(*head) : std::string_view();
        const auto [rest, error] =
            std::from_chars(words.data(), words.data() + words.size(), r.size);
        const std::string_view tail(rest,
                                    static_cast<std::size_t>(words.data() + words.size() - rest));
        if (!head || error != std::errc() || !tail.starts_with(' ') || tail.size() < 2 ||
            !its_key || !its_before || !answers || !name) {
            return std::nullopt;
        }
        r.text_hash = std::string(tail.substr(1));
        r.key = *its_key;
        r.key_as_before = *its_before;
        r.answers = *answers;
        r.name = *name;
        facts.registrations.push_back(std::move(r));
    }
    return facts;
}

} // namespace formrow::deliver
