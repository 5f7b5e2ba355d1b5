// The secret on Windows: the Credential Manager's generic entry "formrow-fetch:SERVER" of the
// account that runs formrow-fetch (cmdkey /generic:formrow-fetch:SERVER /user:ACCOUNT /pass),
// or what a command prints.
#include "fetch/secrets.hpp"
#include "platform/wide_text_win32.hpp"

#include <windows.h>

#include <wincred.h>

#include <algorithm>
#include <array>

namespace formrow::fetch {
namespace {

using platform::to_utf8;
using platform::to_wide;

// A command line of the words, quoted as the C runtime splits it.
std::wstring command_line_of(const std::vector<std::string>& words) {
    std::wstring line;
    for (const std::string& word : words) {
        line += line.empty() ? L"\"" : L" \"";
        for (const wchar_t c : to_wide(word)) {
            line += c == L'"' ? std::wstring(L"\\\"") : std::wstring(1, c);
        }
        line += L"\"";
    }
    return line;
}

Secret from_credential_manager(const Settings& settings) {
    const std::string target = "formrow-fetch:" + settings.server;
    PCREDENTIALW credential = nullptr;
    if (!::CredReadW(to_wide(target).c_str(), CRED_TYPE_GENERIC, 0, &credential)) {
        return {{},
                "the Credential Manager holds no password for " + target +
                    " (cmdkey /generic:" + target + " /user:" + settings.account + " /pass)"};
    }
    // cmdkey keeps the password as UTF-16.
    const std::wstring_view password(reinterpret_cast<const wchar_t*>(credential->CredentialBlob),
                                     credential->CredentialBlobSize / sizeof(wchar_t));
    Secret secret{to_utf8(password), {}};
    ::SecureZeroMemory(credential->CredentialBlob, credential->CredentialBlobSize);
    ::CredFree(credential);
    if (secret.value.empty()) {
        secret.fault = "the Credential Manager's entry " + target + " holds no password";
    }
    return secret;
}

} // namespace

PasswordStore system_password_store() {
    return PasswordStore::credential_manager;
}

Secret stored_password(const Settings& settings) {
    if (!settings.password_file.empty()) {
        return {{},
                "password_file is for Linux: on Windows the password is in the Credential "
                "Manager"};
    }
    return from_credential_manager(settings);
}

CommandOutput run_command(const std::vector<std::string>& words) {
    CommandOutput output;
    SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!::CreatePipe(&read_end, &write_end, &inherited, 0)) {
        output.status = "error " + std::to_string(::GetLastError());
        return output;
    }
    ::SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = write_end;
    startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process{};
    std::wstring line = command_line_of(words);
    output.started = ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE,
                                      CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process) != 0;
    const DWORD start_error = ::GetLastError();
    ::CloseHandle(write_end);
    if (!output.started) {
        ::CloseHandle(read_end);
        output.status = "error " + std::to_string(start_error);
        return output;
    }
    ::CloseHandle(process.hThread);
    std::array<char, 4096> buffer{};
    for (DWORD got = 0;
         ::ReadFile(read_end, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr) &&
         got > 0;) {
        output.printed.append(buffer.data(), got);
    }
    ::CloseHandle(read_end);
    ::WaitForSingleObject(process.hProcess, INFINITE);
    DWORD status = 0;
    ::GetExitCodeProcess(process.hProcess, &status);
    ::CloseHandle(process.hProcess);
    output.succeeded = status == 0;
    output.status = "status " + std::to_string(status);
    return output;
}

} // namespace formrow::fetch
