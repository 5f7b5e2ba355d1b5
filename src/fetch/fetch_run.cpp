#include "fetch/fetch_run.hpp"

#include "deliver/cleanup.hpp"
#include "deliver/delivery.hpp"
#include "deliver/folder.hpp"
#include "fetch/handed_over.hpp"

#include <algorithm>
#include <chrono>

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

// The state written anew, whole, in place of the old one.
Failure save_state(const deliver::Folder& folder, const HandedOver& state) {
    TemporaryFile file(folder);
    Failure failure = file.create(true);
    failure = failure ? failure
              : deliver::write_all(file.file(), handed_over_text(state))
                  ? Failure{}
                  : because("cannot write " + std::string(handed_over_file), errno);
    return failure ? failure : file.store_over(handed_over_file);
}

// The folder's state of this mailbox. A state of another mailbox or UIDVALIDITY counts for
// nothing, and is replaced at once by one that names this mailbox, before any UID is noted.
Failure load_state(const deliver::Folder& folder, const std::string& mailbox,
                   const std::string& validity, HandedOver& state, bool& fresh) {
    std::optional<std::string> text;
    if (Failure failure = deliver::read_folder_file(folder, handed_over_file, state_limit, text)) {
        return failure;
    }
    state = read_handed_over(text.value_or(""));
    fresh = state.mailbox != mailbox || state.uid_validity != validity;
    if (!fresh) {
        return {};
    }
    state = HandedOver{mailbox, validity, {}, {}};
    return save_state(folder, state);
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
        std::vector<std::uint32_t> uids;
        bool whole = false;
        if (MailboxFailure trouble = mailbox_.uids(uids, whole)) {
            return refused_at_start(trouble);
        }
        const std::string validity = mailbox_.uid_validity();
        bool fresh = false;
        if (Failure failure = load_state(
                folder_, settings_.server + " " + settings_.account + " " + settings_.mailbox,
                validity, state_, fresh)) {
            return run_.fail(fetch_later,
                             "mailbox " + where_ + ": " + failure.why + "; nothing fetched");
        }
        std::vector<std::uint32_t> fresh_uids;
        std::copy_if(uids.begin(), uids.end(), std::back_inserter(fresh_uids),
                     [&](std::uint32_t uid) { return !state_.uids.contains(uid); });
        run_.say("mailbox " + where_ + ": " + std::to_string(uids.size()) + " mails, " +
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
        // Steps that an earlier run left undone (it was ended, or the server refused them).
        const std::set<std::uint32_t> present(uids.begin(), uids.end());
        std::copy_if(state_.after_due.begin(), state_.after_due.end(), std::back_inserter(due_),
                     [&](std::uint32_t uid) { return present.contains(uid); });
        take(fresh_uids);
        do_after_steps();
        if (whole) {
            forget_gone(present);
        }
        run_.say("done: " + std::to_string(stored_) + " rows stored, " + std::to_string(kept_) +
                 " mails kept aside, " + std::to_string(later_) + " left for a later run" +
                 (steps_left_ > 0 ? ", " + std::to_string(steps_left_) + " still to be " +
                                        after_done_word() + " at the next run"
                                  : ""));
    }

private:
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
        run_.on_progress(std::to_string(taken) + " of " + std::to_string(total) + " mails taken (" +
                         std::to_string(stored_) + " rows stored, " + std::to_string(kept_) +
                         " kept aside, " + std::to_string(later_) + " left for later)");
    }

    void take(const std::vector<std::uint32_t>& fresh_uids) {
        told_at_ = std::chrono::steady_clock::now();
        for (std::size_t at = 0; at < fresh_uids.size(); ++at) {
            tell_progress(at, fresh_uids.size());
            if (deliver::ending_requested()) {
                run_.fail(fetch_later, "ended by a signal: the other mails at the next run");
                return;
            }
            const std::uint32_t uid = fresh_uids[at];
            const std::string mail = "mail " + std::to_string(uid);
            run_.anything = true;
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
                run_.fail(fetch_later,
                          "ended by a signal: " + mail + " and the others at the next run");
                return;
            }
            if (trouble) {
                left_for_later(mail, "cannot fetch it: " + trouble.why);
                if (trouble.trouble == Trouble::failed) {
                    continue;
                }
                // The connection is gone. After a mail that came too slowly the others are
                // taken over a new one; else they wait for the next run.
                if (trouble.trouble != Trouble::too_slow || !reconnect()) {
                    return;
                }
                continue;
            }
            if (gone) {
                run_.say(mail + ": gone from the mailbox before it was fetched");
                continue;
            }
            const Delivered delivered =
                deliver::deliver_spooled_mail(folder_, spool.file(), formrow_);
            if (delivered.failure) {
                left_for_later(mail, delivered.failure.why);
                continue;
            }
            note_taken(uid, step_applies(settings_, delivered), mail);
            run_.say(mail + ": " + deliver::what_became(delivered));
            stored_ += delivered.rows;
            kept_ += delivered.kept != deliver::KeptBecause::none ? 1 : 0;
            if (due_.size() >= after_batch) {
                do_after_steps();
            }
        }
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

    // The mail is taken: noted as such, with the settings' step still to do where it applies.
    void note_taken(std::uint32_t uid, bool step, const std::string& mail) {
        state_.uids.insert(uid);
        if (step) {
            state_.after_due.insert(uid);
            due_.push_back(uid);
        }
        const std::string line = step ? after_due_line(uid) : handed_over_line(uid);
        if (!deliver::append_to_file(folder_, handed_over_file, line)) {
            run_.say(mail + ": (cannot note it as handed over: the record still knows it)");
        }
    }

    // The settings' step for the mails due, together; each noted as done once the server did it.
    void do_after_steps() {
        if (due_.empty()) {
            return;
        }
        std::sort(due_.begin(), due_.end());
        due_.erase(std::unique(due_.begin(), due_.end()), due_.end());
        if (const MailboxFailure trouble = mailbox_.after_taken(due_)) {
            steps_left_ += due_.size();
            run_.fail(fetch_later, std::to_string(due_.size()) + " mails taken, but " +
                                       after_step(settings_) +
                                       " is left for the next run: " + trouble.why);
            due_.clear();
            return;
        }
        std::string lines;
        for (const std::uint32_t uid : due_) {
            state_.after_due.erase(uid);
            lines += handed_over_line(uid);
        }
        deliver::append_to_file(folder_, handed_over_file, lines);
        due_.clear();
    }

    // Only the UIDs still in the mailbox stay in the state; it is written anew only when some
    // went.
    void forget_gone(const std::set<std::uint32_t>& present) {
        const std::size_t before = state_.uids.size();
        std::erase_if(state_.uids, [&](std::uint32_t uid) { return !present.contains(uid); });
        std::erase_if(state_.after_due, [&](std::uint32_t uid) { return !present.contains(uid); });
        if (state_.uids.size() == before) {
            return;
        }
        if (const Failure failure = save_state(folder_, state_)) {
            run_.say("(cannot write " + std::string(handed_over_file) + ": " + failure.why + ")");
        }
    }

    const deliver::Folder& folder_;
    const Settings& settings_;
    const std::string& formrow_;
    FetchRun& run_;
    Mailbox mailbox_;
    const std::string where_;
    HandedOver state_;
    std::vector<std::uint32_t> due_; // taken, the settings' step to be sent
    int stored_ = 0;
    int kept_ = 0;
    int later_ = 0;
    std::size_t steps_left_ = 0;
    std::size_t told_taken_ = 0;
    std::chrono::steady_clock::time_point told_at_;
};

} // namespace

void fetch_mails(const deliver::Folder& folder, const Settings& settings, std::string secret,
                 const std::string& formrow, FetchRun& run) {
    Run(folder, settings, std::move(secret), formrow, run).go();
}

} // namespace formrow::fetch
