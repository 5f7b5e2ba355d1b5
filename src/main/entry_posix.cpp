// The Linux entry: the environment is ignored, nothing is printed.
#include "main/run.hpp"

#include <csignal>

int main() {
    // A file-size limit (mail systems set one for the commands they run) makes a write past it
    // fail like a full disk, which the run undoes and reports, instead of killing the run.
    std::signal(SIGXFSZ, SIG_IGN);
    const auto fs = formrow::platform::make_native_file_system();
    return formrow::process_saved_mail(*fs);
}
