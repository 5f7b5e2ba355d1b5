// repeat_runs PROGRAM COUNT: runs the Windows program COUNT times, one after another, in the
// working directory, and prints for each run a line "STATUS PROTOCOL": its exit status and the
// protocol it left (CR and LF written as \r and \n), read right after it ended. One Wine
// process starts them all, so that a run costs what a process start costs under Wine, and a
// program of the other system can work in the same folder meanwhile.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

std::string protocol() {
    const HANDLE file = ::CreateFileW(L"prot.txt", GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return "<none>";
    }
    char bytes[512];
    DWORD got = 0;
    std::string text;
    if (::ReadFile(file, bytes, sizeof bytes, &got, nullptr)) {
        for (DWORD i = 0; i < got; ++i) {
            text += bytes[i] == '\r' ? "\\r" : bytes[i] == '\n' ? "\\n" : std::string(1, bytes[i]);
        }
    }
    ::CloseHandle(file);
    return text;
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 3) {
        std::fputs("usage: repeat_runs PROGRAM COUNT\n", stderr);
        return 64;
    }
    const std::wstring program = argv[1];
    const int count = _wtoi(argv[2]);
    for (int run = 0; run < count; ++run) {
        std::wstring command_line = L"\"" + program + L"\"";
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info{};
        if (!::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0,
                              nullptr, nullptr, &startup, &info)) {
            ::Sleep(50); // Wine refuses a start now and then when many start: try again
            --run;
            continue;
        }
        ::WaitForSingleObject(info.hProcess, INFINITE);
        DWORD status = 0;
        ::GetExitCodeProcess(info.hProcess, &status);
        ::CloseHandle(info.hThread);
        ::CloseHandle(info.hProcess);
        std::printf("%lu %s\n", static_cast<unsigned long>(status), protocol().c_str());
    }
    return 0;
}
