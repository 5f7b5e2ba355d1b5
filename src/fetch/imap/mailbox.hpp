// The office's IMAP mailbox: libcurl connects (TLS that checks the server's certificate and
// name; IMAPS, or STARTTLS that must succeed, so that a secret never goes over a connection
// without TLS) and hands over the connection; formrow-fetch speaks IMAP on it itself
// (imap_protocol.hpp), so that it reads every answer whole however long, fetches a mail
// without setting its read mark (BODY.PEEK[]), and bounds how long it waits for anything.
#pragma once

#include "deliver/delivery.hpp"
#include "fetch/imap/mailbox_access.hpp"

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
    unreachable, // the server cannot be reached now, or broke off: a later run may
    refused,     // the login was refused, or the server's certificate does not check
    failed,      // the server answered a command with an error
    missing,     // a folder that the settings name is not there, or the server lacks what the
                 // settings need: the settings are to be mended
    too_slow,    // a mail came too slowly: given up for this run, the connection ended
    broken,      // the server broke IMAP in a mail's answer (ended it inside, an endless line):
                 // that connection ended, the others may be taken over a new one
    too_large,   // a mail larger than mail_size_limit: not read, the connection ended
    ended,       // a signal ended the run while it waited for the server
};

// The most bytes of one mail that formrow-fetch reads: an office's largest mail is some tens of
// megabytes, a form's some kilobytes. A larger one stays on the server, unread.
inline constexpr std::uint64_t mail_size_limit =
    static_cast<std::uint64_t>(deliver::mail_size_limit);

struct MailboxFailure {
    Trouble trouble = Trouble::none;
    std::string why;
    std::uint64_t size = 0; // Trouble::too_large: the size the server announced
    explicit operator bool() const { return trouble != Trouble::none; }
};

// How long the server may take: every command's answer within command_seconds, and a mail's
// bytes besides at no less than bytes_per_second (so that a mail of 100 MB has minutes, and
// one that trickles is given up within a bound of its size).
struct Patience {
    int command_seconds = 60;
    std::uint64_t bytes_per_second = 256 * 1024;
};

class Mailbox {
public:
    // secret: the password or the OAuth2 access token, wiped when the mailbox goes. Nothing
    // is sent before open().
    Mailbox(const MailboxAccess& settings, std::string secret, Patience patience = {});
    ~Mailbox();
    Mailbox(const Mailbox&) = delete;
    Mailbox& operator=(const Mailbox&) = delete;

    // Connects, logs in and opens the folder: read-only when nothing becomes of a mail taken.
    // A folder of the settings that the server does not have is Trouble::missing here, before
    // any mail is taken.
    MailboxFailure open();
    // Logs out (without waiting long) and ends the connection; open() connects anew.
    void close();

    // The folder's UIDVALIDITY as open() found it: while it stays, a UID names the same mail.
    const std::string& uid_validity() const;
    // Every UID of the folder, ascending. whole: they are as many as the mails the server says
    // the folder holds (asked again once when a mail arrived or went meanwhile).
    MailboxFailure uids(std::vector<std::uint32_t>& found, bool& whole);
    // The UIDs of the folder from first on, ascending (UID SEARCH UID first:*): what a run asks
    // for when it knows the rest.
    MailboxFailure uids_from(std::uint32_t first, std::vector<std::uint32_t>& found);
    // How many mails the server says the folder holds now (EXISTS).
    std::uint32_t count() const;
    // The mail's bytes as the server holds them, handed to write piece by piece; its read mark
    // stays as it was. gone: the folder holds no mail of that UID (any more); an answer without
    // the mail's bytes for a UID that the folder still holds is a failure (Trouble::failed). A
    // write that fails is a failure too; the connection stays usable. A mail larger than
    // mail_size_limit is not read (Trouble::too_large, its size said).
    MailboxFailure fetch(std::uint32_t uid, const std::function<bool(std::string_view)>& write,
                         bool& gone);
    // What the settings say becomes of these mails once taken (marked read, flagged, moved to
    // move_to, deleted), in as few commands as the server allows. For a move on a server
    // without MOVE, see copy_to_target and delete_originals. A signal does not break off a
    // command of these once it is sent: it is answered within its bound.
    MailboxFailure after_taken(const std::vector<std::uint32_t>& ascending);
    // Whether a move is a copy and the original's deletion (the server has no MOVE).
    bool moves_by_copy() const;
    MailboxFailure copy_to_target(const std::vector<std::uint32_t>& ascending);
    MailboxFailure delete_originals(const std::vector<std::uint32_t>& ascending);
    // Which of these Message-IDs (as the mails have them) move_to holds already: looked up in
    // move_to, the mailbox folder opened again after. found: their indexes.
    MailboxFailure held_by_target(const std::vector<std::string>& message_ids,
                                  std::vector<bool>& found);

    // The mail's Date, From and Subject header lines as the server holds them (a mail program
    // lists it by them), into lines; empty where the server gives none. For a mail that is not
    // read whole (too large, or its answer breaks the connection).
    MailboxFailure header_lines(std::uint32_t uid, std::string& lines);

    // Puts a mail of formrow-fetch's own into the mailbox folder, unread, for the office to see
    // (a notice); uid: the UID the server gave it (0 where it does not say, nor find it by its
    // Message-ID), which the run notes as handed over.
    MailboxFailure append(std::string_view mail, std::string_view message_id, std::uint32_t& uid);

private:
    struct Session;
    MailboxFailure log_in();
    MailboxFailure select_folder();
    // A UID SEARCH (command, its criteria the caller's): the UIDs named, each once, ascending.
    MailboxFailure searched_uids(const std::string& command, std::vector<std::uint32_t>& found);
    // Each command (its UIDs written as SET) for each part of the UIDs.
    MailboxFailure for_each_set(const std::vector<std::uint32_t>& ascending,
                                const std::vector<std::string>& commands);

    const MailboxAccess& settings_;
    std::string secret_;
    Patience patience_;
    std::unique_ptr<Session> session_;
    std::string move_target_; // move_to as a quoted name of the server's
};

} // namespace formrow::fetch
