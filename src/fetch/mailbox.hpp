// The office's IMAP mailbox, through libcurl: logged in once over TLS that checks the server's
// certificate and name (IMAPS, or STARTTLS that must succeed: a password never goes over a
// connection without TLS), then the mails of one mailbox folder by their UIDs.
#pragma once

#include "fetch/settings.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace formrow::fetch {

// What went wrong with the mailbox, as the run's exit status tells it.
enum class Trouble {
    none,
    unreachable, // the server cannot be reached now: a later run may
    refused,     // the login was refused, or the server's certificate does not check
    failed,      // the server answered a command with an error
};

struct MailboxFailure {
    Trouble trouble = Trouble::none;
    std::string why;
    explicit operator bool() const { return trouble != Trouble::none; }
};

class Mailbox {
public:
    // secret: the password or the OAuth2 access token. Nothing is sent before the first call.
    Mailbox(const Settings& settings, std::string secret);
    ~Mailbox();
    Mailbox(const Mailbox&) = delete;
    Mailbox& operator=(const Mailbox&) = delete;

    // The mailbox folder's UIDVALIDITY: while it stays, a UID names the same mail.
    MailboxFailure uid_validity(std::string& value);
    // The UIDs of every mail in the folder, ascending: the order in which they arrived.
    MailboxFailure uids(std::vector<std::uint32_t>& found);
    // Whether the mail has been read (\Seen).
    MailboxFailure is_read(std::uint32_t uid, bool& read);
    // The mail's bytes as the server holds them, handed to write piece by piece (write yields
    // false to stop). Fetching marks a mail read; restore_unread takes that back.
    MailboxFailure fetch(std::uint32_t uid, const std::function<bool(std::string_view)>& write);
    MailboxFailure restore_unread(std::uint32_t uid);
    // What the settings say becomes of a mail once it is taken: kept, marked read, flagged,
    // moved to move_to, or deleted.
    MailboxFailure after_taken(std::uint32_t uid);

private:
    struct Curl;
    MailboxFailure perform(std::string_view url_path, std::string_view command,
                           const std::function<bool(std::string_view)>& write);
    MailboxFailure command(std::string_view text, std::string* untagged = nullptr);

    const Settings& settings_;
    std::string secret_;
    std::unique_ptr<Curl> curl_;
};

// A mailbox name as a quoted string of IMAP (RFC 3501), as commands take it.
std::string quoted_mailbox(std::string_view name);

// The numbers after "* SEARCH" in the untagged lines of a UID SEARCH.
std::vector<std::uint32_t> searched_uids(std::string_view untagged);

} // namespace formrow::fetch
