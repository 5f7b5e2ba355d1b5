#include "fetch/fetch_run.hpp"

#include "deliver/cleanup.hpp"
#include "deliver/delivery.hpp"
#include "deliver/folder.hpp"
#include "fetch/handed_over.hpp"

#include <algorithm>

namespace formrow::fetch {
namespace {

using deliver::because;
using deliver::Delivered;
using deliver::Failure;
using deliver::Taken;
using deliver::TemporaryFile;

constexpr std::size_t state_limit = std::size_t{64} << 20;

int status_of(Trouble trouble) {
    return trouble == Trouble::refused ? fetch_refused : fetch_later;
}

std::string what_became(const Delivered& delivered) {
    switch (delivered.taken) {
    case Taken::row:
        return "the row is stored" +
               (delivered.note.empty() ? std::string() : "; " + delivered.note);
    case Taken::kept:
        return delivered.note;
    case Taken::before:
        break;
    }
    return "taken before (in the record): nothing stored again";
}

// The folder's state of this mailbox; a state of another mailbox or UIDVALIDITY counts for
// nothing.
Failure load_state(const deliver::Folder& folder, const std::string& mailbox,
                   const std::string& validity, HandedOver& state, bool& fresh) {
    std::optional<std::string> text;
    if (Failure failure = deliver::read_folder_file(folder, handed_over_file, state_limit, text)) {
        return failure;
    }
    state = read_handed_over(text.value_or(""));
    fresh = state.mailbox != mailbox || state.uid_validity != validity;
    if (fresh) {
        state = HandedOver{mailbox, validity, {}};
    }
    return {};
}

// The state written anew: only the UIDs still in the mailbox.
Failure save_state(const deliver::Folder& folder, const HandedOver& state) {
    TemporaryFile file(folder);
    Failure failure = file.create(true);
    failure = failure ? failure
              : deliver::write_all(file.file(), handed_over_text(state))
                  ? Failure{}
                  : because("cannot write " + std::string(handed_over_file), errno);
    return failure ? failure : file.store_over(handed_over_file);
}

} // namespace

FetchRun fetch_mails(const deliver::Folder& folder, const Settings& settings, std::string secret,
                     const std::string& formrow) {
    FetchRun run;
    const auto say = [&run](std::string line) { run.lines.push_back(std::move(line)); };
    const std::string where = settings.server + ":" + std::to_string(settings.port_in_use()) +
                              ", " + settings.account + ", " + settings.mailbox;
    Mailbox mailbox(settings, std::move(secret));
    std::string validity;
    std::vector<std::uint32_t> uids;
    MailboxFailure trouble = mailbox.uid_validity(validity);
    trouble = trouble ? trouble : mailbox.uids(uids);
    if (trouble) {
        run.status = status_of(trouble.trouble);
        run.anything = true;
        say("mailbox " + where + ": " +
            (trouble.trouble == Trouble::unreachable ? "cannot be reached: "
             : trouble.trouble == Trouble::refused   ? "refused: "
                                                     : "") +
            trouble.why + "; nothing changed");
        return run;
    }
    HandedOver state;
    bool fresh = false;
    const std::string mailbox_key =
        settings.server + " " + settings.account + " " + settings.mailbox;
    if (Failure failure = load_state(folder, mailbox_key, validity, state, fresh)) {
        run.status = fetch_later;
        run.anything = true;
        say("mailbox " + where + ": " + failure.why + "; nothing fetched");
        return run;
    }
    std::vector<std::uint32_t> fresh_uids;
    std::copy_if(uids.begin(), uids.end(), std::back_inserter(fresh_uids),
                 [&](std::uint32_t uid) { return !state.uids.contains(uid); });
    say("mailbox " + where + ": " + std::to_string(uids.size()) + " mails, " +
        std::to_string(fresh_uids.size()) + " not handed over yet");
    if (fresh && !fresh_uids.empty() && fresh_uids.size() < uids.size()) {
        say("(the mailbox's UIDVALIDITY changed: every mail is handed over again, and the "
            "record knows each one taken)");
    }
    int stored = 0;
    int kept = 0;
    int later = 0;
    for (const std::uint32_t uid : fresh_uids) {
        if (deliver::ending_requested()) {
            say("ended by a signal: the other mails at the next run");
            run.status = fetch_later;
            break;
        }
        run.anything = true;
        const std::string mail = "mail " + std::to_string(uid);
        bool read = false;
        TemporaryFile spool(folder);
        Failure failure = spool.create(false);
        failure = failure ? failure : spool.drop_name();
        if (failure) {
            say(mail + ": left for later: " + failure.why);
            run.status = fetch_later;
            break;
        }
        trouble = mailbox.is_read(uid, read);
        trouble = trouble ? trouble : mailbox.fetch(uid, [&](std::string_view piece) {
            return deliver::write_all(spool.file(), piece);
        });
        if (!trouble && !read) {
            trouble = mailbox.restore_unread(uid);
        }
        if (trouble) {
            say(mail + ": left for later: cannot fetch it: " + trouble.why);
            run.status = fetch_later;
            if (trouble.trouble != Trouble::failed) {
                break; // the connection is gone
            }
            continue;
        }
        const Delivered delivered = deliver::deliver_spooled_mail(folder, spool.file(), formrow);
        deliver::defer_ending(false); // a signal that came meanwhile ends the run after this mail
        if (delivered.failure) {
            say(mail + ": left for later: " + delivered.failure.why);
            run.status = fetch_later;
            ++later;
            continue;
        }
        state.uids.insert(uid);
        if (!deliver::append_to_file(folder, handed_over_file, handed_over_line(uid))) {
            say(mail + ": (cannot note it as handed over: the record still knows it)");
        }
        say(mail + ": " + what_became(delivered));
        stored += delivered.taken == Taken::row ? 1 : 0;
        kept += delivered.taken == Taken::kept ? 1 : 0;
        if (const MailboxFailure after = mailbox.after_taken(uid)) {
            say(mail +
                ": taken, but the server did not do what the settings say after: " + after.why);
        }
    }
    // Only the UIDs still in the mailbox stay in the state.
    const std::set<std::uint32_t> present(uids.begin(), uids.end());
    std::erase_if(state.uids, [&](std::uint32_t uid) { return !present.contains(uid); });
    if (const Failure failure = save_state(folder, state)) {
        say("(cannot write " + std::string(handed_over_file) + ": " + failure.why + ")");
    }
    say("done: " + std::to_string(stored) + " rows stored, " + std::to_string(kept) +
        " mails kept aside, " + std::to_string(later) + " left for a later run");
    return run;
}

} // namespace formrow::fetch
