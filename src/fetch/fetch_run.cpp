#include "fetch/fetch_run.hpp"

#include "deliver/cleanup.hpp"
#include "deliver/delivery.hpp"
#include "deliver/folder.hpp"
#include "fetch/handed_over.hpp"
#include "fetch/settings/folder_settings.hpp"
#include "mail/charsets.hpp"
#include "mail/mail_decoding.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>

namespace formrow::fetch {
namespace {

using deliver::because;
using deliver::Delivered;
using deliver::Failure;
using deliver::TemporaryFile;

constexpr std::size_t state_limit = std::size_t{64} << 20;
// The settings' steps on the server are sent for this many mails at once (and at the end).
constexpr std::size_t after_batch = 100;

int status_of(Trouble trouble) {
    switch (trouble) {
    case Trouble::refused:
        return fetch_refused;
    case Trouble::missing:
        return fetch_settings;
    default:
        return fetch_later;
    }
}

std::string after_step(const Settings& settings) {
    switch (settings.after) {
    case AfterTaken::keep:
        break;
    case AfterTaken::mark_read:
        return "marking it read";
    case AfterTaken::flag:
        return "flagging it";
    case AfterTaken::move:
        return "moving it to " + settings.move_to;
    case AfterTaken::remove:
        return "deleting it";
    }
    return "nothing";
}

// Whether the settings' step applies to a mail taken: every step to every mail, but a move only
// to a mail whose row is in the table (a mail kept aside stays where it is).
bool step_applies(const Settings& settings, const Delivered& delivered) {
    return settings.after != AfterTaken::keep &&
           (settings.after != AfterTaken::move || delivered.registration);
}

// The state written anew, whole, in place of the old one: written apart, its rights the
// account's alone, flushed, then given the name.
Failure save_state(const deliver::Folder& folder, const HandedOver& state) {
    TemporaryFile file(folder);
    Failure failure = file.create(true);
    failure = failure ? failure : file.keep_to_account();
    failure = failure ? failure
              : deliver::write_all(file.file(), handed_over_text(state))
                  ? Failure{}
                  : because("cannot write " + std::string(handed_over_file), errno);
    return failure ? failure : file.store_over(handed_over_file);
}

// The folder's state of this mailbox. A state of another mailbox or UIDVALIDITY counts for
// nothing, and is replaced at once by one that names this mailbox, before any UID is noted. A
// state that anyone but the account may change is not used (refused: it says which mails may be
// moved or deleted on the server).
Failure load_state(const deliver::Folder& folder, const std::string& mailbox,
                   const std::string& validity, HandedOver& state, bool& fresh,
                   std::string& refused) {
    std::optional<std::string> text;
    deliver::OthersMayChange others;
    if (Failure failure =
            deliver::read_folder_file(folder, handed_over_file, state_limit, text, &others)) {
        return failure;
    }
    if (text && !others.who.empty()) {
        refused = not_this_accounts_alone(folder, handed_over_file, handed_over_file,
                                          "which mails were taken, and may be moved or deleted "
                                          "on the server",
                                          others, "640");
        return {};
    }
    state = read_handed_over(text.value_or(""));
    fresh = state.mailbox != mailbox || state.uid_validity != validity;
    if (!fresh) {
        return {};
    }
    state = HandedOver{};
    state.mailbox = mailbox;
    state.uid_validity = validity;
    return save_state(folder, state);
}

// The Message-ID of a record's line ("<id> HASH"), as the mail has it; empty for a line
// without one.
std::string message_id_of(std::string_view line) {
    const std::size_t space = line.find(' ');
    if (!line.starts_with('<') || space == std::string_view::npos) {
        return {};
    }
    const auto hex = [](char c) {
        return c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    };
    std::string id;
    for (std::size_t at = 0; at < space; ++at) {
        if (line[at] == '%' && at + 2 < space && hex(line[at + 1]) >= 0 && hex(line[at + 2]) >= 0) {
            id += static_cast<char>(hex(line[at + 1]) * 16 + hex(line[at + 2]));
            at += 2;
        } else {
            id += line[at];
        }
    }
    return id;
}

// One run, step by step, with what it has counted.
class Run {
public:
    Run(const deliver::Folder& folder, const Settings& settings, std::string secret,
        const std::string& formrow, FetchRun& run)
        : folder_(folder), settings_(settings), formrow_(formrow), run_(run),
          mailbox_(settings, std::move(secret)),
          where_(settings.server + ":" + std::to_string(settings.port_in_use()) + ", " +
                 settings.account + ", " + settings.mailbox) {}

