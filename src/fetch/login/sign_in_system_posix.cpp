/*
 * Keeps a mailbox's grant in a file under the account's home and runs the local end of a browser
 * sign-in on sockets and processes of a POSIX system. Saving goes by way of a temporary file and a
 * rename, and loading refuses a file that others could read. The listener's constructor opens the
 * sockets; next_request waits on them, and on standard input once read_pasted_addresses has run,
 * and leaves the browser's connection in Sockets::client. answer writes to that connection and
 * closes it, so it belongs after the next_request whose request it answers.
 */
#include "fetch/login/sign_in_system.hpp"

#include "deliver/cleanup.hpp"

#include "fetch/login/oauth2.hpp"
#include "fetch/login/secrets.hpp"
#include "fetch/settings/settings.hpp"
#include "platform/account.hpp"
#include "platform/retry_on_eintr.hpp"

#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace formrow::fetch {
namespace {

using platform::retry_on_eintr;

// The account's own folder for its grants: ~/.local/share/formrow-fetch, the home from HOME,
// else from the account's line of /etc/passwd; empty when neither names one.
std::string grant_folder() {
    // HOME counts only as an absolute path: a relative one would move the grant with the working
    // directory.
    const char* variable = std::getenv("HOME");
    std::string home = variable != nullptr && variable[0] == '/' ? variable : "";
    if (home.empty()) {
        home = platform::this_account().home;
    }
    return home.empty() ? std::string() : home + "/.local/share/formrow-fetch";
}

// A grant's file name: the name's bytes that a file name may hold, the others as %XX.
std::string grant_file(const std::string& name) {
    // The file name must lead back to one name only, so '%' is itself escaped: "a b" gives
    // "a%20b.grant", while "a%20b" gives "a%2520b.grant". '/' becomes %2F, so no name can leave
    // the grant folder.
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string file;
    for (const char c : name) {
        // Unsigned, because a byte from 0x80 up may be negative as a char and would then index hex
        // before its start; 0xC3 gives "%C3".
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
            (byte >= '0' && byte <= '9') || c == '-' || c == '.' || c == '@' || c == '_') {
            file += c;
        } else {
            file += '%';
            file += hex[byte >> 4];
            file += hex[byte & 0x0F];
        }
    }
    const std::string folder = grant_folder();
    return folder.empty() ? std::string() : folder + "/" + file + ".grant";
}

// Makes each folder of the path that is missing, for the account alone.
bool make_folders(const std::string& path) {
    // The search starts at 1 to pass over the leading slash. For
    // /home/a/.local/share/formrow-fetch the loop tries /home, /home/a, /home/a/.local and
    // /home/a/.local/share, and the last folder is left to the return. Results in the loop are
    // ignored, since folders that exist fail with EEXIST; a real failure shows at the last mkdir.
    // Folders already there keep their mode.
    for (std::size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
        ::mkdir(path.substr(0, at).c_str(), 0700);
    }
    return ::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
}

} // namespace

// Empty when the account has no home, as grant_file is.
std::string grant_place(const std::string& name) {
    return grant_file(name);
}

namespace {

// Why there is no place for the grant.
std::string no_home() {
    return "neither HOME nor /etc/passwd names the home of this account (uid " +
           std::to_string(::geteuid()) + "), where the sign-in is kept: set HOME";
}

} // namespace

// An empty why with false means that nobody has signed in yet (no such file); every other failure
// puts words in why. The grant is set only once the file has passed the checks on its owner and
// mode.
bool load_grant(const std::string& name, std::string& grant, std::string& why) {
    const std::string path = grant_file(name);
    if (path.empty()) {
        why = no_home();
        return false;
    }
    // With O_NOFOLLOW a symbolic link in the file's place fails to open instead of leading to
    // another file.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        why = errno == ENOENT ? "" : "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat info {};
    std::string text;
    // Asked of the open descriptor and not of the path, so the file checked is the very file read.
    // The mask 077 covers the rights of group and others: 0600 passes, 0640 leaves 040 and is
    // refused.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid() ||
        (info.st_mode & 077) != 0) {
        why = path + " is no file of this account's alone";
        ::close(fd);
        return false;
    }
    std::vector<char> buffer(65536);
    for (ssize_t got = 0;
         (got = retry_on_eintr([&] { return ::read(fd, buffer.data(), buffer.size()); })) > 0;) {
        text.append(buffer.data(), static_cast<std::size_t>(got));
    }
    std::fill(buffer.begin(), buffer.end(), '\0');
    ::close(fd);
    // save_grant ends the file with a newline that is no part of the grant.
    grant = first_line(text);
    wipe(text);
    if (grant.empty()) {
        why = path + " holds no grant";
        return false;
    }
    return true;
}

