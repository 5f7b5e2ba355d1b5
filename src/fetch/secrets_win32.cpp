// The secret on Windows: the Credential Manager's generic entry "formrow-fetch:SERVER" of the
// account that runs formrow-fetch (cmdkey /generic:formrow-fetch:SERVER /user:ACCOUNT /pass),
// or what a command prints.
#include "fetch/secrets.hpp"

#include <windows.h>

#include <wincred.h>

#include <algorithm>
#include <array>

namespace formrow::fetch {
namespace {

std::wstring wide(std::string_view text) {
    const int length =
        ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring converted(static_cast<std::size_t>(std::max(length, 0)), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), converted.data(),
                          length);
    return converted;
}

std::string utf8(std::wstring_view text) {
    const int length = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                             nullptr, 0, nullptr, nullptr);
    std::string converted(static_cast<std::size_t>(std::max(length, 0)), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), converted.data(),
                          length, nullptr, nullptr);
    return converted;
}

std::string first_line(std::string text) {
    text = text.substr(0, text.find('\n'));
    if (!text.empty() && text.back() == '\r') {
        text.pop_back();
    }
    return text;
}

// A command line of the words, quoted as the C runtime splits it.
std::wstring command_line_of(const std::vector<std::string>& words) {
    std::wstring line;
    for (const std::string& word : words) {
        line += line.empty() ? L"\"" : L" \"";
        for (const wchar_t c : wide(word)) {
            line += c == L'"' ? std::wstring(L"\\\"") : std::wstring(1, c);
        }
        line += L"\"";
    }
    return line;
}

Secret from_credential_manager(const Settings& settings) {
    const std::string target = "formrow-fetch:" + settings.server;
    PCREDENTIALW credential = nullptr;
    if (!::CredReadW(wide(target).c_str(), CRED_TYPE_GENERIC, 0, &credential)) {
        return {{},
                "the Credential Manager holds no password for " + target +
                    " (cmdkey /generic:" + target + " /user:" + settings.account + " /pass)"};
    }
    // cmdkey keeps the password as UTF-16.
    const std::wstring_view password(reinterpret_cast<const wchar_t*>(credential->CredentialBlob),
                                     credential->CredentialBlobSize / sizeof(wchar_t));
    Secret secret{utf8(password), {}};
    ::SecureZeroMemory(credential->CredentialBlob, credential->CredentialBlobSize);
    ::CredFree(credential);
    if (secret.value.empty()) {
        secret.fault = "the Credential Manager's entry " + target + " holds no password";
    }
    return secret;
}

Secret from_command(const std::string& setting, const std::string& command) {
    const std::vector<std::string> words = command_words(command);
    if (words.empty()) {
        return {{}, setting + " names no command"};
    }
    SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!::CreatePipe(&read_end, &write_end, &inherited, 0)) {
        return {{}, setting + " cannot be run"};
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
    const bool started =
        ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                         nullptr, &startup, &process) != 0;
    ::CloseHandle(write_end);
    if (!started) {
        ::CloseHandle(read_end);
        return {{}, setting + " (" + words[0] + ") cannot be run"};
    }
    ::CloseHandle(process.hThread);
    std::string printed;
    std::array<char, 4096> buffer{};
    for (DWORD got = 0;
         ::ReadFile(read_end, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr) &&
         got > 0;) {
        printed.append(buffer.data(), got);
    }
    ::CloseHandle(read_end);
    ::WaitForSingleObject(process.hProcess, INFINITE);
    DWORD status = 0;
    ::GetExitCodeProcess(process.hProcess, &status);
    ::CloseHandle(process.hProcess);
    if (status != 0) {
        return {{}, setting + " (" + words[0] + ") ended with status " + std::to_string(status)};
    }
    Secret secret{first_line(std::move(printed)), {}};
    if (secret.value.empty()) {
        secret.fault = setting + " (" + words[0] + ") printed nothing";
    }
    return secret;
}

} // namespace

PasswordStore system_password_store() {
    return PasswordStore::credential_manager;
}

Secret secret_of(const Settings& settings) {
    if (settings.login == Login::oauth2) {
        return from_command("token_command", settings.token_command);
    }
    if (!settings.password_command.empty()) {
        return from_command("password_command", settings.password_command);
    }
    if (!settings.password_file.empty()) {
        return {{},
                "password_file is for Linux: on Windows the password is in the Credential "
                "Manager"};
    }
    return from_credential_manager(settings);
}

} // namespace formrow::fetch