    void go() {
        if (MailboxFailure trouble = mailbox_.open()) {
            return refused_at_start(trouble);
        }
        const std::string validity = mailbox_.uid_validity();
        bool fresh = false;
        std::string refused;
        if (Failure failure = load_state(
                folder_, settings_.server + " " + settings_.account + " " + settings_.mailbox,
                validity, state_, fresh, refused)) {
            return run_.fail(fetch_later,
                             "mailbox " + where_ + ": " + failure.why + "; nothing fetched");
        }
        if (!refused.empty()) {
            return run_.fail(fetch_settings, refused);
        }
        std::vector<std::uint32_t> uids;
        bool whole = false;
        if (MailboxFailure trouble = search(uids, whole)) {
            return refused_at_start(trouble);
        }
        // The mails not handed over yet, those whose answers broke a connection in an earlier
        // run first: each is tried alone, before the others, which it then holds back no more.
        std::vector<std::uint32_t> fresh_uids;
        std::copy_if(uids.begin(), uids.end(), std::back_inserter(fresh_uids),
                     [&](std::uint32_t uid) { return !settled(uid); });
        std::stable_partition(fresh_uids.begin(), fresh_uids.end(),
                              [&](std::uint32_t uid) { return state_.broken.contains(uid); });
        run_.say("mailbox " + where_ + ": " +
                 std::to_string(all_listed_ ? uids.size() : mailbox_.count()) + " mails, " +
                 std::to_string(fresh_uids.size()) + " not handed over yet");
        if (!whole) {
            run_.fail(fetch_later, "(the server holds " + std::to_string(mailbox_.count()) +
                                       " mails but named " + std::to_string(uids.size()) +
                                       ": the others at a later run)");
        }
        if (fresh && !fresh_uids.empty() && fresh_uids.size() < uids.size()) {
            run_.say("(the mailbox's UIDVALIDITY changed: every mail is handed over again, and "
                     "the record knows each one taken)");
        }
        // Steps that an earlier run left undone (it was ended, or the server refused them): of
        // the mails still there (all of those known, when only the new ones were asked for and
        // the folder holds as many as it should).
        std::set<std::uint32_t> present(uids.begin(), uids.end());
        for (const auto* undone : {&state_.after_due, &state_.copying, &state_.copied}) {
            for (const auto& [uid, proof] : *undone) {
                if (!all_listed_ || present.contains(uid)) {
                    due_.push_back(uid);
                }
            }
        }
        take(fresh_uids);
        tell_form_changes(uids, present);
        do_after_steps();
        if (whole && all_listed_) {
            forget_gone(present);
        }
        if (whole) {
            note_known(uids);
        }
        save_if_changed();
        // Each mail looked at is counted once, so that the counts add up to them.
        run_.say("done: " + std::to_string(looked_) +
                 " mails looked at: " + std::to_string(with_rows_) + " with rows (" +
                 std::to_string(stored_) + " rows stored), " + std::to_string(kept_) +
                 " kept aside, " + std::to_string(before_) + " taken before, " +
                 std::to_string(later_) + " left for a later run, " + std::to_string(too_large_) +
                 " too large, " + std::to_string(unreadable_) + " unreadable" +
                 (gone_ > 0 ? ", " + std::to_string(gone_) + " gone" : "") +
                 (steps_left_ > 0 ? "; " + std::to_string(steps_left_) + " still to be " +
                                        after_done_word() + " at the next run"
                                  : ""));
    }

private:
    // Whether nothing more is to be done with the mail of this UID: handed over, or not read for
    // good (too large, or its answer broke the connection too often).
    bool settled(std::uint32_t uid) const {
        return state_.uids.contains(uid) || state_.too_large.contains(uid) ||
               state_.unreadable.contains(uid);
    }

