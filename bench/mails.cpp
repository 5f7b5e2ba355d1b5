#include "mails.hpp"

#include "fields/columns.hpp"

namespace formrow::bench {
namespace {

std::string repeat_to_size(const std::string& piece) {
    std::string text;
    while (text.size() < mail_size) {
        text += piece;
    }
    text.resize(mail_size);
    return text;
}

// The sample mail whose free text is a long letter, filling the mail to 50000 bytes.
std::string realistic(const std::string& sample) {
    const std::string text_label = "Text : ";
    const std::size_t text_at = sample.find(text_label) + text_label.size();
    const std::string before = sample.substr(0, text_at);
    const std::string after = sample.substr(sample.find("\r\n\r\nDatenschutz |"));
    const std::string line = "Wir freuen uns sehr auf die Freizeit und bringen Zelte mit; "
                             "die Kinder sind 8 und 11.\r\n";
    std::string letter;
    while (before.size() + letter.size() + line.size() + after.size() <= mail_size) {
        letter += line;
    }
    std::string mail = before + letter + after;
    mail.resize(mail_size, ' ');
    return mail;
}

// Each label and phrase without its last byte: every search nearly matches, everywhere.
std::string near_misses() {
    std::string piece;
    for (const std::string_view phrase : fields::column_phrases()) {
        piece += phrase.substr(0, phrase.size() - 1);
    }
    return repeat_to_size(piece);
}

std::string without(std::string text, char byte) {
    std::erase(text, byte);
    return repeat_to_size(text);
}

// A free text of nothing but quotes, each of which the row doubles, ended within the mail.
std::string quotes_in_text() {
    const std::string start = "Text : ";
    const std::string end = "Datenschutz |";
    return start + std::string(mail_size - start.size() - end.size(), '"') + end;
}

} // namespace

std::vector<BenchMail> bench_mails(const std::string& sample) {
    const std::string full = realistic(sample);
    return {
        {"sample", sample, false},
        {"realistic_50000", full, false},
        {"no_cr", without(full, '\r'), true},
        {"one_letter", std::string(mail_size, 'a'), true},
        {"near_misses", near_misses(), true},
        {"quotes_in_text", quotes_in_text(), true},
    };
}

} // namespace formrow::bench
