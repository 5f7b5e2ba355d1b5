#include "deliver/mail_facts.hpp"

#include "deliver/record.hpp"
#include "fields/registration.hpp"
#include "platform/sha256.hpp"

#include <algorithm>
#include <charconv>

namespace formrow::deliver {
namespace {

constexpr std::string_view kept_names[] = {"none", "no-form", "reply", "report", "forward"};

bool is_reply(const mail::DecodedMail& mail) {
    // A forward's subject counts over the headers that some programs keep when forwarding.
    return fields::is_reply_subject(mail.subject) ||
           (mail.answers_a_mail && !fields::is_forward_subject(mail.subject));
}

Registration registration_of(const mail::DecodedMail& mail) {
    Registration registration;
    registration.text = mail.stored;
    registration.size = mail.stored.size();
    registration.text_hash = platform::sha256_hex(mail.stored);
    registration.key = record_line(mail.message_id, mail.stored);
    registration.answers = answers_line_of(mail.stored);
    return registration;
}

// The stored text's header lines and body.
std::pair<std::string_view, std::string_view> parts_of(std::string_view stored) {
    const std::size_t end = stored.find("\r\n\r\n");
    if (end == std::string_view::npos) {
        return {stored, {}};
    }
    return {stored.substr(0, end + 2), stored.substr(end + 4)};
}

std::string_view subject_of(std::string_view headers) {
    for (std::size_t at = 0; at < headers.size();) {
        const std::size_t end = std::min(headers.find("\r\n", at), headers.size());
        const std::string_view line = headers.substr(at, end - at);
        if (line.starts_with("Subject:")) {
            return line.substr(8);
        }
        at = end + 2;
    }
    return {};
}

// The registrations of the mail and of those forwarded in it, each once; the text in which
// the mail says something of its own, where it forwards what it holds.
void collect(const mail::DecodedMail& mail, MailFacts& facts, std::string_view& own_words) {
    if (mail.report || is_reply(mail)) {
        return;
    }
    // The form in the mail's own text, as formrow will read it when it is stored.
    const std::string_view own = std::string_view(mail.stored).substr(0, mail.own_length);
    const std::size_t body =
        own.find("\r\n\r\n") == std::string_view::npos ? 0 : own.find("\r\n\r\n") + 4;
    const fields::FormFound form = fields::form_in(own);
    if (form.labels >= fields::labels_of_a_registration) {
        facts.registrations.push_back(registration_of(mail));
        if (shown_in_a_forward(mail.stored)) {
            const std::size_t forwarded = fields::forwarded_start(own.substr(body));
            const std::size_t end = std::min(
                forwarded == std::string_view::npos ? own.size() : body + forwarded, form.start);
            own_words = own.substr(body, end > body ? end - body : 0);
        }
    } else if (!mail.forwarded.empty()) {
        own_words = mail.body;
    }
    for (const mail::DecodedMail& attached : mail.forwarded) {
        std::string_view ignored;
        const std::size_t before = facts.registrations.size();
        collect(attached, facts, ignored);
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

} // namespace

MailFacts facts_of(const mail::DecodedMail& mail) {
    MailFacts facts;
    facts.key = record_line(mail.message_id, mail.stored);
    facts.key_as_before = record_line_as_before(
        mail.message_id, mail.stored_as_before.empty() ? mail.stored : mail.stored_as_before);
    std::string_view own_words;
    collect(mail, facts, own_words);
    if (!facts.registrations.empty() && facts.registrations.front().key == facts.key) {
        facts.registrations.front().key_as_before = facts.key_as_before;
    }
    if (mail.report) {
        facts.kept = KeptBecause::report;
    } else if (is_reply(mail)) {
        facts.kept = KeptBecause::reply;
    } else if (facts.registrations.empty()) {
        facts.kept = KeptBecause::no_form;
    } else if (fields::says_something(own_words)) {
        // Kept unless the mail itself is its registration's text, and so stored (or taken).
        facts.kept = KeptBecause::forward;
    }
    return facts;
}

bool shown_in_a_forward(std::string_view stored) {
    const auto [headers, body] = parts_of(stored);
    const std::size_t forwarded = fields::forwarded_start(body);
    return fields::is_forward_subject(subject_of(headers)) ||
           (forwarded != std::string_view::npos && forwarded < fields::form_in(body).start);
}

std::string answers_line_of(std::string_view stored) {
    const std::string answers = fields::form_in(parts_of(stored).second).answers;
    return shown_in_a_forward(stored) ? forwarded_answers_line(answers) : answers_line(answers);
}

std::vector<std::string> answers_lines_to_look_up(const Registration& registration) {
    const std::string_view line = registration.answers;
    const std::string hash(line.substr(line.find(' ') + 1));
    if (line.starts_with("answers ")) {
        return {"forwarded " + hash}; // straight from the form: known only by a forward of it
    }
    return {"answers " + hash, "forwarded " + hash};
}

std::string serialized(const MailFacts& facts) {
    std::string text = "kept " + std::string(kept_names[static_cast<int>(facts.kept)]) + "\n" +
                       "key " + facts.key + "\n" + "before " + facts.key_as_before + "\n";
    for (const Registration& r : facts.registrations) {
        text += "registration " + std::to_string(r.size) + " " + r.text_hash + "\n" + "key " +
                r.key + "\n" + "before " + r.key_as_before + "\n" + "answers " + r.answers + "\n";
    }
    return text + "end\n";
}

std::optional<MailFacts> parsed(std::string_view text) {
    std::vector<std::string_view> lines;
    for (std::size_t end = text.find('\n'); end != std::string_view::npos; end = text.find('\n')) {
        lines.push_back(text.substr(0, end));
        text.remove_prefix(end + 1);
    }
    if (!text.empty() || lines.size() < 4 || (lines.size() - 4) % 4 != 0 || lines.back() != "end") {
        return std::nullopt;
    }
    const auto value = [&](std::size_t index, std::string_view word) -> std::optional<std::string> {
        const std::string_view line = lines[index];
        if (!line.starts_with(word) || line.size() <= word.size() || line[word.size()] != ' ') {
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
    if (known == std::end(kept_names) || !key || key->empty() || !before || before->empty()) {
        return std::nullopt;
    }
    facts.kept = static_cast<KeptBecause>(known - std::begin(kept_names));
    facts.key = *key;
    facts.key_as_before = *before;
    for (std::size_t at = 3; at + 1 < lines.size(); at += 4) {
        const std::optional<std::string> head = value(at, "registration");
        const std::optional<std::string> its_key = value(at + 1, "key");
        const std::optional<std::string> its_before = value(at + 2, "before");
        const std::optional<std::string> answers = value(at + 3, "answers");
        Registration r;
        const std::string_view words = head ? std::string_view(*head) : std::string_view();
        const auto [rest, error] =
            std::from_chars(words.data(), words.data() + words.size(), r.size);
        const std::string_view tail(rest,
                                    static_cast<std::size_t>(words.data() + words.size() - rest));
        if (!head || error != std::errc() || !tail.starts_with(' ') || tail.size() < 2 ||
            !its_key || its_key->empty() || !answers || answers->empty()) {
            return std::nullopt;
        }
        r.text_hash = std::string(tail.substr(1));
        r.key = *its_key;
        r.key_as_before = its_before.value_or(std::string());
        r.answers = *answers;
        facts.registrations.push_back(std::move(r));
    }
    return facts;
}

} // namespace formrow::deliver
