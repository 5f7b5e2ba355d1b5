// formrow-fetch.exe FOLDER: the Windows program, of the graphical subsystem like formrow.exe:
// no window and no console, so that the Task Scheduler starts it every few minutes without a
// flash on the screen. What the run did is in FOLDER\formrow-fetch.txt; the exit status says
// how it went (fetch_run.hpp).
#include "deliver/started_programs.hpp"
#include "fetch/fetch_run.hpp"
#include "fetch/sign_in.hpp"
#include "fetch/sign_in_system.hpp"
#include "platform/wide_text_win32.hpp"

#include <windows.h>

#include <shellapi.h>

#include <string>
#include <vector>

// Windows Error Reporting's flag that leaves the heap out of a report (werapi.h of MinGW-w64
// does not compile on its own).
extern "C" HRESULT WINAPI WerSetFlags(DWORD flags);
constexpr DWORD wer_no_heap = 1; // WER_FAULT_REPORTING_FLAG_NOHEAP

namespace {

// The password or token is in this process's memory: a crash ends it at once, with no error
// report that would keep a dump of it.
LONG WINAPI end_at_once(EXCEPTION_POINTERS* /*exception*/) {
    ::TerminateProcess(::GetCurrentProcess(), 70);
    return EXCEPTION_EXECUTE_HANDLER;
}

} // namespace

int WINAPI WinMain(HINSTANCE /*instance*/, HINSTANCE /*previous*/, LPSTR /*command_line*/,
                   int /*show*/) {
    ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    ::WerSetFlags(wer_no_heap);
    ::SetUnhandledExceptionFilter(end_at_once);
    int count = 0;
    wchar_t** arguments = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    std::vector<std::string> words;
    for (int i = 0; arguments != nullptr && i < count; ++i) {
        words.push_back(formrow::platform::to_utf8(arguments[i]));
    }
    if (arguments != nullptr) {
        ::LocalFree(arguments);
    }
    // formrow-fetch.exe --sign-in [--device] FOLDER: once, by the person who may read the
    // mailbox; what happened is shown in a message box.
    if (words.size() >= 3 && words[1] == "--sign-in") {
        const bool device = words.size() == 4 && words[2] == "--device";
        if (words.size() == 3 || device) {
            return formrow::fetch::sign_in(words.back(), device);
        }
    }
    // formrow-fetch.exe --take FOLDER nicht-eingetragen\NAME: a kept mail as a registration;
    // what became of it is shown as the sign-in's result is.
    if (words.size() == 4 && words[1] == "--take") {
        const formrow::fetch::FetchRun run =
            formrow::fetch::take_into(words[2], words[3], formrow::deliver::formrow_beside(""));
        std::string said;
        for (const std::string& line : run.lines) {
            said += (said.empty() ? "" : "\n") + line;
        }
        formrow::fetch::tell(said, run.status != formrow::fetch::fetch_done);
        return run.status;
    }
    if (words.size() != 2) {
        return formrow::fetch::fetch_usage;
    }
    return formrow::fetch::fetch_into(words[1], formrow::deliver::formrow_beside("")).status;
}
