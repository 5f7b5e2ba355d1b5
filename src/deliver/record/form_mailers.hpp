// What a folder knows of the form mailers that send it registrations (.formrow-deliver-senders):
// for each sender, the lines its mails put around the form (a lead line, a greeting, a footer,
// a disclaimer), so that they are never taken for a person's words, and which of the form's
// labels its registrations carried, so that the office is told when its form changed. It is
// learned from the folder's own mail: a line that stood around the form in an earlier
// registration of the same sender is that sender's form mailer's. Bounded (max_senders, each
// with at most max_lines_each lines, the least recently changed forgotten first); made anew
// when missing; what a person's mail says is never learned from a mail that forwards or quotes.
//
// One line per sender: "ADDRESS FORMS UNREADABLE CHANGED FINGERPRINT...", FORMS the labels
// found in its registrations (fields/booking.hpp's bits), one number for each form it sent of
// late, the last one last, apart by commas (a sender may serve several forms of the office);
// UNREADABLE 1 once a mail of it kept as a form formrow cannot read was told; CHANGED a counter
// of when it last changed.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace formrow::deliver {

inline constexpr std::string_view form_mailers_name = ".formrow-deliver-senders";
inline constexpr std::size_t max_senders = 500;
inline constexpr std::size_t max_lines_each = 64;

class FormMailers {
public:
    // What a file of this text holds; a line that does not read is left out.
    static FormMailers read(std::string_view text);
    std::string text() const;

    bool knows_line(std::string_view sender, std::string_view fingerprint) const;

    // A registration of the sender, its form its own: the lines around it are learned, and the
    // labels it carries noted. Answers the labels that the sender's last registration carried
    // and this one lacks, unless the sender sent a form with just these labels of late: a
    // changed form, told once (0 when none is missing).
    std::uint32_t note_registration(const std::string& sender,
                                    const std::vector<std::string>& fingerprints,
                                    std::uint32_t labels);
    // A mail of the sender kept as a form formrow cannot read: true when the sender gave
    // registrations before and this was not yet told since its last readable one.
    bool note_unreadable(const std::string& sender);

    bool changed() const { return changed_; }

private:
    static constexpr std::size_t max_forms_each = 8;
    struct Sender {
        std::vector<std::uint32_t> forms; // the last one last
        bool unreadable_told = false;
        std::uint64_t changed_at = 0;
        std::vector<std::string> lines; // oldest first
    };
    void touch(Sender& sender);
    void forget_the_oldest();

    std::map<std::string, Sender, std::less<>> senders_;
    std::uint64_t clock_ = 0;
    bool changed_ = false;
};

} // namespace formrow::deliver
