// formrow-deliver FOLDER: the delivery command for Linux mail systems. It reads one mail from
// standard input, stores it as FOLDER/mail.txt as a mail program would save it (decoded, in
// Windows-1252, CR LF: mail_decoding.hpp) and runs formrow in FOLDER, one delivery at a time
// per folder, and answers in the mail system's exit statuses:
//   0  (EX_OK)       formrow stored the row, or the row of this very mail is stored already
//                    (record.hpp);
//   75 (EX_TEMPFAIL) the row is not stored now, or whether it is cannot be known: the mail
//                    system keeps the mail and delivers it again (one line on standard error
//                    says why);
//   64 (EX_USAGE)    not exactly one argument.
//
// The answer rests on this delivery alone, whatever state the mail system starts it in and
// whatever else runs in the folder: signals it depends on are reset, the lock wait needs no
// signal, and formrow's outcome comes from the formrow it started, on a descriptor of its own.
#include "deliver/cleanup.hpp"
#include "deliver/folder.hpp"
#include "deliver/started_programs.hpp"

#include <cstdio>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sysexits.h>
#include <unistd.h>

namespace formrow::deliver {
namespace {

// The steps of one delivery, in their order. Every temporary file goes on every way out.
Failure deliver_into(int folder, const std::string& formrow) {
    TemporaryFile spool(folder);   // the mail as it came
    TemporaryFile decoded(folder); // the mail as it is to be stored
    std::string line;
    int lock = -1;
    Failure failure = spool.create(false);
    failure = failure ? failure : spool.drop_name();
    failure = failure ? failure : copy_standard_input(spool.fd());
    failure = failure ? failure : decoded.create(true);
    failure = failure ? failure : decode_in_own_process(spool.fd(), decoded.fd(), line);
    failure = failure ? failure : lock_folder(folder, lock);
    if (failure) {
        return failure;
    }
    bool recorded = false;
    failure = look_up_record(folder, line, recorded);
    if (!failure && !recorded) {
        failure = decoded.store_as_mail();
        failure = failure ? failure : run_formrow(folder, formrow);
        if (!failure) {
            // The row is stored, and the answer is 0 whatever comes of the record; should it
            // fail, a second delivery of this mail would give a second row, which is said.
            if (const Failure unrecorded = add_to_record(folder, line)) {
                std::fprintf(stderr,
                             "formrow-deliver: the row is stored, but %s: a second delivery "
                             "of this mail would store it again\n",
                             unrecorded.why.c_str());
            }
        }
    }
    ::close(lock);
    return failure;
}

Failure deliver(const std::string& folder_path, const std::string& formrow, bool input_open) {
    const int folder = ::open(folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
        return because(folder_path + " is no folder", errno);
    }
    if (!input_open) {
        ::close(folder);
        return because("standard input is closed: there is no mail to read");
    }
    set_cleanup_folder(folder);
    const Failure failure = deliver_into(folder, formrow);
    set_cleanup_folder(-1);
    ::close(folder);
    return failure;
}

constexpr std::string_view usage = "usage: formrow-deliver FOLDER  (the mail on standard input)\n";

constexpr std::string_view help =
    "formrow-deliver FOLDER: stores the mail on standard input as FOLDER/mail.txt, decoded as\n"
    "a mail program saves it, and runs formrow in FOLDER, which appends the mail's row to\n"
    "FOLDER/tabelle.csv. For a mail system's delivery command (procmail, .forward, a pipe).\n"
    "\n"
    "Exit status: 0 the row is stored (or the row of this mail was stored before);\n"
    "75 the row is not stored now, and the mail is to be delivered again later (standard\n"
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
    if (argc != 2) {
        std::fputs(usage.data(), stderr);
        return EX_USAGE;
    }
    const Failure failure = deliver(argv[1], formrow_beside(argv[0]), input_open);
    if (failure) {
        std::fprintf(stderr, "formrow-deliver: %s; the mail is to be delivered again\n",
                     failure.why.c_str());
        return EX_TEMPFAIL;
    }
    return EX_OK;
}
