#include "deliver/delivery.hpp"

#include "deliver/cleanup.hpp"
#include "deliver/folder.hpp"
#include "deliver/mail_facts.hpp"
#include "deliver/record.hpp"
#include "deliver/started_programs.hpp"
#include "fields/mail_text.hpp"
#include "fields/row.hpp"
#include "main/names.hpp"
#include "main/table.hpp"
#include "platform/sha256.hpp"

#include <ctime>

namespace formrow::deliver {
namespace {

// The most of the table after a pending row's place that is searched for it: rows that runs by
// hand added meanwhile, and the row.
constexpr std::int64_t settling_reach = std::int64_t{64} << 20;

// mail.txt as a delivery stores it: twice the body limit and its header lines at most.
constexpr std::size_t stored_mail_limit = std::size_t{8} << 20;

// The end of the table as formrow will find it: where its row goes.
Failure table_end(const Folder& folder, std::int64_t& end) {
    const TableReader table(folder);
    if (table.absent()) {
        end = 0;
        return {};
    }
    const std::optional<table::TableEnd> found =
        table.open() ? table::find_table_end(
                           [&](std::int64_t from, std::int64_t to) { return table.read(from, to); },
                           table.size())
                     : std::nullopt;
    if (!found) {
        return because("cannot read " + std::string(names::table_file));
    }
    end = found->keep;
    return {};
}

// The record's lines of a row that is stored: its key and the line of its answers, in one
// write (an inline forward of it is known by the answers).
std::string stored_row_lines(std::string_view key, std::string_view text) {
    return std::string(key) + "\n" + answers_line_of(text);
}

// Whether the table holds the row of mail.txt at the pending row's place: right where the
// table ended then (after what a run puts in front of a row there), or on a line of its own
// after rows that runs by hand added meanwhile. The row depends on mail.txt alone, so this
// delivery makes it as formrow made it.
Failure row_is_stored(const Folder& folder, const Pending& pending, bool& stored,
                      std::string& lines) {
    stored = false;
    std::optional<std::string> mail;
    if (Failure failure = read_folder_file(folder, names::mail_file, stored_mail_limit, mail)) {
        return failure;
    }
    if (!mail || platform::sha256_hex(*mail) != pending.mail_hash) {
        return {}; // mail.txt is another mail's now: formrow never stored this one
    }
    lines = stored_row_lines(pending.key, *mail);
    const std::string row = fields::data_row(fields::mail_text_of(*mail));
    const TableReader table(folder);
    if (!table.open()) {
        return table.absent() ? Failure{}
                              : because("cannot read " + std::string(names::table_file));
    }
    const auto read = [&](std::int64_t from, std::int64_t to) { return table.read(from, to); };
    const std::optional<table::TableEnd> end =
        table::find_table_end(read, std::min(pending.table_end, table.size()));
    if (!end || end->keep != pending.table_end) {
        return end ? Failure{} : because("cannot read " + std::string(names::table_file));
    }
    const std::int64_t reach = std::min(table.size(), end->keep + settling_reach);
    const std::optional<std::string> after = read(end->keep, reach);
    if (!after) {
        return because("cannot read " + std::string(names::table_file));
    }
    if (after->starts_with(end->lead_in + row)) {
        stored = true;
        return {};
    }
    for (std::size_t at = after->find(row); at != std::string::npos;
         at = after->find(row, at + 1)) {
        if (at > 0 && (*after)[at - 1] == '\n') {
            stored = true;
            break;
        }
    }
    return {};
}

// A pending line that nothing completed is settled before anything else: the mail counts as
// taken when its row is in the table or its copy in the folder of kept mails; otherwise the
// line is void.
Failure settle_pending(const Folder& folder) {
    std::string tail;
    if (Failure failure = read_record_tail(folder, tail)) {
        return failure;
    }
    const std::optional<Pending> pending = pending_at_end(tail);
    if (!pending) {
        return {};
    }
    bool stored = false;
    std::string lines = pending->key;
    if (pending->kind == Pending::Kind::kept) {
        stored = is_kept(folder, pending->name);
    } else if (Failure failure = row_is_stored(folder, *pending, stored, lines)) {
        return failure;
    }
    return add_to_record(folder, stored ? lines : void_line(pending->key));
}

// The start of the kept mail's name: when it arrived (UTC, so that the names sort by arrival
// all year) and the first 12 hexadecimal digits of its key.
std::string kept_name_stem(std::string_view key) {
    const std::time_t now = std::time(nullptr);
    const std::tm utc = *std::gmtime(&now); // one thread: its buffer is copied at once
    char when[32] = {};
    std::strftime(when, sizeof when, "%Y-%m-%d_%H%M%S", &utc);
    const std::size_t space = key.rfind(' ');
    const std::string_view hash = space == std::string_view::npos ? key : key.substr(space + 1);
    return std::string(when) + "_" + std::string(hash.substr(0, 12));
}

Failure keep_mail_aside(const Folder& folder, NativeFile spool, const MailFacts& facts,
                        Delivered& delivered) {
    const std::string& key = facts.key;
    std::string name;
    if (Failure failure = free_kept_name(folder, kept_name_stem(key), name)) {
        return failure;
    }
    if (Failure failure = add_to_record(folder, pending_kept_line(name, key))) {
        return failure;
    }
    if (Failure failure = keep_aside(folder, spool, name)) {
        add_to_record(folder, void_line(key)); // else the next delivery finds it void
        return failure;
    }
    delivered.kept = facts.kept;
    delivered.kept_as = std::string(kept_folder_name) + "/" + name;
    if (const Failure unrecorded = add_to_record(folder, key)) {
        delivered.note = unrecorded.why + " (the next delivery into the folder completes it)";
    }
    return {};
}

Failure store_row(const Folder& folder, TemporaryFile& text, const Registration& registration,
                  const std::string& formrow, NativeFile lock, Delivered& delivered) {
    std::int64_t end = 0;
    Failure failure = text.store_as_mail();
    failure = failure ? failure : table_end(folder, end);
    failure = failure ? failure
                      : add_to_record(folder, pending_row_line(end, registration.text_hash,
                                                               registration.key));
    if (failure) {
        return failure;
    }
    // From here on the delivery ends only once the record says what became of the row.
    defer_ending(true);
    const FormrowRun run = run_formrow(folder, formrow, lock);
    if (run.outcome != RowOutcome::stored) {
        if (run.outcome == RowOutcome::not_stored) {
            add_to_record(folder,
                          void_line(registration.key)); // else the next delivery finds it void
        }
        return run.failure;
    }
    ++delivered.rows;
    const std::string lines = registration.key + "\n" + registration.answers;
    if (const Failure unrecorded = add_to_record(folder, lines)) {
        delivered.note = "the row is stored, but " + unrecorded.why +
                         " (the next delivery into the folder completes it)";
    }
    return {};
}

// Whether the record holds the registration: its key (or the one 1.3.0 wrote), or its answers
// as a forward of it, or its original, left them (answers_lines_to_look_up).
Failure taken_before(const Folder& folder, const Registration& registration, bool& recorded) {
    std::vector<std::string> keys{registration.key};
    if (!registration.key_as_before.empty()) {
        keys.push_back(registration.key_as_before);
    }
    for (std::string& line : answers_lines_to_look_up(registration)) {
        keys.push_back(std::move(line));
    }
    return look_up_record(folder, keys, recorded);
}

// The registration's text, from where the decoding put it, in a file of its own.
Failure text_of(NativeFile decoded, std::int64_t offset, const Registration& registration,
                TemporaryFile& text) {
    std::string bytes;
    Failure failure = text.create(true);
    failure = failure ? failure : read_file_part(decoded, offset, registration.size, bytes);
    if (!failure && !write_all(text.file(), bytes)) {
        failure = because("cannot write the decoded mail into the folder", errno);
    }
    return failure;
}

// Each registration of the mail, in order, its row stored unless it was taken before; the
// first that cannot be stored ends the delivery (the next delivers the rest).
Failure store_rows(const Folder& folder, TemporaryFile& decoded, const MailFacts& facts,
                   const std::string& formrow, NativeFile lock, Delivered& delivered) {
    std::int64_t offset = 0;
    for (const Registration& registration : facts.registrations) {
        bool recorded = false;
        if (Failure failure = taken_before(folder, registration, recorded)) {
            return failure;
        }
        if (recorded) {
            ++delivered.before;
        } else if (facts.registrations.size() == 1) {
            if (Failure failure =
                    store_row(folder, decoded, registration, formrow, lock, delivered)) {
                return failure;
            }
        } else {
            TemporaryFile text(folder);
            Failure failure = text_of(decoded.file(), offset, registration, text);
            failure =
                failure ? failure : store_row(folder, text, registration, formrow, lock, delivered);
            if (failure) {
                return failure;
            }
        }
        offset += static_cast<std::int64_t>(registration.size);
    }
    return {};
}

} // namespace

std::string what_became(const Delivered& delivered) {
    std::string said;
    const auto add = [&](const std::string& part) { said += (said.empty() ? "" : "; ") + part; };
    if (delivered.rows == 1) {
        add("the row is stored");
    } else if (delivered.rows > 1) {
        add(std::to_string(delivered.rows) + " rows stored");
    }
    if (delivered.before > 0 && delivered.rows > 0) {
        add(std::to_string(delivered.before) + " taken before");
    }
    if (delivered.kept != KeptBecause::none) {
        std::string why;
        switch (delivered.kept) {
        case KeptBecause::no_form:
            why = "not a registration (no form)";
            break;
        case KeptBecause::reply:
            why = "not a registration (a reply)";
            break;
        case KeptBecause::report:
            why = "not a registration (a delivery or read report)";
            break;
        case KeptBecause::forward:
            why = delivered.rows == 0 ? "a forward of a registration taken before, with words of "
                                        "its own"
                                      : "its own words besides the registrations it forwards";
            break;
        case KeptBecause::none:
            break;
        }
        add(why + ": kept as " + delivered.kept_as);
    }
    if (said.empty()) {
        said = "taken before (in the record): nothing stored again";
    }
    if (!delivered.note.empty()) {
        add(delivered.note);
    }
    return said;
}

Delivered deliver_spooled_mail(const Folder& folder, NativeFile spool, const std::string& formrow) {
    TemporaryFile decoded(folder); // the texts of the registrations it holds
    MailFacts facts;
    NativeFile lock = no_file;
    Failure failure = decoded.create(true);
    failure = failure ? failure : decode_in_own_process(spool, decoded.file(), facts);
    failure = failure ? failure : lock_folder(folder, lock);
    Delivered delivered;
    if (failure) {
        delivered.failure = failure;
        return delivered;
    }
    delivered.registration = !facts.registrations.empty();
    failure = settle_pending(folder);
    failure = failure ? failure : store_rows(folder, decoded, facts, formrow, lock, delivered);
    if (!failure && facts.kept != KeptBecause::none) {
        const std::string keys[] = {facts.key, facts.key_as_before};
        bool recorded = false;
        failure = look_up_record(folder, keys, recorded);
        if (!failure && !recorded) {
            failure = keep_mail_aside(folder, spool, facts, delivered);
        }
    }
    unlock_folder(lock);
    delivered.failure = failure;
    delivered.taken = delivered.rows > 0                    ? Taken::row
                      : delivered.kept != KeptBecause::none ? Taken::kept
                                                            : Taken::before;
    return delivered;
}

} // namespace formrow::deliver
