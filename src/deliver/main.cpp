// formrow-deliver FOLDER: the delivery command for Linux mail systems. It reads one mail from
// standard input; a registration it stores as FOLDER/mail.txt as a mail program would save it
// (decoded, in Windows-1252, CR LF: mail_decoding.hpp) and runs formrow in FOLDER; any other
// mail it keeps as it came in FOLDER/nicht-eingetragen/ (delivery.hpp). One delivery at a
// time per folder. It answers in the mail system's exit statuses:
//   0  (EX_OK)       formrow stored the row, or the mail was kept aside, or this very mail was
//                    taken before (record.hpp);
//   75 (EX_TEMPFAIL) the row is not stored now, or whether it is cannot be known: the mail
//                    system keeps the mail and delivers it again (one line on standard error
//                    says why);
//   64 (EX_USAGE)    not exactly one argument.
//
// formrow-deliver --take FOLDER nicht-eingetragen/NAME: the office's last word on a mail kept
// aside: its row stored as a registration's, once (delivery.hpp's take_kept_mail); 0 stored
// or taken before, 75 not stored now (the table held: try again), 66 (EX_NOINPUT) no such
// kept mail.
//
// The answer rests on this delivery alone, whatever state the mail system starts it in and
// whatever else runs in the folder: signals it depends on are reset, the lock wait needs no
// signal, and formrow's outcome comes from the formrow it started, on a descriptor of its own.
#include "deliver/cleanup.hpp"
#include "deliver/delivery.hpp"
#include "deliver/folder.hpp"
#include "deliver/started_programs.hpp"
#include "mail/charsets.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/un.h>
#include <sysexits.h>
#include <syslog.h>
#include <unistd.h>

