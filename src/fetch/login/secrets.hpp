// The password or OAuth2 access token that the settings point to: never in the settings file
// and never on a command line. Linux: a file that only the account may read (refused
// otherwise), or what a command prints; Windows: the Credential Manager's entry
// "formrow-fetch:SERVER", or what a command prints. A token comes from its command.
//
// A command is run only from settings that no one but the account can change (the caller
// checks the file), is ended when it has printed nothing within a minute, and what it prints
// is wiped from memory once the secret is taken from it.
#pragma once

#include "deliver/folder.hpp"
#include "fetch/settings/exit_status.hpp"
#include "fetch/settings/settings.hpp"

#include <chrono>
#include <string>
#include <vector>

namespace formrow::fetch {

// A secret, or why there is none and what the run answers for it.
struct Secret {
    std::string value;
    std::string fault;           // not empty: no secret, and why
    int status = fetch_settings; // with a fault: the run's exit status
    std::string note;            // said besides, with a secret
    Secret() = default;
    Secret(std::string v, std::string f, int s = fetch_settings)
        : value(std::move(v)), fault(std::move(f)), status(s) {}
    Secret(Secret&& other) noexcept = default;
    Secret& operator=(Secret&& other) noexcept = default;
    ~Secret();
};

// The secret of the settings of the folder at folder_path (which the words for the person name).
Secret secret_of(const Settings& settings, const deliver::Folder& folder,
                 const std::string& folder_path);

// A file of the account's that holds a secret (a password, a client secret, a private key):
// used only when it belongs to the account or root and no one else may read or write it (Linux;
// on Windows: change it), judged on the file opened; named relative to the folder where it is
// not absolute. Its first line, or (first_line_only false) all of it.
inline constexpr std::size_t secret_file_limit = 64 * 1024;
Secret secret_file(const deliver::Folder& folder, const std::string& setting,
                   const std::string& path, std::string_view holding, bool first_line_only);

// The client secret of an application's sign-in: from client_secret_file (Linux), or the
// Credential Manager's entry "formrow-fetch-secret:CLIENT_ID" (Windows, where no such line
// stands).
Secret stored_client_secret(const Settings& settings, const deliver::Folder& folder);

// Where the password is had when no line of the settings says: the system's own store.
PasswordStore system_password_store();

// Each system's part (secrets_posix.cpp, secrets_win32.cpp), for secret_of (secrets.cpp).

// The password of a settings file without password_command: from password_file (Linux: a name
// relative to the folder, a file of the account's or root's that no one else may read or
// write) or the Credential Manager (Windows).
Secret stored_password(const Settings& settings, const deliver::Folder& folder);

// What a command of these words, run without a shell, printed.
struct CommandOutput {
    bool started = false;
    bool succeeded = false; // it ended with status 0
    bool timed_out = false; // it printed no line within the time given, and was ended
    bool ended = false;     // a signal ended the run while the command ran; it was ended too
    int exit_status = -1;   // its exit status, when it ended by itself
    std::string status;     // how it ended otherwise, in words
    std::string printed;    // on standard output
    std::string complained; // on standard error (its last 4 KiB)
    ~CommandOutput();
};
// Runs the command, waiting at most patience for its first line on standard output (and then
// as long again for its end).
CommandOutput run_command(const std::vector<std::string>& words, std::chrono::seconds patience);

inline constexpr std::chrono::seconds command_patience{60};

// How this system's own tools read a text file that people open (formrow-fetch.txt): UTF-8,
// with LF on Linux; with CR LF and the byte order mark on Windows, by which every Notepad
// knows UTF-8.
extern const std::string_view text_line_end;
extern const std::string_view text_file_start;

// The first line of a text, without its line end.
std::string first_line(std::string_view text);

// Makes a text's bytes zero (a secret that is no longer needed).
void wipe(std::string& text);

} // namespace formrow::fetch
