/*
 * Keeps a mailbox's grant in the Windows Credential Manager, split over several credentials when
 * it is long, and runs the local end of a browser sign-in with Winsock and the shell. Saving and
 * loading share one rule: a piece shorter than piece_size is the last. The listener's constructor
 * starts Winsock and opens the sockets; next_request waits on them, looks at a piped standard
 * input between waits, and leaves the browser's connection in Sockets::client. answer writes to
 * that connection and closes it, so it belongs after the next_request whose request it answers.
 */
#include "fetch/login/sign_in_system.hpp"

#include "fetch/login/oauth2.hpp"

#include "fetch/login/secrets.hpp"
#include "fetch/settings/settings.hpp"
#include "platform/wide_text_win32.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <bcrypt.h>
#include <shellapi.h>
#include <wincred.h>

#include <algorithm>
#include <vector>

namespace formrow::fetch {
namespace {

using platform::to_utf8;
using platform::to_wide;

// A credential's blob holds at most this many bytes: a longer grant goes into several, "NAME",
// "NAME#2", ..., the last shorter than this.
constexpr std::size_t piece_size = CRED_MAX_CREDENTIAL_BLOB_SIZE;

// piece counts from 0 but the names from 2: piece 0 is "NAME", piece 1 "NAME#2". Changing this
// would lose the grants already kept.
std::wstring piece_name(const std::string& name, std::size_t piece) {
    return to_wide(piece == 0 ? name : name + "#" + std::to_string(piece + 1));
}

} // namespace

std::string grant_place(const std::string& name) {
    return "the Credential Manager (Windows Credentials, " + name + ")";
}

// Joins the pieces in order until one is shorter than piece_size. An empty why with false means
// that the first credential does not exist, so nobody has signed in yet.
bool load_grant(const std::string& name, std::string& grant, std::string& why) {
    // The pieces are appended, so whatever the caller had in grant must go first.
    grant.clear();
    for (std::size_t piece = 0;; ++piece) {
        PCREDENTIALW credential = nullptr;
        if (!::CredReadW(piece_name(name, piece).c_str(), CRED_TYPE_GENERIC, 0, &credential)) {
            const DWORD error = ::GetLastError();
            if (piece == 0) {
                why = error == ERROR_NOT_FOUND ? ""
                                               : "cannot read the Credential Manager's " + name +
                                                     " (error " + std::to_string(error) + ")";
                return false;
            }
            break;
        }
        // Copied out because the credential is wiped and freed before the size is tested below.
        const std::size_t size = credential->CredentialBlobSize;
        grant.append(reinterpret_cast<const char*>(credential->CredentialBlob), size);
        ::SecureZeroMemory(credential->CredentialBlob, size);
        ::CredFree(credential);
        if (size < piece_size) {
            break;
        }
    }
    if (grant.empty()) {
        why = "the Credential Manager's " + name + " holds no grant";
        return false;
    }
    return true;
}

// Writes the grant piece by piece, each write replacing a credential of the same name, then
// deletes what a longer grant left behind. With a piece_size of 2560, a grant of 6000 bytes
// becomes pieces of 2560, 2560 and 880 bytes.
bool save_grant(const std::string& name, std::string_view grant, std::string& why) {
    const std::wstring user = to_wide("formrow-fetch");
    std::size_t piece = 0;
    // The test is <= so that a grant of exactly piece_size bytes gets a second, empty piece: at
    // reaches grant.size(), substr gives nothing, and that piece marks the end. Without it
    // load_grant would go on to read a "NAME#2" left by an older grant.
    for (std::size_t at = 0; at <= grant.size(); at += piece_size, ++piece) {
        const std::string_view part = grant.substr(at, piece_size);
        std::wstring target = piece_name(name, piece);
        CREDENTIALW credential{};
        credential.Type = CRED_TYPE_GENERIC;
        credential.TargetName = target.data();
        credential.CredentialBlobSize = static_cast<DWORD>(part.size());
        // The structure wants a pointer to non-const, but CredWriteW only reads the blob; it
        // points into the caller's grant, so no further copy is made.
        credential.CredentialBlob = reinterpret_cast<LPBYTE>(const_cast<char*>(part.data()));
        // Outlasts the logon session, so that later runs of the same account on this computer find
        // it.
        credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
        credential.UserName = const_cast<wchar_t*>(user.c_str());
        if (!::CredWriteW(&credential, 0)) {
            why = "cannot write the Credential Manager's " + name + " (error " +
                  std::to_string(::GetLastError()) + ")";
            return false;
        }
        // The break skips the loop's own ++piece, so the piece just written is counted here and
        // piece names the first one unused. If 6000 bytes were kept before and 1000 are now, piece
        // is 1: the deletion below removes "NAME#2" and "NAME#3" and stops at "NAME#4", which does
        // not exist.
        if (part.size() < piece_size) {
            ++piece;
            break;
        }
    }
    // Pieces of a longer grant before.
    while (::CredDeleteW(piece_name(name, piece).c_str(), CRED_TYPE_GENERIC, 0)) {
        ++piece;
    }
    return true;
}

// Without an algorithm handle the call needs the flag for the system's preferred generator. It
// fills all the bytes or fails, and a failure gives an empty string, never the zeros the string
// began with.
std::string random_bytes(std::size_t count) {
    std::string bytes(count, '\0');
    if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(bytes.data()),
                                          static_cast<ULONG>(count),
                                          BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
        return {};
    }
    return bytes;
}

