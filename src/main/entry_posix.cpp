// The Linux entry. Without arguments it runs, silently, as on Windows; --help and --version
// print and touch no file, and any other argument is a usage error that touches no file
// either (a typo must not append a row).
#include "main/run.hpp"

#include <csignal>
#include <cstdio>
#include <string_view>
#include <sysexits.h>

namespace {

constexpr std::string_view help =
    "usage: formrow\n"
    "Reads the form mail mail.txt in the working directory, appends its answers as one row to\n"
    "tabelle.csv (created with its header row when absent) and writes what it did to\n"
    "prot.txt. Exit status 0 when the row is stored or there was no mail, 1 when the mail\n"
    "could not be read or the row not stored; prot.txt says which. See formrow(1).\n";

int print(std::string_view text) {
    return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() &&
                   std::fflush(stdout) == 0
               ? EX_OK
               : EX_IOERR;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string_view(argv[1]) == "--help") {
        return print(help);
    }
    if (argc == 2 && std::string_view(argv[1]) == "--version") {
        return print("formrow " FORMROW_VERSION "\n");
    }
    if (argc != 1) {
        std::fputs("usage: formrow  (no arguments; formrow --help says more)\n", stderr);
        return EX_USAGE;
    }
    // A file-size limit (mail systems set one for the commands they run) makes a write past it
    // fail like a full disk, which the run undoes and reports, instead of killing the run.
    std::signal(SIGXFSZ, SIG_IGN);
    const auto fs = formrow::platform::make_native_file_system();
    return formrow::process_saved_mail(*fs);
}
