// formrow.exe for the test of a delivery that is ended while its formrow runs: its first start
// waits (long enough for the test to end the delivery and run the next), then says that it woke
// (the file "woke" beside it) and runs the real formrow, formrow-real.exe beside it, as it was
// started itself: its handles, environment and folder. Later starts run it at once.
#include <windows.h>

#include <string>

int wmain() {
    std::wstring folder(MAX_PATH, L'\0');
    folder.resize(::GetModuleFileNameW(nullptr, folder.data(), MAX_PATH));
    folder.resize(folder.find_last_of(L"\\/") + 1);
    const auto create = [&](const wchar_t* name) {
        const HANDLE file = ::CreateFileW((folder + name).c_str(), GENERIC_WRITE, 0, nullptr,
                                          CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        ::CloseHandle(file);
        return file != INVALID_HANDLE_VALUE;
    };
    if (create(L"first-start")) {
        ::Sleep(10000);
        create(L"woke");
    }
    std::wstring real = folder + L"formrow-real.exe";
    std::wstring command_line = L"\"" + real + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(real.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                          CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process)) {
        return 70;
    }
    ::WaitForSingleObject(process.hProcess, INFINITE);
    DWORD status = 1;
    ::GetExitCodeProcess(process.hProcess, &status);
    return static_cast<int>(status);
}