// The new grant is written in full beside the old one, flushed, and only then renamed over it. A
// failure before the rename thus leaves the old grant as it was, and a reader finds either the old
// one or the new one whole.
bool save_grant(const std::string& name, std::string_view grant, std::string& why) {
    const std::string folder = grant_folder();
    if (folder.empty()) {
        why = no_home();
        return false;
    }
    if (!make_folders(folder)) {
        why = "cannot make " + folder + ": " + std::strerror(errno);
        return false;
    }
    const std::string path = grant_file(name);
    const std::string temporary = path + ".new";
    ::unlink(temporary.c_str());
    // O_EXCL demands that the file be new, which is why a temporary left by a broken-off run is
    // unlinked first. It has mode 0600 from its creation, so the grant is never readable by others
    // and load_grant accepts the renamed file.
    const int fd =
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        why = "cannot write " + temporary + ": " + std::strerror(errno);
        return false;
    }
    const std::string text = std::string(grant) + "\n";
    bool written = true;
    // A write may take only part of the text; done moves on by what was taken and the rest is
    // offered again.
    for (std::size_t done = 0; written && done < text.size();) {
        const ssize_t put =
            retry_on_eintr([&] { return ::write(fd, text.data() + done, text.size() - done); });
        written = put > 0;
        done += put > 0 ? static_cast<std::size_t>(put) : 0;
    }
    std::string wiped = text;
    wipe(wiped);
    written = written && ::fsync(fd) == 0;
    ::close(fd);
    if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        why = "cannot write " + path + ": " + std::strerror(errno);
        ::unlink(temporary.c_str());
        return false;
    }
    // The rename is an entry in the folder, so the folder is flushed too, to have it outlast a
    // power cut. The grant is in place by now, so a failure here does not fail the save.
    const int folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder_fd >= 0) {
        ::fsync(folder_fd);
        ::close(folder_fd);
    }
    return true;
}

// getrandom may give fewer bytes than asked or be interrupted by a signal, so it is asked again
// for the rest. On any other error the whole string is dropped: a caller gets count bytes or none,
// never a tail of zeros.
std::string random_bytes(std::size_t count) {
    std::string bytes(count, '\0');
    std::size_t done = 0;
    while (done < count) {
        const ssize_t got = ::getrandom(bytes.data() + done, count - done, 0);
        if (got < 0 && errno != EINTR) {
            return {};
        }
        done += got > 0 ? static_cast<std::size_t>(got) : 0;
    }
    return bytes;
}

// What the listener holds open, closed along with it. client is the connection whose request
// next_request returned last, and -1 when there is none to answer.
struct LoopbackListener::Sockets {
    std::vector<int> listening;
    int client = -1;
    bool typing = false; // standard input is read for a pasted address
    ~Sockets() {
        for (const int fd : listening) {
            ::close(fd);
        }
        if (client >= 0) {
            ::close(client);
        }
    }
};