// What the listener holds open. The sockets are closed before WSACleanup, which is called only if
// WSAStartup succeeded. typing is the process's own standard input, merely borrowed, so it is not
// closed; null means that nothing is read from it.
struct LoopbackListener::Sockets {
    bool started = false;
    std::vector<SOCKET> listening;
    SOCKET client = INVALID_SOCKET;
    HANDLE typing = nullptr; // standard input, a pipe read for a pasted address
    ~Sockets() {
        for (const SOCKET s : listening) {
            ::closesocket(s);
        }
        if (client != INVALID_SOCKET) {
            ::closesocket(client);
        }
        if (started) {
            ::WSACleanup();
        }
    }
};

// Winsock has to be started before the first socket call; if that fails, so does socket, and port_
// stays 0. The port is left 0 for bind, which makes the system choose a free one, and getsockname
// tells which.
LoopbackListener::LoopbackListener() : sockets_(std::make_unique<Sockets>()) {
    WSADATA data{};
    sockets_->started = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    const SOCKET v4 = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    if (v4 == INVALID_SOCKET ||
        ::bind(v4, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(v4, 8) != 0 ||
        ::getsockname(v4, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (v4 != INVALID_SOCKET) {
            ::closesocket(v4);
        }
        return;
    }
    sockets_->listening.push_back(v4);
    port_ = ntohs(address.sin_port);
    // The same port on ::1, for a browser that takes "localhost" as that address. The listener
    // does without it when it cannot be had.
    const SOCKET v6 = ::socket(AF_INET6, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in6 address6{};
    address6.sin6_family = AF_INET6;
    address6.sin6_addr = in6addr_loopback;
    address6.sin6_port = htons(static_cast<u_short>(port_));
    if (v6 != INVALID_SOCKET &&
        ::bind(v6, reinterpret_cast<sockaddr*>(&address6), sizeof address6) == 0 &&
        ::listen(v6, 8) == 0) {
        sockets_->listening.push_back(v6);
    } else if (v6 != INVALID_SOCKET) {
        ::closesocket(v6);
    }
}

// Defined here because unique_ptr can destroy Sockets only where the struct is complete.
LoopbackListener::~LoopbackListener() = default;

void LoopbackListener::read_pasted_addresses(std::function<void(const std::string&)> refused) {
    refused_ = std::move(refused);
    // A program without a console reads a pasted address from a pipe alone (the script or
    // terminal that started it); the sockets are waited on a second at a time meanwhile.
    const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
    // Anything but a pipe leaves typing null, since read_pasted looks ahead with PeekNamedPipe,
    // which works on pipes alone.
    sockets_->typing =
        input != nullptr && input != INVALID_HANDLE_VALUE && ::GetFileType(input) == FILE_TYPE_PIPE
            ? input
            : nullptr;
}

namespace {

// What was pasted on standard input since the last look, into pasted.
void read_pasted(HANDLE& typing, oauth2::PastedLines& pasted) {
    // ReadFile on an empty pipe would block and hold next_request past its deadline, so only bytes
    // already waiting are read. With 10000 waiting, the reads ask for 4096, 4096 and 1808. typing
    // is a reference to the listener's own handle, so setting it to null ends the reading for
    // later calls too.
    DWORD waiting = 0;
    while (typing != nullptr && ::PeekNamedPipe(typing, nullptr, 0, nullptr, &waiting, nullptr) &&
           waiting > 0) {
        char buffer[4096];
        DWORD got = 0;
        if (!::ReadFile(typing, buffer, std::min<DWORD>(waiting, sizeof buffer), &got, nullptr) ||
            got == 0) {
            typing = nullptr;
            break;
        }
        pasted.add(std::string_view(buffer, got));
    }
    // The loop also ends on a pipe that is merely empty; this second look tells that apart from
    // one that can no longer be read.
    if (typing != nullptr && !::PeekNamedPipe(typing, nullptr, 0, nullptr, &waiting, nullptr)) {
        typing = nullptr; // its writer has gone
    }
}

} // namespace

// Returns the first whole request, pasted or from the browser, and an empty string once the
// deadline has passed.
std::string LoopbackListener::next_request(std::chrono::steady_clock::time_point deadline) {
    std::vector<WSAPOLLFD> waiting;
    for (const SOCKET s : sockets_->listening) {
        waiting.push_back({s, POLLRDNORM, 0});
    }
    // With no socket listening it returns at once, without looking at pasted lines: WSAPoll fails
    // on an empty list and the loop would spin until the deadline.
    while (!waiting.empty() && std::chrono::steady_clock::now() < deadline) {
        read_pasted(sockets_->typing, pasted_);
        // A pasted request has no connection behind it, so one still held is closed and answer
        // then finds none to write to.
        if (std::string request = pasted_request(); !request.empty()) {
            if (sockets_->client != INVALID_SOCKET) {
                ::closesocket(sockets_->client);
                sockets_->client = INVALID_SOCKET;
            }
            return request;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // WSAPoll takes sockets only, so the pipe is looked at between waits. The cap of 1000 ms
        // is thus about the longest a pasted line lies unread while no connection is being served;
        // with 400 ms left, the wait is 400.
        if (::WSAPoll(waiting.data(), static_cast<ULONG>(waiting.size()),
                      static_cast<INT>(std::min<long long>(left.count(), 1000))) <= 0) {
            continue;
        }
        for (const WSAPOLLFD& ready : waiting) {
            if ((ready.revents & POLLRDNORM) == 0) {
                continue;
            }
            const SOCKET client = ::accept(ready.fd, nullptr, nullptr);
            if (client == INVALID_SOCKET) {
                continue;
            }
            // Each connection has a few seconds for its request, whatever it sends meanwhile;
            // one that sends none in time is closed, and the listener waits on.
            const auto until =
                std::min(deadline, std::chrono::steady_clock::now() + request_patience);
            std::string request;
            char buffer[4096];
            WSAPOLLFD reading{client, POLLRDNORM, 0};
            while (request.find("\r\n\r\n") == std::string::npos && request.size() < 16384) {
                const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
                    until - std::chrono::steady_clock::now());
                if (wait.count() <= 0 ||
                    ::WSAPoll(&reading, 1, static_cast<INT>(wait.count())) <= 0) {
                    break;
                }
                // 0 means that the browser closed its side, a negative value an error; either way
                // no more of the head will come.
                const int got = ::recv(client, buffer, sizeof buffer, 0);
                if (got <= 0) {
                    break;
                }
                request.append(buffer, static_cast<std::size_t>(got));
            }
            if (request.find("\r\n\r\n") == std::string::npos) {
                ::closesocket(client);
                continue;
            }
            // Only one connection is held for answer; an earlier one left unanswered is closed
            // here.
            if (sockets_->client != INVALID_SOCKET) {
                ::closesocket(sockets_->client);
            }
            sockets_->client = client;
            return request;
        }
    }
    return {};
}

// Sends the page and closes the connection, so a second call for the same request does nothing.
void LoopbackListener::answer(std::string_view html, bool found) {
    if (sockets_->client == INVALID_SOCKET) {
        return;
    }
    const std::string whole = std::string(found ? "HTTP/1.1 200 OK" : "HTTP/1.1 404 Not Found") +
                              "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                              std::to_string(html.size()) + "\r\nConnection: close\r\n\r\n" +
                              std::string(html);
    // send may take only part of the page; done moves on by what was taken, and an error gives up
    // the rest, since the browser has gone.
    for (std::size_t done = 0; done < whole.size();) {
        const int put =
            ::send(sockets_->client, whole.data() + done, static_cast<int>(whole.size() - done), 0);
        if (put <= 0) {
            break;
        }
        done += static_cast<std::size_t>(put);
    }
    ::closesocket(sockets_->client);
    sockets_->client = INVALID_SOCKET;
}

bool open_in_browser(const std::string& address, std::string& why) {
    // 32767 characters is the most an environment variable can hold. The call returns the length
    // without the closing null, or 0 when the variable is not set, so after the resize an empty
    // string stands for both unset and empty.
    std::wstring browser(32767, L'\0');
    browser.resize(::GetEnvironmentVariableW(L"FORMROW_BROWSER", browser.data(),
                                             static_cast<DWORD>(browser.size())));
    if (browser.empty()) {
        // ShellExecuteW returns no real handle but a number, and only one above 32 means success;
        // 2, for example, says that a file was not found.
        const auto opened = reinterpret_cast<INT_PTR>(::ShellExecuteW(
            nullptr, L"open", to_wide(address).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
        if (opened <= 32) {
            why = "the shell could not open a browser (" + std::to_string(opened) + ")";
            return false;
        }
        return true;
    }
    std::vector<std::string> words = command_words(to_utf8(browser));
    words.push_back(address);
    // Windows passes a new process one command line, not a list of words. It is kept in a string
    // of its own because CreateProcessW may write into that buffer.
    std::wstring line = platform::command_line_of(words);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // With no program name given, the first word of the line names the program and is searched for
    // as usual. FALSE keeps this process's handles from being inherited by the browser.
    if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                          nullptr, &startup, &process)) {
        why = words.front() + " cannot be run (error " + std::to_string(::GetLastError()) + ")";
        return false;
    }
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    // The handles were closed without waiting; that does not end the browser, which runs on by
    // itself.
    return true;
}

void tell(const std::string& text, bool failed) {
    // Written where it was asked for (a script that keeps what it says), else shown: the
    // program has no console.
    const HANDLE out = ::GetStdHandle(failed ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
    DWORD written = 0;
    const std::string line = text + "\r\n";
    // A missing handle and a failed write both fall through to the message box, which holds the
    // program until the person closes it.
    if (out != nullptr && out != INVALID_HANDLE_VALUE &&
        ::WriteFile(out, line.data(), static_cast<DWORD>(line.size()), &written, nullptr)) {
        return;
    }
    ::MessageBoxW(nullptr, to_wide(text).c_str(), L"formrow-fetch",
                  MB_OK | MB_SETFOREGROUND | (failed ? MB_ICONERROR : MB_ICONINFORMATION));
}

} // namespace formrow::fetch