namespace formrow::deliver {
namespace {

// What became of the mail, also in the system's log (facility mail, as the mail system's own
// lines are), where the office reads what the mail system did, in UTF-8 as journald and
// rsyslog read it. The line is sent without waiting: a log socket that nobody reads (its queue
// full), or none at all, loses the line and holds nothing up (glibc's syslog waits for room).
void log_delivery(const Delivered& delivered) {
    const int level = delivered.failure                     ? LOG_WARNING
                      : delivered.kept != KeptBecause::none ? LOG_NOTICE
                                                            : LOG_INFO;
    const int log = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (log < 0) {
        return;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    constexpr std::string_view log_path = "/dev/log";
    std::copy(log_path.begin(), log_path.end(), address.sun_path);
    if (::connect(log, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        char stamp[32] = {};
        if (::localtime_r(&now, &local) != nullptr) {
            std::strftime(stamp, sizeof stamp, "%b %e %H:%M:%S ", &local);
        }
        const std::string line = "<" + std::to_string(LOG_MAIL | level) + ">" + stamp +
                                 "formrow-deliver[" + std::to_string(::getpid()) +
                                 "]: " + mail::utf8_of_windows_1252(log_line(delivered));
        ::send(log, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    ::close(log);
}

// The mail is kept in a file of the folder that has no name (or a name that every way out
// removes) while it is read and delivered.
Delivered deliver(const std::string& folder_path, const std::string& formrow, bool input_open) {
    Folder folder;
    Delivered refused;
    if (Failure failure = open_folder(folder_path, folder)) {
        refused.failure = failure;
        return refused;
    }
    if (!input_open) {
        close_folder(folder);
        refused.failure = because("standard input is closed: there is no mail to read");
        return refused;
    }
    set_cleanup_folder(folder);
    Delivered delivered;
    {
        TemporaryFile spool(folder); // the mail as it came
        delivered.failure = spool.create(false);
        delivered.failure = delivered.failure ? delivered.failure : spool.drop_name();
        delivered.failure =
            delivered.failure ? delivered.failure : copy_standard_input(spool.file());
        if (!delivered.failure) {
            delivered = deliver_spooled_mail(folder, spool.file(), formrow);
        }
    }
    set_cleanup_folder(Folder{});
    close_folder(folder);
    return delivered;
}

// The kept mail of that name taken by the office.
int take(const std::string& folder_path, std::string_view given, const std::string& formrow) {
    const std::optional<std::string> name = kept_mail_name(given);
    if (!name) {
        std::fprintf(stderr, "formrow-deliver: %.*s is no mail in %.*s/\n",
                     static_cast<int>(given.size()), given.data(),
                     static_cast<int>(kept_folder_name.size()), kept_folder_name.data());
        return EX_USAGE;
    }
    Folder folder;
    Delivered delivered;
    if (Failure failure = open_folder(folder_path, folder)) {
        delivered.failure = failure;
    } else if (!is_kept(folder, *name)) {
        close_folder(folder);
        std::fprintf(stderr, "formrow-deliver: there is no %.*s/%s in %s\n",
                     static_cast<int>(kept_folder_name.size()), kept_folder_name.data(),
                     name->c_str(), folder_path.c_str());
        return EX_NOINPUT;
    } else {
        set_cleanup_folder(folder);
        delivered = take_kept_mail(folder, *name, formrow);
        set_cleanup_folder(Folder{});
        close_folder(folder);
        log_delivery(delivered);
    }
    if (delivered.failure && delivered.size > mail_size_limit) {
        std::fprintf(stderr, "formrow-deliver: %.*s/%s cannot be taken: %s\n",
                     static_cast<int>(kept_folder_name.size()), kept_folder_name.data(),
                     name->c_str(), delivered.failure.why.c_str());
        return EX_DATAERR; // trying again does not help
    }
    if (delivered.failure) {
        std::fprintf(stderr, "formrow-deliver: %s; nothing taken now, try again\n",
                     delivered.failure.why.c_str());
        return EX_TEMPFAIL; // the office tries again
    }
    std::fputs(
        ("formrow-deliver: " + mail::utf8_of_windows_1252(what_became(delivered)) + "\n").c_str(),
        stdout);
    std::fflush(stdout);
    return EX_OK;
}

constexpr std::string_view usage =
    "usage: formrow-deliver FOLDER  (the mail on standard input)\n"
    "       formrow-deliver --take FOLDER nicht-eingetragen/NAME  (a kept mail as a "
    "registration)\n";

constexpr std::string_view help =
    "formrow-deliver FOLDER: stores the registration mail on standard input as\n"
    "FOLDER/mail.txt, decoded as a mail program saves it, and runs formrow in FOLDER, which\n"
    "appends the mail's row to FOLDER/tabelle.csv; a mail that is no registration (no form\n"
    "label, a delivery report) is kept as it came in FOLDER/nicht-eingetragen/. For a mail\n"
    "system's delivery command (procmail, .forward, a pipe).\n"
    "\n"
    "--take FOLDER nicht-eingetragen/NAME stores the row of a mail kept aside that is a\n"
    "registration after all (a second booking, a form with a changed label), once.\n"
    "\n"
    "Exit status: 0 the row is stored or the mail kept aside (or this mail was taken before);\n"
    "75 nothing is stored now, and the mail is to be delivered again later (standard\n"
    "error says why); 64 not exactly one folder given.\n";

} // namespace
} // namespace formrow::deliver

int main(int argc, char** argv) {
    using namespace formrow::deliver;
    const bool input_open = start_from_known_state();
    if (argc == 2 && std::string_view(argv[1]) == "--help") {
        std::fputs(usage.data(), stdout);
        std::fputs(help.data(), stdout);
        return std::fflush(stdout) == 0 ? EX_OK : EX_IOERR;
    }
    if (argc == 2 && std::string_view(argv[1]) == "--version") {
        std::fputs("formrow-deliver " FORMROW_VERSION "\n", stdout);
        return std::fflush(stdout) == 0 ? EX_OK : EX_IOERR;
    }
    if (argc == 4 && std::string_view(argv[1]) == "--take") {
        return take(argv[2], argv[3], formrow_beside(argv[0]));
    }
    if (argc != 2) {
        std::fputs(usage.data(), stderr);
        return EX_USAGE;
    }
    const Delivered delivered = deliver(argv[1], formrow_beside(argv[0]), input_open);
    log_delivery(delivered);
    if (delivered.failure) {
        std::fprintf(stderr, "formrow-deliver: %s; the mail is to be delivered again\n",
                     delivered.failure.why.c_str());
        return EX_TEMPFAIL;
    }
    // Said on standard output, never on standard error: a fetcher takes a word there for a
    // failed delivery.
    if (delivered.kept != KeptBecause::none || delivered.rows > 1 || !delivered.note.empty() ||
        !delivered.form_changed.empty()) {
        std::fprintf(stdout, "formrow-deliver: %s\n",
                     formrow::mail::utf8_of_windows_1252(what_became(delivered)).c_str());
    }
    std::fflush(stdout); // what was stored is stored, whether or not this line was read
    return EX_OK;
}
