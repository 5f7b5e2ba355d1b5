// What a run of formrow said of the row, the same on every system.
#include "deliver/started_programs.hpp"

#include "main/names.hpp"

namespace formrow::deliver {
namespace {

// The last line of a protocol, without its line end.
std::string_view last_line(std::string_view protocol) {
    while (!protocol.empty() && (protocol.back() == '\n' || protocol.back() == '\r')) {
        protocol.remove_suffix(1);
    }
    const std::size_t end_of_previous = protocol.rfind('\n');
    return protocol.substr(end_of_previous == std::string_view::npos ? 0 : end_of_previous + 1);
}

} // namespace

Failure write_decoded(const mail::DecodedMail& mail, NativeFile out, MailFacts& facts,
                      Decoding decoding) {
    facts = facts_of(mail);
    if (decoding == Decoding::taken) {
        facts.registrations = registrations_taken(mail, facts);
    }
    for (Registration& registration : facts.registrations) {
        if (!write_all(out, registration.text)) {
            return because("cannot write the decoded mail into the folder", errno);
        }
        registration.text.clear();
    }
    return {};
}

std::optional<FormrowRun> outcome_told(const Folder& folder, std::string_view said) {
    const std::string_view outcome = last_line(said);
    if (outcome.empty()) {
        return std::nullopt;
    }
    if (outcome == names::row_appended) {
        return FormrowRun{RowOutcome::stored, {}}; // stored, whatever became of the run after
    }
    if (outcome == names::mail_missing) {
        return FormrowRun{RowOutcome::not_stored,
                          because("mail.txt was gone before formrow read it")};
    }
    std::string why = "the row is not stored: " + std::string(outcome);
    if (outcome == names::table_refused) {
        const std::string holder = table_holder(folder);
        why += holder.empty() ? "" : "; " + holder;
        // A limit on the size of the files this delivery writes (a mail system's) stops the
        // table where it grew past it.
        const TableReader table(folder);
        const std::optional<std::int64_t> limit = file_size_limit();
        if (limit && table.open() && table.size() + 4096 >= *limit) {
            why += "; tabelle.csv (" + std::to_string(table.size()) +
                   " bytes) has reached the file-size limit that the mail system sets for "
                   "deliveries (" +
                   std::to_string(*limit) + " bytes): " + std::string(file_size_limit_remedy);
        }
    }
    return FormrowRun{RowOutcome::not_stored, because(why)};
}

} // namespace formrow::deliver
