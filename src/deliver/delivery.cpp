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

// Whether the table holds the row of mail.txt at the pending row's place: right where the
// table ended then (after what a run puts in front of a row there), or on a line of its own
// after rows that runs by hand added meanwhile. The row depends on mail.txt alone, so this
// delivery makes it as formrow made it.
Failure row_is_stored(const Folder& folder, const Pending& pending, bool& stored) {
    stored = false;
    std::optional<std::string> mail;
    if (Failure failure = read_folder_file(folder, names::mail_file, stored_mail_limit, mail)) {
        return failure;
    }
    if (!mail || platform::sha256_hex(*mail) != pending.mail_hash) {
        return {}; // mail.txt is another mail's now: formrow never stored this one
    }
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
    if (pending->kind == Pending::Kind::kept) {
        stored = is_kept(folder, pending->name);
    } else if (Failure failure = row_is_stored(folder, *pending, stored)) {
        return failure;
    }
    return add_to_record(folder, stored ? pending->key : void_line(pending->key));
}

// The start of the kept mail's name: when it arrived (UTC, so that the names sort by arrival
// all year) and the first 12 hexadecimal digits of its key.
std::string kept_name_stem(const MailFacts& facts) {
    const std::time_t now = std::time(nullptr);
    const std::tm utc = *std::gmtime(&now); // one thread: its buffer is copied at once
    char when[32] = {};
    std::strftime(when, sizeof when, "%Y-%m-%d_%H%M%S", &utc);
    const std::string_view key = facts.key;
    const std::size_t space = key.rfind(' ');
    const std::string_view hash = space == std::string_view::npos ? key : key.substr(space + 1);
    return std::string(when) + "_" + std::string(hash.substr(0, 12));
}

Delivered keep_mail_aside(const Folder& folder, NativeFile spool, const MailFacts& facts) {
    const std::string& key = facts.key;
    std::string name;
    if (Failure failure = free_kept_name(folder, kept_name_stem(facts), name)) {
        return {failure, Taken::before, {}};
    }
    if (Failure failure = add_to_record(folder, pending_kept_line(name, key))) {
        return {failure, Taken::before, {}};
    }
    if (Failure failure = keep_aside(folder, spool, name)) {
        add_to_record(folder, void_line(key)); // else the next delivery finds it void
        return {failure, Taken::before, {}};
    }
    const std::string why =
        facts.kind == MailKind::report ? "a delivery or read report" : "no form label";
    std::string note =
        "not a registration (" + why + "): kept as " + std::string(kept_folder_name) + "/" + name;
    if (const Failure unrecorded = add_to_record(folder, key)) {
        note += "; " + unrecorded.why + " (the next delivery into the folder completes it)";
    }
    return {{}, Taken::kept, note};
}

Delivered store_row(const Folder& folder, TemporaryFile& decoded, const MailFacts& facts,
                    const std::string& formrow, NativeFile lock) {
    std::int64_t end = 0;
    Failure failure = decoded.store_as_mail();
    failure = failure ? failure : table_end(folder, end);
    failure = failure ? failure
                      : add_to_record(folder, pending_row_line(end, facts.stored_hash, facts.key));
    if (failure) {
        return {failure, Taken::before, {}};
    }
    // From here on the delivery ends only once the record says what became of the row.
    defer_ending(true);
    const FormrowRun run = run_formrow(folder, formrow, lock);
    Delivered delivered;
    delivered.taken = Taken::row;
    if (run.outcome == RowOutcome::stored) {
        if (const Failure unrecorded = add_to_record(folder, facts.key)) {
            delivered.note = "the row is stored, but " + unrecorded.why +
                             " (the next delivery into the folder completes it)";
        }
    } else {
        if (run.outcome == RowOutcome::not_stored) {
            add_to_record(folder, void_line(facts.key)); // else the next delivery finds it void
        }
        delivered.failure = run.failure;
    }
    return delivered;
}

} // namespace

Delivered deliver_spooled_mail(const Folder& folder, NativeFile spool, const std::string& formrow) {
    TemporaryFile decoded(folder); // the mail as it is to be stored
    MailFacts facts;
    NativeFile lock = no_file;
    Failure failure = decoded.create(true);
    failure = failure ? failure : decode_in_own_process(spool, decoded.file(), facts);
    failure = failure ? failure : lock_folder(folder, lock);
    if (failure) {
        return {failure, Taken::before, {}};
    }
    Delivered delivered;
    delivered.registration = facts.kind == MailKind::registration;
    bool recorded = false;
    delivered.failure = settle_pending(folder);
    const std::string keys[] = {facts.key, facts.key_as_before};
    delivered.failure =
        delivered.failure ? delivered.failure : look_up_record(folder, keys, recorded);
    if (!delivered.failure && !recorded) {
        delivered = delivered.registration ? store_row(folder, decoded, facts, formrow, lock)
                                           : keep_mail_aside(folder, spool, facts);
        delivered.registration = facts.kind == MailKind::registration;
    }
    unlock_folder(lock);
    return delivered;
}

} // namespace formrow::deliver
