// A password or token command for formrow-fetch.exe's tests, as an office's would behave:
//   secret_command print TEXT          prints TEXT on a line of its own
//   secret_command fail STATUS TEXT    says TEXT on standard error and ends with STATUS
//   secret_command hang                prints nothing and never ends
//   secret_command touch FILE TEXT     makes FILE (to show that it ran), then prints TEXT
//   secret_command write FILE TEXT     writes TEXT into FILE (a browser that a test watches)
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

int wmain(int argc, wchar_t** argv) {
    const std::wstring what = argc > 1 ? argv[1] : L"";
    if (what == L"print" && argc == 3) {
        std::wprintf(L"%ls\n", argv[2]);
        return 0;
    }
    if (what == L"fail" && argc == 4) {
        std::fwprintf(stderr, L"%ls\n", argv[3]);
        return std::wcstol(argv[2], nullptr, 10);
    }
    if (what == L"hang") {
        ::Sleep(INFINITE);
    }
    if (what == L"write" && argc == 4) {
        const HANDLE file = ::CreateFileW(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                          FILE_ATTRIBUTE_NORMAL, nullptr);
        std::string text;
        for (const wchar_t* c = argv[3]; *c != 0; ++c) {
            text += static_cast<char>(*c); // an address: ASCII
        }
        DWORD written = 0;
        ::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
        ::CloseHandle(file);
        return 0;
    }
    if (what == L"touch" && argc == 4) {
        ::CloseHandle(::CreateFileW(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
        std::wprintf(L"%ls\n", argv[3]);
        return 0;
    }
    return 64;
}
