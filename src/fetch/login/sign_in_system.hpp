// What signing in to a mailbox with OAuth2 needs of the system (sign_in_system_posix.cpp,
// sign_in_system_win32.cpp): where the grant is kept, random bytes, the loopback address that
// the browser comes back to, the browser itself, and a word to the person signing in.
#pragma once

#include "fetch/login/oauth2.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace formrow::fetch {

// The grant (the refresh token) of that name, kept where the system keeps secrets: on Windows
// a generic credential of the Credential Manager of the account that runs formrow-fetch; on
// Linux a file that only the account may read, in its own home (never in the shared folder).
// load_grant: false with why empty when there is none.
bool load_grant(const std::string& name, std::string& grant, std::string& why);
bool save_grant(const std::string& name, std::string_view grant, std::string& why);
// Where the grant is kept, in words.
std::string grant_place(const std::string& name);

// Random bytes from the system; empty when it has none to give.
std::string random_bytes(std::size_t count);

// A listener on the loopback (127.0.0.1, and ::1 where the system has it) on a port of its own,
// for the one request that the browser sends after the sign-in.
class LoopbackListener {
public:
    LoopbackListener();
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    // The port it listens on; 0 when it could not listen.
    int port() const { return port_; }
    // The next request's head, waiting until the deadline; empty when none came by then. A
    // connection that sends no whole head within request_patience is closed and not counted.
    std::string next_request(std::chrono::steady_clock::time_point deadline);
    static constexpr std::chrono::seconds request_patience{5};
    // Answers that request with a page (status 200) or not found (404); a pasted address is
    // answered by nothing.
    void answer(std::string_view html, bool found = true);
    // From now on next_request also reads standard input: a line that holds the address the
    // browser ended on (pasted by the person, whose browser runs on another computer and could
    // not reach this one) is that request; refused is told why any other line is none (and the
    // wait goes on).
    void read_pasted_addresses(std::function<void(const std::string&)> refused);
    // Whether the last request came pasted (it is answered by a word, not a page).
    bool last_was_pasted() const { return last_pasted_; }

private:
    // The request of the next line pasted, if a whole one is there; a refused one is told.
    std::string pasted_request();

    struct Sockets;
    std::unique_ptr<Sockets> sockets_;
    int port_ = 0;
    oauth2::PastedLines pasted_;
    std::function<void(const std::string&)> refused_;
    bool last_pasted_ = false;
};

// Opens the address in the browser: the program that FORMROW_BROWSER names (its words, the
// address added as the last one), else the system's (Windows: the shell; Linux: xdg-open where
// there is a display). False with why when nothing could be opened.
bool open_in_browser(const std::string& address, std::string& why);

// Says something to the person signing in: on Windows in a message box (the program has no
// console), on Linux on standard output (standard error when failed).
void tell(const std::string& text, bool failed);

} // namespace formrow::fetch
