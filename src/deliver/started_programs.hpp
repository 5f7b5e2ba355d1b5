// The processes a delivery starts: the decoding of the mail, in a process of its own, and
// formrow, whose outcome it learns from formrow itself.
#pragma once

#include "deliver/failure.hpp"
#include "deliver/folder.hpp"
#include "deliver/mail_facts.hpp"
#include "mail/mail_decoding.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace formrow::deliver {

// Decodes the mail in the file spool (read from its start), and writes the text to store into
// the file out when the mail is a registration. A mail that cannot be read, mapped or decoded
// in the memory the delivery is given (the mail system's limit) is a failure that says why,
// never an empty mail. On POSIX the decoding runs in a process of its own, so that running out
// of memory ends that process, not the delivery. Yields the mail's facts.
//
// A mail kept aside that the office takes (Decoding::taken) has as its registrations those it
// holds, or else its own text (registrations_taken).
enum class Decoding { delivered, taken };
Failure decode_in_own_process(NativeFile spool, NativeFile out, MailFacts& facts,
                              Decoding decoding = Decoding::delivered);

// Starts the process that the decodings of this process are forked from from then on, so that
// what each decoding costs does not grow with this process (a fork copies its page tables,
// and a long formrow-fetch run's grow with its mailbox). Called early, while this process is
// small and holds no secret. Where that process cannot be started or ends, each decoding is
// forked from this process as before. Windows decodes as before: nothing is started there.
void start_decoding_forker();
// Ends that process, once it has handed back any decoding on its way; the decodings after are
// forked from this process again.
void stop_decoding_forker();

// The facts of the decoded mail, with the texts of the registrations it holds written into
// out one after another (the facts say how long each is).
Failure write_decoded(const mail::DecodedMail& mail, NativeFile out, MailFacts& facts,
                      Decoding decoding = Decoding::delivered);

// formrow, installed beside this program: found through /proc, else through the name this
// program was started by; started by a bare name without /proc, it is looked up in PATH as
// this program was.
std::string formrow_beside(std::string_view started_as);

// What came of a run of formrow.
enum class RowOutcome {
    stored,     // formrow said so
    not_stored, // formrow said it stored nothing, or it could not be run
    unknown,    // formrow ended without saying
};
struct FormrowRun {
    RowOutcome outcome;
    Failure failure; // why the row is not stored (or may not be)
};

// Runs formrow in the folder and tells from what that run hands back on a descriptor of this
// delivery's own (never from prot.txt, which any run rewrites) whether the row is stored.
// formrow runs to its end once started: the signals that end a delivery (SIGTERM, SIGINT,
// SIGHUP) are ignored in it, and it is handed the folder's lock, so that no other delivery
// comes into the folder before it has ended, should this one be killed meanwhile.
FormrowRun run_formrow(const Folder& folder, const std::string& program, NativeFile lock);

// The limit on the size of a file that this process may write (POSIX RLIMIT_FSIZE, which a
// mail system sets for a delivery: Postfix's mailbox_size_limit, Exim's file_size_limit);
// nullopt when there is none.
std::optional<std::int64_t> file_size_limit();

// What to do about such a limit, as the guide says it.
inline constexpr std::string_view file_size_limit_remedy =
    "raise it for the form's address (Postfix: mailbox_size_limit = 0 in main.cf, or the "
    "pipe transport, which it does not limit; Exim: file_size_limit on the transport)";

// What formrow's protocol lines, as it handed them back, say of the row: stored, or not stored
// and why (a held table with what holds it); nullopt when it said nothing.
std::optional<FormrowRun> outcome_told(const Folder& folder, std::string_view said);

} // namespace formrow::deliver
