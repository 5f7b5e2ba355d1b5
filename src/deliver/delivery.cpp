#include "deliver/delivery.hpp"

#include "deliver/cleanup.hpp"
#include "deliver/folder.hpp"
#include "deliver/mail_facts.hpp"
#include "deliver/record/form_mailers.hpp"
#include "deliver/record/record.hpp"
#include "deliver/started_programs.hpp"
#include "fields/booking.hpp"
#include "fields/mail_text.hpp"
#include "fields/row.hpp"
#include "mail/charsets.hpp"
#include "mail/mail_structure.hpp"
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

// Now, in UTC, as the record's lines of answers say when a row was stored.
std::string now_in_record() {
    const std::time_t now = std::time(nullptr);
    const std::tm utc = *std::gmtime(&now); // one thread: its buffer is copied at once
    char when[32] = {};
    std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return when;
}

// The record's lines of a row that is stored: its key, the line of its booking with the time
// and, for a mail with a Message-ID, the line of that mail's booking, in one write (any other
// mail with the same booking is known by them).
std::string stored_row_lines(std::string_view key, const Registration& registration) {
    std::string lines = std::string(key) + "\n" +
                        booking_line_stored(registration.booking_hash, registration.free_text_hash,
                                            registration.name, now_in_record());
    const std::string booked =
        booked_line(key, registration.booking_hash, registration.free_text_hash);
    return booked.empty() ? lines : lines + "\n" + booked;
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
    Registration registration;
    booking_of_stored(*mail, registration);
    lines = stored_row_lines(pending.key, registration);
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
    // Its last 4 KB hold the last line but where a Message-ID is longer than any form mailer's.
    std::string tail;
    constexpr std::size_t last_bytes = 4096;
    if (Failure failure = read_record_tail(folder, last_bytes, tail)) {
        return failure;
    }
    const std::size_t last = tail.find_last_not_of(" \t\r\n");
    if (tail.size() == last_bytes && last != std::string::npos &&
        tail.rfind('\n', last) == std::string::npos) {
        if (Failure failure = read_record_tail(folder, record_piece, tail)) {
            return failure;
        }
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
                        KeptBecause why, Delivered& delivered) {
    const std::string& key = facts.kept_line;
    std::string name;
    if (Failure failure = free_kept_name(folder, kept_name_stem(facts.key), name)) {
        return failure;
    }
    if (Failure failure = add_to_record(folder, pending_kept_line(name, key))) {
        return failure;
    }
    if (Failure failure = keep_aside(folder, spool, name)) {
        add_to_record(folder, void_line(key)); // else the next delivery finds it void
        return failure;
    }
    delivered.kept = why;
    delivered.kept_as = std::string(kept_folder_name) + "/" + name;
    if (const Failure unrecorded = add_to_record(folder, key)) {
        delivered.note = unrecorded.why + " (the next delivery into the folder completes it)";
    }
    return {};
}

// Stores the registration's row under the key given (its own, or the key of a kept mail that
// the office took).
Failure store_row(const Folder& folder, TemporaryFile& text, const Registration& registration,
                  const std::string& key, const std::string& formrow, NativeFile lock,
                  Delivered& delivered) {
    std::int64_t end = 0;
    Failure failure = text.store_as_mail();
    failure = failure ? failure : table_end(folder, end);
    failure = failure ? failure
                      : add_to_record(folder, pending_row_line(end, registration.text_hash, key));
    if (failure) {
        return failure;
    }
    // From here on the delivery ends only once the record says what became of the row.
    defer_ending(true);
    const FormrowRun run = run_formrow(folder, formrow, lock);
    if (run.outcome != RowOutcome::stored) {
        if (run.outcome == RowOutcome::not_stored) {
            add_to_record(folder, void_line(key)); // else the next delivery finds it void
        }
        return run.failure;
    }
    ++delivered.rows;
    if (delivered.recorded_as.empty()) {
        delivered.recorded_as = key;
    }
    if (const Failure unrecorded = add_to_record(folder, stored_row_lines(key, registration))) {
        delivered.note = "the row is stored, but " + unrecorded.why +
                         " (the next delivery into the folder completes it)";
    }
    return {};
}

// Whether the record holds the registration itself: its key (or the one 1.3.0 wrote); found is
// the record's line.
Failure taken_before(const Folder& folder, const Registration& registration, bool& recorded,
                     std::string& found) {
    std::vector<std::string> keys{registration.key};
    if (!registration.key_as_before.empty()) {
        keys.push_back(registration.key_as_before);
    }
    return look_up_record(folder, keys, recorded, &found);
}

// The free text quoted as people read it: in quotes, cut where it is long.
std::string quoted(std::string_view free_text) {
    const bool cut = free_text.size() >= quote_limit;
    return "\"" + std::string(free_text.substr(0, cut ? quote_limit - 3 : free_text.size())) +
           (cut ? "...\"" : "\"");
}

// Whether the registration's booking was taken before, under any key: then what it repeats, as
// the record names it. The same mail by its Message-ID and booking (a mailing list's copy) is
// taken before (before); the same booking a repeat, with another free text an addendum; a form
// whose lines match a line of answers of 1.5.0 or 1.6.0 (which kept neither the dates nor the
// free text) perhaps a repeat.
Failure repeated(const Folder& folder, const Registration& registration, bool& before,
                 std::string& before_line, std::optional<std::string>& repeats) {
    repeats.reset();
    before = false;
    bool recorded = false;
    std::string found;
    if (const std::string booked =
            booked_line(registration.key, registration.booking_hash, registration.free_text_hash);
        !booked.empty()) {
        const std::string lines[] = {booked};
        if (Failure failure = look_up_record(folder, lines, recorded, &found);
            failure || recorded) {
            before = recorded;
            before_line = found;
            return failure;
        }
    }
    const std::string bookings[] = {booking_line(registration.booking_hash)};
    if (Failure failure = look_up_record(folder, bookings, recorded, &found)) {
        return failure;
    }
    if (const std::optional<BookingRecorded> booking =
            recorded ? booking_recorded(found) : std::nullopt) {
        const std::string of =
            (booking->name.empty() ? std::string("a registration") : booking->name) + " stored " +
            (booking->when.empty() ? std::string("earlier") : booking->when);
        repeats = booking->free_text_hash == registration.free_text_hash
                      ? "a repeat of the registration of " + of
                      : "a repeat of the booking of " + of + " with another free text " +
                            quoted(registration.free_text);
        return {};
    }
    const std::string answers[] = {registration.answers};
    if (Failure failure = look_up_record(folder, answers, recorded, &found); failure || !recorded) {
        return failure;
    }
    const std::string when = stored_when(found);
    repeats = "perhaps a repeat of a registration stored " +
              (when.empty() ? std::string("by an earlier version") : when) +
              " (its form's lines are the same; the record of that version knows neither its "
              "dates nor its free text)";
    return {};
}

// For a kept mail that the office takes: whether the registration's row is stored already: as
// taken, or under its own key. The key of the mail's own text is in the record also when the
// mail itself was kept under it (a repeat): then it is no row's.
Failure taken_by_office_before(const Folder& folder, const MailFacts& facts,
                               const Registration& registration, bool& recorded) {
    std::vector<std::string> keys{taken_line(registration.key)};
    if (registration.key != facts.key || facts.kept_line != facts.key) {
        keys.push_back(registration.key);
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

// Each registration of the mail, in order, its row stored unless it was taken before, or its
// answers were (a repeat: no row); the first that cannot be stored ends the delivery (the next
// delivers the rest).
Failure store_rows(const Folder& folder, TemporaryFile& decoded, const MailFacts& facts,
                   Decoding decoding, const std::string& formrow, NativeFile lock,
                   Delivered& delivered) {
    std::int64_t offset = 0;
    for (const Registration& registration : facts.registrations) {
        bool recorded = false;
        std::string found;
        std::optional<std::string> repeats;
        Failure failure = decoding == Decoding::taken
                              ? taken_by_office_before(folder, facts, registration, recorded)
                              : taken_before(folder, registration, recorded, found);
        if (!failure && !recorded && decoding == Decoding::delivered) {
            failure = repeated(folder, registration, recorded, found, repeats);
        }
        if (failure) {
            return failure;
        }
        const std::string key =
            decoding == Decoding::taken ? taken_line(registration.key) : registration.key;
        if (recorded) {
            ++delivered.before;
            if (delivered.recorded_as.empty()) {
                delivered.recorded_as = found;
            }
        } else if (repeats) {
            delivered.repeats.push_back(std::move(*repeats));
        } else if (facts.registrations.size() == 1) {
            if (Failure failed =
                    store_row(folder, decoded, registration, key, formrow, lock, delivered)) {
                return failed;
            }
        } else {
            TemporaryFile text(folder);
            Failure failed = text_of(decoded.file(), offset, registration, text);
            failed = failed ? failed
                            : store_row(folder, text, registration, key, formrow, lock, delivered);
            if (failed) {
                return failed;
            }
        }
        offset += static_cast<std::int64_t>(registration.size);
    }
    return {};
}

// What the folder knows of the senders' form mailers; nothing where the file is missing, does
// not read, or others may change it (then it is made anew).
FormMailers form_mailers_of(const Folder& folder) {
    constexpr std::size_t limit = std::size_t{4} << 20;
    std::optional<std::string> text;
    OthersMayChange others;
    if (read_folder_file(folder, form_mailers_name, limit, text, &others) || !text ||
        !others.who.empty()) {
        return {};
    }
    return FormMailers::read(*text);
}

// The sender's form mailer's lines learned from a registration it sent; the office told, once,
// when its form changed. What the folder knows is written whole with the account's rights alone;
// where that fails it is learned again from later mails, and nothing else depends on it.
void learn_from(const Folder& folder, const MailFacts& facts, FormMailers& mailers,
                Delivered& delivered) {
    const bool taken = delivered.rows > 0 || delivered.before > 0 || !delivered.repeats.empty();
    if (facts.own_form_sent && taken && !facts.registrations.empty()) {
        std::vector<std::string> fingerprints;
        for (const LineAround& line : facts.around) {
            fingerprints.push_back(line.fingerprint);
        }
        const std::uint32_t labels = facts.registrations.front().labels_found;
        if (const std::uint32_t missing =
                mailers.note_registration(facts.sender, fingerprints, labels)) {
            delivered.form_changed = "the registrations from " + facts.sender +
                                     " come without the form's " + fields::label_texts(missing) +
                                     " now (columns " + fields::label_names(missing) +
                                     "), which its registrations had until now: those columns "
                                     "stay empty; see \"When the form changed\" in the guide";
        }
    } else if (facts.kept == KeptBecause::unreadable && mailers.note_unreadable(facts.sender)) {
        delivered.form_changed = "a mail from " + facts.sender +
                                 " holds the form with labels formrow cannot read, where its "
                                 "registrations gave rows until now: it is kept as " +
                                 delivered.kept_as + "; see \"When the form changed\" in the guide";
    }
    if (mailers.changed()) {
        TemporaryFile file(folder);
        Failure failure = file.create(true);
        failure = failure ? failure : file.keep_to_account();
        if (!failure && write_all(file.file(), mailers.text())) {
            file.store_over(form_mailers_name);
        }
    }
    if (!delivered.form_changed.empty()) {
        const std::string when = stored_when("answers " + now_in_record() + " x");
        append_to_file(folder, form_changed_file,
                       mail::utf8_of_windows_1252(when + ": " + delivered.form_changed) + "\r\n",
                       Flush::no);
    }
}

// The SHA-256 of the file's bytes, read in pieces; nullopt when a read fails.
std::optional<std::string> hash_of_file(NativeFile file, std::int64_t size) {
    constexpr std::size_t piece = std::size_t{1} << 20;
    std::string bytes;
    std::int64_t at = 0;
    bool failed = false;
    const std::string hash =
        platform::hex_of(platform::sha256_of_pieces([&](std::string_view& next) {
            if (at >= size || failed) {
                return false;
            }
            const auto length = static_cast<std::size_t>(std::min<std::int64_t>(size - at, piece));
            failed = static_cast<bool>(read_file_part(file, at, length, bytes));
            at += static_cast<std::int64_t>(length);
            next = bytes;
            return !failed;
        }));
    return failed ? std::nullopt : std::optional<std::string>(hash);
}

// A mail larger than a delivery decodes: kept aside as it came, once (its record line is the
// hash of its bytes), never decoded, so that its size takes no memory.
Delivered keep_too_large(const Folder& folder, NativeFile spool, std::int64_t size) {
    Delivered delivered;
    delivered.named = "a mail of " + std::to_string(size) + " bytes";
    const std::optional<std::string> hash = hash_of_file(spool, size);
    NativeFile lock = no_file;
    Failure failure = hash ? lock_folder(folder, lock) : because("cannot read the mail again");
    failure = failure ? failure : settle_pending(folder);
    MailFacts facts;
    facts.key = hash.value_or("");
    facts.kept_line = facts.key;
    bool recorded = false;
    const std::string keys[] = {facts.key};
    failure = failure ? failure : look_up_record(folder, keys, recorded);
    if (!failure && !recorded) {
        delivered.size = size;
        failure = keep_mail_aside(folder, spool, facts, KeptBecause::too_large, delivered);
    }
    if (!failure) {
        delivered.recorded_as = facts.key;
    }
    unlock_folder(lock);
    delivered.failure = failure;
    delivered.taken = delivered.kept != KeptBecause::none ? Taken::kept : Taken::before;
    return delivered;
}

// A delivery of the mail in spool, decoded as delivered or as taken by the office.
Delivered deliver(const Folder& folder, NativeFile spool, const std::string& formrow,
                  Decoding decoding) {
    const std::optional<std::int64_t> size = file_size(spool);
    if (size && *size > mail_size_limit) {
        if (decoding == Decoding::taken) {
            Delivered refused;
            refused.size = *size;
            refused.failure =
                because("it is " + std::to_string(*size) + " bytes, more than a delivery reads (" +
                        std::to_string(mail_size_limit >> 20) +
                        " MB): open it in a mail program and type its row in");
            return refused;
        }
        return keep_too_large(folder, spool, *size);
    }
    TemporaryFile decoded(folder); // the texts of the registrations it holds
    MailFacts facts;
    NativeFile lock = no_file;
    Failure failure = decoded.create(true);
    failure = failure ? failure : decode_in_own_process(spool, decoded.file(), facts, decoding);
    failure = failure ? failure : lock_folder(folder, lock);
    Delivered delivered;
    if (failure) {
        delivered.failure = failure;
        return delivered;
    }
    delivered.registration = !facts.registrations.empty();
    delivered.date = facts.date;
    delivered.from = facts.from;
    delivered.subject = facts.subject;
    delivered.named = facts.key.starts_with('<') ? facts.key.substr(0, facts.key.find(' '))
                                                 : "a mail without Message-ID";
    failure = settle_pending(folder);
    FormMailers mailers;
    if (!failure && decoding == Decoding::delivered) {
        mailers = form_mailers_of(folder);
        judge_words_again(facts, [&](std::string_view fingerprint) {
            return mailers.knows_line(facts.sender, fingerprint);
        });
    }
    failure =
        failure ? failure : store_rows(folder, decoded, facts, decoding, formrow, lock, delivered);
    const KeptBecause why = facts.kept != KeptBecause::none ? facts.kept
                            : delivered.repeats.empty()     ? KeptBecause::none
                                                            : KeptBecause::repeat;
    if (!failure && why != KeptBecause::none && decoding == Decoding::delivered) {
        std::vector<std::string> keys{facts.kept_line};
        if (facts.kept_line == facts.key) {
            keys.push_back(facts.key_as_before);
        }
        bool recorded = false;
        std::string found;
        failure = look_up_record(folder, keys, recorded, &found);
        if (!failure && !recorded) {
            failure = keep_mail_aside(folder, spool, facts, why, delivered);
            found = facts.kept_line;
        }
        if (!failure && delivered.recorded_as.empty()) {
            delivered.recorded_as = found;
        }
    }
    if (!failure && decoding == Decoding::delivered) {
        learn_from(folder, facts, mailers, delivered);
    }
    unlock_folder(lock);
    delivered.failure = failure;
    delivered.taken = delivered.rows > 0                    ? Taken::row
                      : delivered.kept != KeptBecause::none ? Taken::kept
                                                            : Taken::before;
    return delivered;
}

} // namespace

std::string what_became(const Delivered& delivered) {
    std::string said;
    const auto add = [&](const std::string& part) { said += (said.empty() ? "" : "; ") + part; };
    const std::string rows = delivered.rows == 1  ? std::string("the row is stored")
                             : delivered.rows > 1 ? std::to_string(delivered.rows) + " rows stored"
                                                  : std::string();
    const bool words = delivered.kept == KeptBecause::words;
    if (words && delivered.rows > 0) {
        add(std::string("its own words besides the registration") +
            (delivered.rows > 1 ? "s" : "") + " it carries: " + rows);
    } else if (!rows.empty()) {
        add(rows);
    }
    if (delivered.before > 0 && (delivered.rows > 0 || !delivered.repeats.empty())) {
        add(std::to_string(delivered.before) + " taken before");
    }
    for (const std::string& repeated : delivered.repeats) {
        add(repeated + ": no second row");
    }
    if (!delivered.taken_from.empty()) {
        add("taken from " + delivered.taken_from + " (now " + delivered.taken_as + ")");
    }
    if (delivered.kept != KeptBecause::none) {
        std::string why;
        switch (delivered.kept) {
        case KeptBecause::no_form:
            why = "not a registration (no form)";
            break;
        case KeptBecause::unreadable:
            why = "not a registration (no form formrow can read)";
            break;
        case KeptBecause::reply:
            why = "not a registration (a reply)";
            break;
        case KeptBecause::report:
            why = "not a registration (a delivery or read report)";
            break;
        case KeptBecause::auto_reply:
            why = "not a registration (an automatic reply)";
            break;
        case KeptBecause::words:
            why = delivered.rows > 0 ? ""
                  : !delivered.repeats.empty()
                      ? "with words of its own"
                      : "its own words besides a registration taken before";
            break;
        case KeptBecause::too_many:
            why = "it holds more mails than are read (" + std::to_string(mail::forwarded_limit) +
                  "): the others are not taken";
            break;
        case KeptBecause::parts_differ:
            why = "its plain text and its HTML hold the form with other answers: the row is of "
                  "the one with more of them; for a look";
            break;
        case KeptBecause::too_large:
            why = "not read: it is " + std::to_string(delivered.size) +
                  " bytes, more than a delivery reads (" + std::to_string(mail_size_limit >> 20) +
                  " MB), so it is kept as it came (open it in a mail program)";
            break;
        case KeptBecause::outlook:
            why = delivered.rows > 0 ? "it also holds an Outlook part (winmail.dat) that formrow "
                                       "cannot read: for a look"
                                     : "not a registration formrow can read (an Outlook part, "
                                       "winmail.dat: open it in Outlook)";
            break;
        case KeptBecause::repeat:
        case KeptBecause::none:
            break;
        }
        add((why.empty() ? std::string() : why + ": ") + "kept as " + delivered.kept_as);
    }
    if (said.empty()) {
        said = "taken before (in the record): nothing stored again";
    }
    if (!delivered.form_changed.empty()) {
        add("the form changed: " + delivered.form_changed);
    }
    if (!delivered.note.empty()) {
        add(delivered.note);
    }
    return said;
}

std::string log_line(const Delivered& delivered) {
    return delivered.named + ": " +
           (delivered.failure ? "deferred: " + delivered.failure.why : what_became(delivered));
}

Delivered deliver_spooled_mail(const Folder& folder, NativeFile spool, const std::string& formrow) {
    return deliver(folder, spool, formrow, Decoding::delivered);
}

std::optional<std::string> kept_mail_name(std::string_view given) {
    std::string_view name = given;
    if (const std::size_t slash = given.find_last_of("/\\"); slash != std::string_view::npos) {
        std::string_view folder = given.substr(0, slash);
        folder = folder.substr(folder.find_last_of("/\\") == std::string_view::npos
                                   ? 0
                                   : folder.find_last_of("/\\") + 1);
        if (folder != kept_folder_name) {
            return std::nullopt;
        }
        name = given.substr(slash + 1);
    }
    if (name.empty() || name.starts_with('.') || name.find(':') != std::string_view::npos) {
        return std::nullopt;
    }
    return std::string(name);
}

Delivered take_kept_mail(const Folder& folder, std::string_view name, const std::string& formrow) {
    Delivered delivered;
    NativeFile kept = no_file;
    if (Failure failure = open_kept_mail(folder, name, kept)) {
        delivered.failure = failure;
        return delivered;
    }
    delivered = deliver(folder, kept, formrow, Decoding::taken);
    close_file(kept);
    if (!delivered.failure && delivered.rows > 0) {
        std::string now_named;
        if (const Failure unnamed = mark_kept_mail_taken(folder, name, now_named)) {
            delivered.note = "the row is stored, but " + unnamed.why;
        } else {
            delivered.taken_from = std::string(kept_folder_name) + "/" + std::string(name);
            delivered.taken_as = std::string(kept_folder_name) + "/" + now_named;
        }
    }
    return delivered;
}

} // namespace formrow::deliver
