// formrow-fetch.exe FOLDER: the Windows program, of the graphical subsystem like formrow.exe:
// no window and no console, so that the Task Scheduler starts it every few minutes without a
// flash on the screen. What the run did is in FOLDER\formrow-fetch.txt; the exit status says
// how it went (fetch_run.hpp).
#include "deliver/started_programs.hpp"
#include "fetch/fetch_run.hpp"
#include "fetch/login/sign_in.hpp"
#include "fetch/login/sign_in_system.hpp"
#include "fetch/task_file.hpp"
#include "platform/wide_text_win32.hpp"

#include <windows.h>

#include <shellapi.h>
#include <winnetwk.h>

#include <array>
#include <optional>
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

// "\\server\share" of a drive letter that is a network drive (mapped at logon); nullopt for
// any other drive.
std::optional<std::string> unc_of_drive(char drive) {
    const std::wstring root = {static_cast<wchar_t>(drive), L':', L'\\'};
    if (::GetDriveTypeW(root.c_str()) != DRIVE_REMOTE) {
        return std::nullopt;
    }
    std::array<BYTE, 4096> buffer{};
    DWORD size = static_cast<DWORD>(buffer.size());
    const std::wstring local = root.substr(0, 2);
    if (::WNetGetUniversalNameW(local.c_str(), UNIVERSAL_NAME_INFO_LEVEL, buffer.data(), &size) !=
        NO_ERROR) {
        return std::nullopt;
    }
    return formrow::platform::to_utf8(
        reinterpret_cast<UNIVERSAL_NAME_INFOW*>(buffer.data())->lpUniversalName);
}

// The account that runs this, as DOMAIN\name.
std::string this_account() {
    std::array<BYTE, 512> user{};
    HANDLE token = nullptr;
    DWORD got = 0;
    std::string account;
    if (::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
        if (::GetTokenInformation(token, TokenUser, user.data(), static_cast<DWORD>(user.size()),
                                  &got)) {
            std::array<wchar_t, 256> name{};
            std::array<wchar_t, 256> domain{};
            DWORD name_size = static_cast<DWORD>(name.size());
            DWORD domain_size = static_cast<DWORD>(domain.size());
            SID_NAME_USE use{};
            if (::LookupAccountSidW(nullptr, reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid,
                                    name.data(), &name_size, domain.data(), &domain_size, &use)) {
                account = formrow::platform::to_utf8(domain.data()) + "\\" +
                          formrow::platform::to_utf8(name.data());
            }
        }
        ::CloseHandle(token);
    }
    return account;
}

// Writes FOLDER\formrow-fetch-task.xml for this installation, reads it back, and says the
// one schtasks line that imports it.
int write_task(const std::string& folder_given) {
    using formrow::platform::to_utf8;
    using formrow::platform::to_wide;
    std::wstring self(32768, L'\0');
    self.resize(::GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
    std::wstring full(32768, L'\0');
    full.resize(::GetFullPathNameW(to_wide(folder_given).c_str(), static_cast<DWORD>(full.size()),
                                   full.data(), nullptr));
    while (full.size() > 3 && (full.back() == L'\\' || full.back() == L'/')) {
        full.pop_back();
    }
    const DWORD attributes = ::GetFileAttributesW(full.c_str());
    if (full.empty() || attributes == INVALID_FILE_ATTRIBUTES ||
        !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        formrow::fetch::tell("formrow-fetch --task: " + folder_given + " is no folder", true);
        return formrow::fetch::fetch_usage;
    }
    const formrow::fetch::TaskFor task{to_utf8(self),
                                       formrow::fetch::folder_for_task(to_utf8(full), unc_of_drive),
                                       this_account()};
    const std::string text = formrow::fetch::task_text(task);
    const std::wstring wide = L"\xFEFF" + to_wide(text);
    const std::string file = task.folder + "\\formrow-fetch-task.xml";
    const std::wstring path = to_wide(to_utf8(full) + "\\formrow-fetch-task.xml");
    const HANDLE out = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                     FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD written = 0;
    const DWORD bytes = static_cast<DWORD>(wide.size() * sizeof(wchar_t));
    const bool wrote = out != INVALID_HANDLE_VALUE &&
                       ::WriteFile(out, wide.data(), bytes, &written, nullptr) &&
                       written == bytes && ::FlushFileBuffers(out);
    if (out != INVALID_HANDLE_VALUE) {
        ::CloseHandle(out);
    }
    // What it holds, read back as the Task Scheduler will read it.
    std::wstring back;
    const HANDLE in = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (in != INVALID_HANDLE_VALUE) {
        back.resize(wide.size() + 1);
        DWORD got = 0;
        ::ReadFile(in, back.data(), static_cast<DWORD>(back.size() * sizeof(wchar_t)), &got,
                   nullptr);
        back.resize(got / sizeof(wchar_t));
        ::CloseHandle(in);
    }
    if (!wrote || back != wide || !formrow::fetch::task_holds(to_utf8(back.substr(1)), task)) {
        formrow::fetch::tell("formrow-fetch --task: cannot write " + file, true);
        return formrow::fetch::fetch_later;
    }
    formrow::fetch::tell(
        "The task for the Task Scheduler is written: " + file + ". It starts " + task.command +
            " \"" + task.folder + "\" every five minutes as " + task.account +
            ", whether anyone is logged in or not (at most an hour a run). Import it in a "
            "command prompt of that account (schtasks asks for its Windows password):\n" +
            formrow::fetch::task_import_line(file, task.account),
        false);
    return formrow::fetch::fetch_done;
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
    // formrow-fetch.exe --task FOLDER: the Task Scheduler's task for this installation.
    if (words.size() == 3 && words[1] == "--task") {
        return write_task(words[2]);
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