    // The UIDs to look at: those above the ones handed over, when the state knows the folder
    // and the folder holds what the state knows and the new ones (a bare session's cost,
    // whatever the size of the mailbox); else every UID (UID SEARCH ALL). whole: what was
    // seen adds up to what the server says the folder holds; all_listed_ says which it was.
    MailboxFailure search(std::vector<std::uint32_t>& uids, bool& whole) {
        if (state_.exists > 0 && state_.highest_seen > 0) {
            if (MailboxFailure trouble = mailbox_.uids_from(state_.handed_over_up_to + 1, uids)) {
                return trouble;
            }
            const auto arrived = static_cast<std::uint32_t>(
                std::count_if(uids.begin(), uids.end(),
                              [&](std::uint32_t uid) { return uid > state_.highest_seen; }));
            if (mailbox_.count() == state_.exists + arrived) {
                whole = true;
                all_listed_ = false;
                return {};
            }
        }
        all_listed_ = true;
        return mailbox_.uids(uids, whole);
    }

    // What this run leaves known of the folder: how many mails it holds now (after this run's
    // steps), the highest UID seen, and up to which UID every mail is handed over.
    void note_known(const std::vector<std::uint32_t>& listed) {
        const std::uint32_t exists = mailbox_.count();
        std::uint32_t highest = state_.highest_seen;
        std::uint32_t up_to = all_known_before(listed, all_listed_ ? 0 : state_.handed_over_up_to);
        for (const std::uint32_t uid : listed) {
            highest = std::max(highest, uid);
        }
        if (exists != state_.exists || highest != state_.highest_seen ||
            up_to != state_.handed_over_up_to) {
            state_.exists = exists;
            state_.highest_seen = highest;
            state_.handed_over_up_to = up_to;
            changed_ = true;
        }
    }

    // The highest UID up to which every mail is handed over (or not read, too large): from
    // the one known so before the listed mails (0 when they are all of the folder's) on.
    std::uint32_t all_known_before(const std::vector<std::uint32_t>& listed,
                                   std::uint32_t from) const {
        std::uint32_t up_to = from;
        for (const std::uint32_t uid : listed) {
            if (!settled(uid)) {
                return std::max(up_to, uid - 1);
            }
            up_to = std::max(up_to, uid);
        }
        return listed.empty() && from == 0 ? 0 : up_to;
    }

    void refused_at_start(const MailboxFailure& trouble) {
        const std::string how = trouble.trouble == Trouble::unreachable ? "cannot be reached: "
                                : trouble.trouble == Trouble::refused   ? "refused: "
                                                                        : "";
        run_.fail(status_of(trouble.trouble),
                  "mailbox " + where_ + ": " + how + trouble.why + "; nothing changed");
    }

    std::string after_done_word() const {
        switch (settings_.after) {
        case AfterTaken::mark_read:
            return "marked read";
        case AfterTaken::flag:
            return "flagged";
        case AfterTaken::move:
            return "moved";
        case AfterTaken::remove:
            return "deleted";
        case AfterTaken::keep:
            break;
        }
        return "done";
    }

    void left_for_later(const std::string& mail, const std::string& why) {
        ++later_;
        run_.fail(fetch_later, mail + ": left for later: " + why);
    }

    // A line on how far a long run is: every 100 mails or 10 seconds, whichever comes later.
    void tell_progress(std::size_t taken, std::size_t total) {
        constexpr std::size_t mails_between = 100;
        constexpr auto time_between = std::chrono::seconds(10);
        const auto now = std::chrono::steady_clock::now();
        if (!run_.on_progress || total <= mails_between || taken < told_taken_ + mails_between ||
            now < told_at_ + time_between) {
            return;
        }
        told_taken_ = taken;
        told_at_ = now;
        const auto since_start =
            std::chrono::duration_cast<std::chrono::milliseconds>(now - started_at_);
        char seconds[32] = {};
        std::snprintf(seconds, sizeof seconds, "%.1f", since_start.count() / 1000.0);
        run_.on_progress(std::to_string(taken) + " of " + std::to_string(total) +
                         " mails taken in " + seconds + " s (" + std::to_string(stored_) +
                         " rows stored, " + std::to_string(kept_) + " kept aside, " +
                         std::to_string(later_) + " left for later)");
    }

