// formrow-fetch.exe FOLDER: the Windows program, of the graphical subsystem like formrow.exe:
// no window and no console, so that the Task Scheduler starts it every few minutes without a
// flash on the screen. What the run did is in FOLDER\formrow-fetch.txt; the exit status says
// how it went (fetch_run.hpp).
#include "deliver/started_programs.hpp"
#include "fetch/fetch_run.hpp"

#include <windows.h>

#include <shellapi.h>

#include <algorithm>
#include <string>

namespace {

std::string utf8(std::wstring_view text) {
    const int length = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                             nullptr, 0, nullptr, nullptr);
    std::string converted(static_cast<std::size_t>(std::max(length, 0)), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), converted.data(),
                          length, nullptr, nullptr);
    return converted;
}

} // namespace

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
    const std::string folder = utf8(arguments[1]);
    ::LocalFree(arguments);
    return formrow::fetch::fetch_into(folder, formrow::deliver::formrow_beside("")).status;
}
