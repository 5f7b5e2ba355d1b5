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

int WINAPI WinMain(HINSTANCE /*instance*/, HINSTANCE /*previous*/, LPSTR /*command_line*/,
                   int /*show*/) {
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