    // The mail as the protocol names it: its UID and, so that the office finds it in a mail
    // program, its date, sender and subject (decoded, in Windows-1252; the protocol's lines are
    // UTF-8, as the settings are).
    static std::string named(std::uint32_t uid, const std::string& date, const std::string& from,
                             const std::string& subject) {
        std::string shown = mail::utf8_of_windows_1252(date);
        if (!from.empty()) {
            shown.append(shown.empty() ? "" : ", ")
                .append("from ")
                .append(mail::utf8_of_windows_1252(from));
        }
        if (!subject.empty()) {
            shown.append(shown.empty() ? "" : ", ")
                .append("\"")
                .append(mail::utf8_of_windows_1252(subject))
                .append("\"");
        }
        return "mail " + std::to_string(uid) + (shown.empty() ? "" : " (" + shown + ")");
    }

    // The same for a mail not read whole: its header lines asked of the server (a server that
    // breaks the connection for them too gets a new one).
    std::string named_by_server(std::uint32_t uid) {
        std::string lines;
        if (const MailboxFailure trouble = mailbox_.header_lines(uid, lines)) {
            if (trouble.trouble != Trouble::failed) {
                connect_again();
            }
            return "mail " + std::to_string(uid);
        }
        if (lines.empty()) {
            return "mail " + std::to_string(uid);
        }
        const mail::DecodedMail headers = mail::decode_mail(lines + "\r\n");
        return named(uid, headers.date, headers.from, headers.subject);
    }

    // A new connection after one that a mail ended: as many as a run needs, within a bound, so
    // that a mail that breaks every connection holds back no other for long.
    bool connect_again() {
        constexpr int most_reconnections = 20;
        if (++reconnections_ > most_reconnections) {
            run_.fail(fetch_later, "mailbox " + where_ + ": " + std::to_string(most_reconnections) +
                                       " connections were ended in this run: the other mails at "
                                       "the next run");
            return false;
        }
        return reconnect();
    }

    // A mail whose answer broke the connection (it ends within the mail, or breaks IMAP): noted
    // with the runs it broke in, and tried again first at the next run; after broken_runs_limit
    // runs it is said once as one to take in a mail program and not asked for again.
    void broke_connection(std::uint32_t uid, const std::string& why) {
        const std::uint32_t runs = ++state_.broken[uid];
        changed_ = true;
        if (!connect_again()) {
            left_for_later("mail " + std::to_string(uid), "cannot fetch it: " + why);
            return;
        }
        const std::string mail = named_by_server(uid);
        if (runs < broken_runs_limit) {
            left_for_later(mail, "cannot fetch it: " + why +
                                     " (its answer broke the connection in " +
                                     std::to_string(runs) +
                                     " of the runs; it is tried first at "
                                     "the next run)");
            return;
        }
        state_.broken.erase(uid);
        state_.unreadable.insert(uid);
        ++unreadable_;
        run_.say(mail + ": formrow-fetch cannot read it: its answer broke the connection in " +
                 std::to_string(runs) + " runs (" + why +
                 "): left on the server, not asked for again (take it by hand in a mail "
                 "program)");
    }