// The port is left 0 for bind, which makes the system choose a free one; getsockname then tells
// which, so it has to come after bind. If any step fails, port_ stays 0 and nothing listens.
// Failing to get ::1 is no failure of the listener.
LoopbackListener::LoopbackListener() : sockets_(std::make_unique<Sockets>()) {
    const int v4 = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (v4 < 0 || ::bind(v4, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(v4, 8) != 0 ||
        ::getsockname(v4, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (v4 >= 0) {
            ::close(v4);
        }
        return;
    }
    sockets_->listening.push_back(v4);
    port_ = ntohs(address.sin_port);
    // The same port on ::1, for a browser that takes "localhost" as that: where it can be had.
    const int v6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 address6{};
    address6.sin6_family = AF_INET6;
    address6.sin6_addr = in6addr_loopback;
    address6.sin6_port = htons(static_cast<std::uint16_t>(port_));
    if (v6 >= 0 && ::bind(v6, reinterpret_cast<sockaddr*>(&address6), sizeof address6) == 0 &&
        ::listen(v6, 8) == 0) {
        sockets_->listening.push_back(v6);
    } else if (v6 >= 0) {
        ::close(v6);
    }
}

// Defined here because unique_ptr can destroy Sockets only where the struct is complete.
LoopbackListener::~LoopbackListener() = default;

void LoopbackListener::read_pasted_addresses(std::function<void(const std::string&)> refused) {
    // F_GETFD fails on a closed descriptor, so a process started without standard input does not
    // wait on it.
    sockets_->typing = ::fcntl(STDIN_FILENO, F_GETFD) >= 0;
    refused_ = std::move(refused);
}

std::string LoopbackListener::next_request(std::chrono::steady_clock::time_point deadline) {
    std::vector<pollfd> waiting;
    for (const int fd : sockets_->listening) {
        waiting.push_back({fd, POLLIN, 0});
    }
    // The address the browser ended on, pasted by the person (a browser on another computer).
    if (sockets_->typing) {
        waiting.push_back({STDIN_FILENO, POLLIN, 0});
    }
    // A pasted request has no connection behind it. Dropping the one still held leaves client at
    // -1, and answer then returns without sending.
    const auto pasted = [&]() -> std::string {
        std::string request = pasted_request();
        if (!request.empty() && sockets_->client >= 0) {
            ::close(sockets_->client); // the browser's, answered already
            sockets_->client = -1;
        }
        return request;
    };
    // Cleared first, so that a browser's request after a pasted one is not taken for pasted.
    last_pasted_ = false;
    if (std::string request = pasted(); !request.empty()) {
        return request; // a line read with an earlier one
    }
    while (std::chrono::steady_clock::now() < deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // A wait lasts a second at most, then the deadline is looked at again; a poll that ran out
        // and one cut short by a signal are treated alike.
        if (::poll(waiting.data(), waiting.size(),
                   static_cast<int>(std::min<long long>(left.count(), 1000))) <= 0) {
            continue;
        }
        for (pollfd& ready : waiting) {
            // POLLHUP counts as well: a pipe whose writer has gone may report it without POLLIN,
            // and the read then returns 0 and ends the typing.
            if (ready.fd == STDIN_FILENO && (ready.revents & (POLLIN | POLLHUP)) != 0) {
                char buffer[4096];
                const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
                if (got <= 0) {
                    ready.fd = -1; // nothing more comes: poll leaves it out
                    sockets_->typing = false;
                    continue;
                }
                // One read may bring part of a line or several lines, so the bytes are gathered in
                // pasted_ and requests are taken from there.
                pasted_.add(std::string_view(buffer, static_cast<std::size_t>(got)));
                if (std::string request = pasted(); !request.empty()) {
                    return request;
                }
                continue;
            }
            if ((ready.revents & POLLIN) == 0) {
                continue;
            }
            // The connection is read to the end of its head before anything else is looked at;
            // meanwhile other connections wait in the listen queue and pasted lines in standard
            // input.
            const int client = ::accept4(ready.fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                continue;
            }
            // Each connection has a few seconds for its request, whatever it sends meanwhile;
            // one that sends none in time is closed, and the listener waits on.
            const auto until =
                std::min(deadline, std::chrono::steady_clock::now() + request_patience);
            std::string request;
            char buffer[4096];
            pollfd reading{client, POLLIN, 0};
            // The blank line ends the head. The size is tested before each read of up to 4096
            // bytes, so request can reach 16383 + 4096 = 20479 bytes; without a blank line by then
            // the connection is closed.
            while (request.find("\r\n\r\n") == std::string::npos && request.size() < 16384) {
                const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
                    until - std::chrono::steady_clock::now());
                if (wait.count() <= 0 || ::poll(&reading, 1, static_cast<int>(wait.count())) <= 0) {
                    break;
                }
                const ssize_t got = ::read(client, buffer, sizeof buffer);
                if (got <= 0) {
                    break;
                }
                request.append(buffer, static_cast<std::size_t>(got));
            }
            if (request.find("\r\n\r\n") == std::string::npos) {
                ::close(client);
                continue;
            }
            // Only one connection is held for answer; an earlier one left unanswered is closed
            // here.
            if (sockets_->client >= 0) {
                ::close(sockets_->client);
            }
            sockets_->client = client;
            return request;
        }
    }
    return {};
}

// Sends the page and closes the connection, so a second call for the same request does nothing.
// Content-Length counts bytes, not characters: an "é" in UTF-8 counts as 2.
void LoopbackListener::answer(std::string_view html, bool found) {
    if (sockets_->client < 0) {
        return;
    }
    const std::string head = std::string(found ? "HTTP/1.1 200 OK" : "HTTP/1.1 404 Not Found") +
                             "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                             std::to_string(html.size()) + "\r\nConnection: close\r\n\r\n";
    const std::string whole = head + std::string(html);
    // MSG_NOSIGNAL turns a browser that has hung up into an error from send, where SIGPIPE would
    // end the whole program.
    for (std::size_t done = 0; done < whole.size();) {
        const ssize_t put =
            ::send(sockets_->client, whole.data() + done, whole.size() - done, MSG_NOSIGNAL);
        if (put <= 0) {
            break;
        }
        done += static_cast<std::size_t>(put);
    }
    ::close(sockets_->client);
    sockets_->client = -1;
}

// True means that the program was started, not that a page was shown. FORMROW_BROWSER set but
// empty counts as not set.
bool open_in_browser(const std::string& address, std::string& why) {
    std::vector<std::string> words;
    if (const char* browser = std::getenv("FORMROW_BROWSER"); browser != nullptr && *browser) {
        words = command_words(browser);
    } else if (std::getenv("DISPLAY") != nullptr || std::getenv("WAYLAND_DISPLAY") != nullptr) {
        words = {"xdg-open"};
    } else {
        why = "no display to open a browser on";
        return false;
    }
    words.push_back(address);
    // Started apart from this process (a browser lives on after the sign-in), and told back
    // whether it could be started at all.
    std::vector<char*> argv;
    // argv points into the strings of words, which must not change from here until execvp.
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    // Both ends close at exec. A browser that starts therefore leaves the pipe empty and read
    // returns 0; one that cannot start sends its errno, and read returns sizeof error.
    int told[2];
    if (::pipe2(told, O_CLOEXEC) != 0) {
        why = std::strerror(errno);
        return false;
    }
    // Forked twice: the first child exits at once and is reaped below, and the browser, as its
    // child in a session of its own, is left to the system to reap.
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(told[0]);
        ::setsid();
        if (::fork() == 0) {
            deliver::close_at_exec_all_but({});
            ::execvp(argv[0], argv.data());
            const int error = errno;
            (void)!::write(told[1], &error, sizeof error);
        }
        ::_exit(0);
    }
    ::close(told[1]);
    // The parent has closed its own writing end by now; with it open, read would never see the end
    // of the pipe after a successful start.
    int error = 0;
    const bool failed = child < 0 || retry_on_eintr([&] {
                                         return ::read(told[0], &error, sizeof error);
                                     }) == static_cast<ssize_t>(sizeof error);
    ::close(told[0]);
    if (child > 0) {
        retry_on_eintr([&] { return ::waitpid(child, nullptr, 0); });
    }
    if (failed) {
        why = words.front() + " cannot be run: " + std::strerror(child < 0 ? errno : error);
        return false;
    }
    return true;
}

// Flushed at once, since output to a pipe or file is buffered and would otherwise stay unseen
// during a long wait for the browser.
void tell(const std::string& text, bool failed) {
    std::fprintf(failed ? stderr : stdout, "%s\n", text.c_str());
    std::fflush(failed ? stderr : stdout);
}

} // namespace formrow::fetch
