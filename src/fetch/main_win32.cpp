// formrow-fetch.exe FOLDER: the Windows program, of the graphical subsystem like formrow.exe:
// no window and no console, so that the Task Scheduler starts it every few minutes without a
// flash on the screen. What the run did is in FOLDER\formrow-fetch.txt; the exit status says
// how it went (fetch_run.hpp).
#include "deliver/started_programs.hpp"
#include "fetch/fetch_run.hpp"
#include "platform/wide_text_win32.hpp"

#include <windows.h>

#include <shellapi.h>

#include <string>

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
    if (arguments == nullptr || count != 2) {
        if (arguments != nullptr) {
            ::LocalFree(arguments);
        }
        return formrow::fetch::fetch_usage;
    }
    const std::string folder = formrow::platform::to_utf8(arguments[1]);
    ::LocalFree(arguments);
    return formrow::fetch::fetch_into(folder, formrow::deliver::formrow_beside("")).status;
}