    void take(const std::vector<std::uint32_t>& fresh_uids) {
        told_at_ = std::chrono::steady_clock::now();
        started_at_ = told_at_;
        for (std::size_t at = 0; at < fresh_uids.size(); ++at) {
            tell_progress(at, fresh_uids.size());
            if (deliver::ending_requested()) {
                run_.fail(fetch_later, "ended by a signal: the other mails at the next run");
                return;
            }
            const std::uint32_t uid = fresh_uids[at];
            const std::string mail = "mail " + std::to_string(uid);
            run_.anything = true;
            ++looked_;
            TemporaryFile spool(folder_);
            Failure failure = spool.create(false);
            failure = failure ? failure : spool.drop_name();
            if (failure) {
                return left_for_later(mail, failure.why);
            }
            bool gone = false;
            const MailboxFailure trouble = mailbox_.fetch(
                uid,
                [&](std::string_view piece) { return deliver::write_all(spool.file(), piece); },
                gone);
            if (trouble.trouble == Trouble::ended) {
                --looked_; // not taken: at the next run
                run_.fail(fetch_later,
                          "ended by a signal: " + mail + " and the others at the next run");
                return;
            }
            if (trouble.trouble == Trouble::too_large) {
                // Not read, and not asked for again: said once, here.
                state_.too_large[uid] = trouble.size;
                changed_ = true;
                ++too_large_;
                if (!connect_again()) {
                    run_.say(mail + ": " + trouble.why + ": left on the server, not fetched");
                    return;
                }
                run_.say(named_by_server(uid) + ": " + trouble.why +
                         ": left on the server, not fetched (take it by hand in a mail program)");
                continue;
            }
            if (trouble.trouble == Trouble::broken) {
                broke_connection(uid, trouble.why);
                continue;
            }
            if (trouble) {
                left_for_later(mail, "cannot fetch it: " + trouble.why);
                if (trouble.trouble == Trouble::failed) {
                    continue;
                }
                // The connection is gone. After a mail that came too slowly the others are
                // taken over a new one; else (the server went away) they wait for the next run.
                if (trouble.trouble != Trouble::too_slow || !connect_again()) {
                    return;
                }
                continue;
            }
            if (gone) {
                ++gone_;
                run_.say(mail + ": gone from the mailbox before it was fetched");
                continue;
            }
            const Delivered delivered =
                deliver::deliver_spooled_mail(folder_, spool.file(), formrow_);
            const std::string shown = named(uid, delivered.date, delivered.from, delivered.subject);
            if (delivered.failure.others_may_change) {
                // The record that says what is taken could be anyone's: nothing more is taken,
                // and nothing is done on the server, until a person mends its rights.
                ++later_;
                run_.fail(fetch_settings, shown + ": left for later: " + delivered.failure.why);
                return;
            }
            if (delivered.failure) {
                left_for_later(shown, delivered.failure.why);
                continue;
            }
            note_taken(uid, step_applies(settings_, delivered), delivered.recorded_as);
            run_.say(shown + ": " + mail::utf8_of_windows_1252(deliver::what_became(delivered)));
            stored_ += delivered.rows;
            with_rows_ += delivered.rows > 0 ? 1 : 0;
            kept_ += delivered.rows == 0 && delivered.kept != deliver::KeptBecause::none ? 1 : 0;
            before_ += delivered.rows == 0 && delivered.kept == deliver::KeptBecause::none ? 1 : 0;
            if (!delivered.form_changed.empty()) {
                form_changes_.push_back(delivered.form_changed);
            }
            if (due_.size() >= after_batch) {
                do_after_steps();
            } else if (at % after_batch == after_batch - 1) {
                save_if_changed();
            }
        }
    }

    // Each change of the form that the deliveries found, as one mail in the mailbox folder (the
    // office sees it where the registrations arrive), noted as handed over so that it is never
    // taken as a mail; its UID joins those listed.
    void tell_form_changes(std::vector<std::uint32_t>& listed, std::set<std::uint32_t>& present) {
        for (const std::string& change : form_changes_) {
            const std::string id = "<formrow-notice-" + std::to_string(std::time(nullptr)) + "-" +
                                   std::to_string(++notices_) + "@" + settings_.server + ">";
            std::uint32_t uid = 0;
            if (MailboxFailure trouble = mailbox_.append(notice_mail(id, change), id, uid)) {
                run_.say("(the notice that the form changed is not in the mailbox: " + trouble.why +
                         "; it is in " + std::string(deliver::form_changed_file) + ")");
                continue;
            }
            if (uid != 0) {
                state_.uids.insert(uid);
                listed.push_back(uid);
                present.insert(uid);
                changed_ = true;
            }
        }
        std::sort(listed.begin(), listed.end());
    }

    // The notice as a mail of the account's to itself, in UTF-8.
    std::string notice_mail(const std::string& id, const std::string& change) const {
        const std::time_t now = std::time(nullptr);
        const std::tm utc = *std::gmtime(&now); // one thread: its buffer is copied at once
        char date[64] = {};
        std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S +0000", &utc);
        const std::string utf8 = mail::utf8_of_windows_1252(change);
        return "From: formrow-fetch <" + settings_.account + ">\r\nTo: <" + settings_.account +
               ">\r\nSubject: formrow: the form changed\r\nDate: " + date +
               "\r\nMessage-ID: " + id +
               "\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
               "Content-Transfer-Encoding: 8bit\r\n\r\nformrow-fetch found that the form "
               "changed:\r\n\r\n" +
               utf8 + ".\r\n\r\nIt says so once; the same stands in " +
               std::string(deliver::form_changed_file) + " in the folder of the table.\r\n";
    }

    bool reconnect() {
        if (MailboxFailure trouble = mailbox_.open()) {
            run_.fail(status_of(trouble.trouble),
                      "mailbox " + where_ + ": cannot go on: " + trouble.why);
            return false;
        }
        if (mailbox_.uid_validity() != state_.uid_validity) {
            run_.fail(fetch_later, "mailbox " + where_ +
                                       ": its UIDVALIDITY changed during the run: the other "
                                       "mails at the next run");
            return false;
        }
        return true;
    }

    // The mail is taken: noted as such (written with the next state), with the settings' step
    // still to do where it applies, and the record's line that shows it taken.
    void note_taken(std::uint32_t uid, bool step, const std::string& proof) {
        state_.uids.insert(uid);
        state_.broken.erase(uid);
        if (step) {
            state_.after_due[uid] = proof;
            due_.push_back(uid);
        }
        changed_ = true;
    }

    void save_if_changed() {
        if (!changed_) {
            return;
        }
        if (const Failure failure = save_state(folder_, state_)) {
            run_.say("(cannot write " + std::string(handed_over_file) + ": " + failure.why +
                     "; the mails are taken again at the next run, and the record knows them)");
            return;
        }
        changed_ = false;
    }

    // The proof of each UID due, in the state.
    const std::string& proof_of(std::uint32_t uid) const {
        static const std::string none;
        for (const auto* kept : {&state_.copied, &state_.copying, &state_.after_due}) {
            if (const auto found = kept->find(uid); found != kept->end()) {
                return found->second;
            }
        }
        return none;
    }

    // A step is done only for a mail whose row or kept copy the record holds, by the line
    // noted when it was taken: one whose line is not there (a record edited to take it again,
    // a state of 1.5.0 without the line) is dropped from the state, so that the next run takes
    // it again.
    void keep_only_recorded() {
        std::vector<std::string> proofs;
        for (const std::uint32_t uid : due_) {
            proofs.push_back(proof_of(uid));
        }
        std::vector<bool> held;
        if (const Failure failure = deliver::look_up_record_each(folder_, proofs, held)) {
            run_.fail(failure.others_may_change ? fetch_settings : fetch_later,
                      std::to_string(due_.size()) + " mails taken, but " + after_step(settings_) +
                          " waits: " + failure.why);
            steps_left_ += due_.size();
            due_.clear();
            return;
        }
        std::vector<std::uint32_t> recorded;
        for (std::size_t i = 0; i < due_.size(); ++i) {
            if (held[i]) {
                recorded.push_back(due_[i]);
                continue;
            }
            const std::uint32_t uid = due_[i];
            run_.say("mail " + std::to_string(uid) + ": not " + after_done_word() +
                     ": the record does not know it as taken; it is taken again at the next run");
            state_.uids.erase(uid);
            state_.after_due.erase(uid);
            state_.copying.erase(uid);
            state_.copied.erase(uid);
            state_.handed_over_up_to = std::min(state_.handed_over_up_to, uid - 1);
            changed_ = true;
        }
        due_ = std::move(recorded);
    }

    // Marks the UIDs as done with all.
    void all_done(const std::vector<std::uint32_t>& uids) {
        for (const std::uint32_t uid : uids) {
            state_.after_due.erase(uid);
            state_.copying.erase(uid);
            state_.copied.erase(uid);
        }
        changed_ = true;
    }

    // A move on a server without MOVE: a copy, noted before it is sent ("copying") and once it is
    // done ("copied"), so that no copy is sent twice: a copy that a killed run may have done is
    // looked for in move_to first. Then the originals deleted.
    MailboxFailure move_by_copy(std::vector<std::uint32_t> uids) {
        std::vector<std::uint32_t> unsure;
        std::vector<std::string> ids;
        for (const std::uint32_t uid : uids) {
            if (const auto found = state_.copying.find(uid); found != state_.copying.end()) {
                unsure.push_back(uid);
                ids.push_back(message_id_of(found->second));
            }
        }
        if (!unsure.empty()) {
            std::vector<bool> in_target;
            if (MailboxFailure trouble = mailbox_.held_by_target(ids, in_target)) {
                return trouble;
            }
            for (std::size_t i = 0; i < unsure.size(); ++i) {
                if (in_target[i]) {
                    state_.copied[unsure[i]] = state_.copying[unsure[i]];
                    state_.copying.erase(unsure[i]);
                }
            }
        }
        std::vector<std::uint32_t> to_copy;
        for (const std::uint32_t uid : uids) {
            if (!state_.copied.contains(uid)) {
                to_copy.push_back(uid);
                state_.copying[uid] = proof_of(uid);
            }
        }
        changed_ = true;
        if (!to_copy.empty()) {
            if (const Failure failure = save_state(folder_, state_)) {
                return {Trouble::failed,
                        "cannot write " + std::string(handed_over_file) + ": " + failure.why};
            }
            if (MailboxFailure trouble = mailbox_.copy_to_target(to_copy)) {
                return trouble;
            }
            for (const std::uint32_t uid : to_copy) {
                state_.copied[uid] = state_.copying[uid];
                state_.copying.erase(uid);
            }
            save_if_changed();
        }
        return mailbox_.delete_originals(uids);
    }

    // The settings' step for the mails due, together; each noted as done once the server did it.
    // Before a step is sent, the state that names its mails is written.
    void do_after_steps() {
        if (due_.empty()) {
            save_if_changed();
            return;
        }
        std::sort(due_.begin(), due_.end());
        due_.erase(std::unique(due_.begin(), due_.end()), due_.end());
        keep_only_recorded();
        save_if_changed();
        if (due_.empty()) {
            return;
        }
        const MailboxFailure trouble =
            changed_
                ? MailboxFailure{Trouble::failed, "cannot write " + std::string(handed_over_file)}
            : settings_.after == AfterTaken::move && mailbox_.moves_by_copy()
                ? move_by_copy(due_)
                : mailbox_.after_taken(due_);
        if (trouble) {
            steps_left_ += due_.size();
            run_.fail(fetch_later, std::to_string(due_.size()) + " mails taken, but " +
                                       after_step(settings_) +
                                       " is left for the next run: " + trouble.why);
            due_.clear();
            save_if_changed();
            return;
        }
        all_done(due_);
        due_.clear();
        save_if_changed();
    }

    // Only the UIDs still in the mailbox stay in the state; it is written anew only when some
    // went.
    void forget_gone(const std::set<std::uint32_t>& present) {
        const std::size_t before = state_.uids.size() + state_.too_large.size() +
                                   state_.broken.size() + state_.unreadable.size();
        const auto gone = [&](const auto& entry) { return !present.contains(entry.first); };
        std::erase_if(state_.uids, [&](std::uint32_t uid) { return !present.contains(uid); });
        std::erase_if(state_.after_due, gone);
        std::erase_if(state_.copying, gone);
        std::erase_if(state_.copied, gone);
        std::erase_if(state_.too_large, gone);
        std::erase_if(state_.broken, gone);
        std::erase_if(state_.unreadable, [&](std::uint32_t uid) { return !present.contains(uid); });
        changed_ = changed_ || state_.uids.size() + state_.too_large.size() + state_.broken.size() +
                                       state_.unreadable.size() !=
                                   before;
    }

    const deliver::Folder& folder_;
    const Settings& settings_;
    const std::string& formrow_;
    FetchRun& run_;
    Mailbox mailbox_;
    const std::string where_;
    HandedOver state_;
    std::vector<std::uint32_t> due_; // taken, the settings' step to be sent
    int looked_ = 0;                 // the mails looked at, each counted once below
    int with_rows_ = 0;              // of them, those whose rows are stored now
    int stored_ = 0;                 // the rows stored (a mail may hold several)
    int kept_ = 0;                   // kept aside without a row
    int before_ = 0;                 // taken before: nothing new
    int later_ = 0;
    int too_large_ = 0;
    int unreadable_ = 0;
    int gone_ = 0;
    int reconnections_ = 0;
    std::size_t steps_left_ = 0;
    bool changed_ = false;   // the state holds what is not written yet
    bool all_listed_ = true; // the search named every mail of the folder, not the new ones
    std::vector<std::string> form_changes_; // what the deliveries said of a changed form
    int notices_ = 0;
    std::size_t told_taken_ = 0;
    std::chrono::steady_clock::time_point told_at_;
    std::chrono::steady_clock::time_point started_at_;
};

} // namespace

void fetch_mails(const deliver::Folder& folder, const Settings& settings, std::string secret,
                 const std::string& formrow, FetchRun& run) {
    Run(folder, settings, std::move(secret), formrow, run).go();
}

} // namespace formrow::fetch
