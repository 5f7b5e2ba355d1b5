/*
 * Reads, marks, moves, deletes and appends mails in one IMAP folder, over a connection that
 * libcurl opens under TLS and then hands over as a plain channel for bytes. A mailbox operation
 * builds a command line and gives it to Session::command, which sends it, feeds what arrives to
 * the response reader and gets parsed responses back through the handler methods, where the hooks
 * pick out what the operation wants. Broken transport marks the session as broken for good, while
 * a NO or BAD comes back in the Completion for the caller to check. open() must succeed first,
 * since later calls use the capabilities, UIDVALIDITY, count and move target gathered there.
 */
#include "fetch/imap/mailbox.hpp"

#include "deliver/cleanup.hpp"
#include "fetch/imap/imap_protocol.hpp"
#include "fetch/imap/socket.hpp"
#include "fetch/imap/tls_options.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <mutex>

namespace formrow::fetch {
namespace {

using Clock = std::chrono::steady_clock;
using imap::Completion;
using imap::Response;

constexpr long connect_timeout_seconds = 30;
// How many UIDs one command names at most, so that no command line grows without bound.
constexpr std::size_t uids_per_command = 500;

// Splits libcurl's errors by what a later try can hope for: login, certificate and TLS failures
// count as refused, and whatever is not listed, such as a failed name lookup or a timeout, counts
// as unreachable.
Trouble trouble_of(CURLcode code) {
    switch (code) {
    case CURLE_OK:
        return Trouble::none;
    case CURLE_LOGIN_DENIED:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_AUTH_ERROR:
        return Trouble::refused;
    default:
        return Trouble::unreachable;
    }
}

// The global setup of libcurl must come before the first handle and must not run twice at once, so
// call_once lets parallel callers wait until the first has finished it.
void start_library() {
    static std::once_flag started;
    std::call_once(started, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Bytes that held a secret, made zero before their memory is given back.
struct Wiped {
    std::string text;
    ~Wiped() { std::fill(text.begin(), text.end(), '\0'); }
};

// The match is exact, case included, so wanted has to be spelt as the list holds it.
bool has(const std::vector<std::string>& capabilities, std::string_view wanted) {
    return std::find(capabilities.begin(), capabilities.end(), wanted) != capabilities.end();
}

// A folder as the server names it: in modified UTF-7, quoted; nullopt for a name that no quoted
// string holds.
std::optional<std::string> server_name_of(const std::string& folder) {
    const std::optional<std::string> name = imap::modified_utf7(folder);
    return name ? imap::quoted(*name) : std::nullopt;
}

// What one command does with the responses besides its end: the hooks are optional.
struct Hooks {
    std::function<bool(std::string_view, std::uint64_t)> takes_literal;
    // Called without a check for emptiness, so a set of hooks whose takes_literal can return true
    // must fill this one too.
    std::function<void(std::string_view)> literal_piece;
    std::function<void(const Response&)> untagged;
};

} // namespace

// One connection, logged in, and the state of its folder as the server told it.
struct Mailbox::Session final : imap::ResponseHandler {
    CURL* curl = nullptr;
    char error[CURL_ERROR_SIZE] = {};
    SocketHandle socket = 0;
    bool broken = false; // the connection is of no further use (a bound passed, a break-off)
    imap::ResponseReader reader;
    std::vector<std::string> capabilities;
    std::string uid_validity;
    // Set by EXISTS and lowered by EXPUNGE, whichever command is under way, so it follows the
    // folder that is open at the moment. uids() measures its search result against it.
    std::uint32_t exists = 0;
    unsigned next_tag = 1;

    // The command under way.
    std::string tag;
    // Points to hooks owned by the caller of command(), often a temporary, so it is set only while
    // that command runs.
    const Hooks* hooks = nullptr;
    // Filled by the tagged answer that carries the current tag. As long as it is empty, command()
    // goes on reading.
    std::optional<Completion> done;
    std::string farewell; // the text of a BYE
    // A count and not a flag, because one block of received bytes can hold more than one
    // continuation, and each is answered with its own piece.
    int continuations = 0;
    // One fixed moment for the whole command. Bytes that trickle in do not renew it; while a
    // command runs, only an accepted literal pushes it back.
    Clock::time_point deadline;
    Patience patience;
    bool changing = false; // the command under way changes the mailbox: a signal waits for it

    explicit Session(Patience given) : patience(given) {}

    ~Session() override {
        if (curl != nullptr) {
            if (broken) {
                shut_socket(socket); // libcurl would ask for a logout and wait for it
            }
            curl_easy_cleanup(curl);
        }
    }

    bool takes_literal(std::string_view text, std::uint64_t size) override {
        if (hooks == nullptr || !hooks->takes_literal || !hooks->takes_literal(text, size)) {
            return false;
        }
        // A mail's bytes get time after their size, beyond the command's own.
        deadline +=
            std::chrono::seconds(size / std::max<std::uint64_t>(patience.bytes_per_second, 1));
        return true;
    }

    void literal_piece(std::string_view piece) override { hooks->literal_piece(piece); }

    // Continuations and tagged ends steer the loop in command(). Untagged responses first update
    // the session's own state and then go to the hook, so a hook already sees the new count and
    // capabilities.
    void response(Response response) override {
        switch (response.kind) {
        case Response::Kind::continuation:
            ++continuations;
            return;
        case Response::Kind::tagged:
            // An end with another tag does not belong to the command under way and is passed over.
            if (response.tag == tag) {
                done = imap::completion_of(response.text);
                // A tagged line that cannot be parsed still ends the command, as BAD with the raw
                // text. Without this, command() would wait for an answer that has already come,
                // until the deadline.
                if (!done) {
                    done = Completion{Completion::Status::bad, {}, response.text};
                }
            }
            return;
        case Response::Kind::untagged:
            break;
        }
        const std::string_view text = response.text;
        if (const auto count = imap::number_before(text, "EXISTS")) {
            exists = *count;
        } else if (imap::number_before(text, "EXPUNGE") && exists > 0) {
            // One mail left the folder, so the count drops by one; the check for zero keeps the
            // unsigned value from wrapping round.
            --exists;
        } else if (text.starts_with("BYE") || text.starts_with("bye")) {
            // "BYE Autologout" keeps "Autologout", as the first four characters are the word and
            // its space. The text is used later, when the closed connection shows up in command()
            // and a reason is needed.
            farewell = text.size() > 4 ? std::string(text.substr(4)) : "BYE";
        } else if (text.starts_with("CAPABILITY ")) {
            capabilities = imap::capabilities_of(text.substr(11));
        }
        if (const auto code = imap::response_code_of(text);
            code && code->starts_with("UIDVALIDITY ")) {
            // The code reads like "UIDVALIDITY 38505", and 12 is the length of the word with its
            // space, so "38505" is kept. It stays text, as it is only compared for equality here.
            uid_validity = code->substr(12);
        }
        if (hooks != nullptr && hooks->untagged) {
            hooks->untagged(response);
        }
    }

    // For failures after which the stream may stand in the middle of a command or an answer. A
    // next command could take leftover bytes for its own answer, so the flag makes command()
    // refuse and makes the destructor shut the socket.
    MailboxFailure broke_off(Trouble trouble, std::string why) {
        broken = true;
        return {trouble, std::move(why)};
    }

    // libcurl may take only part of the bytes: of 10 with 4 sent, the last 6 go round again.
    // CURLE_AGAIN means that the socket is full, so the loop waits until it can be written, under
    // the same deadline as the rest of the command.
    MailboxFailure send(std::string_view bytes) {
        while (!bytes.empty()) {
            std::size_t sent = 0;
            const CURLcode code = curl_easy_send(curl, bytes.data(), bytes.size(), &sent);
            if (code == CURLE_AGAIN) {
                if (MailboxFailure waited = wait(true)) {
                    return waited;
                }
                continue;
            }
            if (code != CURLE_OK) {
                return broke_off(Trouble::unreachable, std::string("cannot send to the server: ") +
                                                           curl_easy_strerror(code));
            }
            bytes.remove_prefix(sent);
        }
        return {};
    }

    // Waits for the socket until the deadline, a second at a time so that a signal that ends the
    // run is seen.
    MailboxFailure wait(bool for_writing) {
        for (;;) {
            // A command that changes the mailbox (a copy, a deletion) is answered within its
            // bound, signal or not: broken off, it might be done or not, and be sent again.
            if (deliver::ending_requested() && !changing) {
                return broke_off(Trouble::ended, "ended by a signal");
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            // Less than a whole millisecond left also counts as over, so wait_for_socket is never
            // given a zero or negative time.
            if (left.count() <= 0) {
                return broke_off(Trouble::too_slow, "no answer in time");
            }
            // The slice is the smaller of the time left and 1000 ms. With 2500 ms left the waits
            // are at most 1000, 1000 and about 500 ms, and the signal and the deadline are looked
            // at before each.
            if (wait_for_socket(socket, for_writing,
                                static_cast<int>(std::min<long long>(left.count(), 1000)))) {
                return {};
            }
        }
    }

    // Sends a command (its pieces: the text, then what follows each continuation the server
    // asks for) and reads until its end.
    MailboxFailure command(const std::vector<std::string_view>& pieces, const Hooks& with,
                           Completion& completion, bool changes_mailbox = false) {
        // Every failure returned from below has gone through broke_off, so after one failed
        // command later ones stop here until open() makes a new session.
        if (broken) {
            return {Trouble::unreachable, "the connection was ended"};
        }
        changing = changes_mailbox;
        // Tags count up as f1, f2, f3 within a connection, so an answer can be matched to the
        // command that asked for it.
        tag = "f" + std::to_string(next_tag++);
        hooks = &with;
        done.reset();
        continuations = 0;
        deadline = Clock::now() + std::chrono::seconds(patience.command_seconds);
        // Wiped, since the line can carry a login: AUTHENTICATE with an initial response holds the
        // encoded secret. Only the first piece gets the tag; the later ones continue the same
        // command.
        Wiped line{tag + " " + std::string(pieces.front()) + "\r\n"};
        MailboxFailure failure = send(line.text);
        std::size_t next_piece = 1;
        std::array<char, 64 * 1024> buffer{};
        while (!failure && !done) {
            // Continuations already received are answered before more is read. The server is
            // silent until it gets the next piece, so reading first would only wait for the
            // deadline.
            if (continuations > 0) {
                // The server waits for the next piece; past the last one, an empty line ends
                // the exchange (a SASL failure's challenge is answered so).
                --continuations;
                Wiped piece{(next_piece < pieces.size() ? std::string(pieces[next_piece++])
                                                        : std::string()) +
                            "\r\n"};
                failure = send(piece.text);
                continue;
            }
            std::size_t got = 0;
            // Reading is tried before waiting on the socket, because decrypted bytes can already
            // lie in the TLS layer while the socket itself has nothing new; waiting first could
            // stall on them.
            const CURLcode code = curl_easy_recv(curl, buffer.data(), buffer.size(), &got);
            if (code == CURLE_AGAIN) {
                failure = wait(false);
                continue;
            }
            // CURLE_OK with zero bytes means that the server closed the connection. The text of an
            // earlier BYE is the best reason there is, so it is preferred to libcurl's own.
            if (code != CURLE_OK || got == 0) {
                failure =
                    broke_off(Trouble::unreachable,
                              !farewell.empty() ? "the server ended the connection: " + farewell
                              : code != CURLE_OK
                                  ? std::string("the connection broke: ") + curl_easy_strerror(code)
                                  : std::string("the server ended the connection"));
                continue;
            }
            // The reader calls back into this session while it is fed, so done, continuations and
            // the deadline can all change inside this call. Text returned from it means that the
            // stream can no longer be followed.
            if (std::optional<std::string> broke =
                    reader.feed(std::string_view(buffer.data(), got), *this)) {
                failure = broke_off(Trouble::unreachable, *broke);
            }
        }
        std::fill(buffer.begin(), buffer.end(), '\0');
        hooks = nullptr;
        changing = false;
        // The general text from wait() gives way to one that names the command. Only its first
        // word is used, which also keeps the encoded secret of an AUTHENTICATE line out of the
        // message.
        if (failure.trouble == Trouble::too_slow) {
            failure.why = "no answer to " +
                          std::string(pieces.front().substr(0, pieces.front().find(' '))) +
                          " within the time it may take";
        }
        // On a failure the caller's completion stays as it was, so it may be read only after an
        // empty failure. A NO or BAD arrives here as success and is told apart by its status.
        if (!failure) {
            completion = *done;
        }
        return failure;
    }
};

Mailbox::Mailbox(const MailboxAccess& settings, std::string secret, Patience patience)
    : settings_(settings), secret_(std::move(secret)), patience_(patience) {}

// close() comes first and says LOGOUT where the connection still works. The secret is held until
// now because a later open() logs in with it again.
Mailbox::~Mailbox() {
    close();
    std::fill(secret_.begin(), secret_.end(), '\0');
}

// The static empty string gives the reference something to point to without a session. A reference
// into a session ends with it, so it must not be kept across close() or open().
const std::string& Mailbox::uid_validity() const {
    static const std::string none;
    return session_ ? session_->uid_validity : none;
}

namespace {

std::string command_word(std::string_view command) {
    // A command without a space comes back whole, since substr reads npos as "to the end".
    return std::string(command.substr(0, command.find(' ')));
}

// A tagged NO or BAD, said with the command's first word.
MailboxFailure refusal(std::string_view command, const Completion& completion,
                       Trouble trouble = Trouble::failed) {
    // OK becomes an empty failure, so callers can test the result in an if just as they test what
    // command() returns.
    if (completion.status == Completion::Status::ok) {
        return {};
    }
    return {trouble, command_word(command) + ": " + completion.text};
}

} // namespace

MailboxFailure Mailbox::open() {
    // Drops an earlier connection with its count, capabilities and UIDVALIDITY, so nothing of an
    // old session can be taken for the state of the new one.
    close();
    start_library();
    session_ = std::make_unique<Session>(patience_);
    Session& s = *session_;
    s.curl = curl_easy_init();
    if (s.curl == nullptr) {
        return {Trouble::failed, "libcurl could not be started"};
    }
    CURL* const c = s.curl;
    const std::string url =
        std::string(settings_.security == Security::imaps ? "imaps://" : "imap://") +
        settings_.server + ":" + std::to_string(settings_.port_in_use()) + "/";
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // libcurl connects, checks the certificate, and (for STARTTLS) reads the greeting and
    // upgrades; without a user name it logs in to nothing and hands the connection over.
    curl_easy_setopt(c, CURLOPT_CONNECT_ONLY, 1L);
    // libcurl writes into this buffer as long as the handle lives. It belongs to the Session,
    // whose destructor cleans up the handle before the buffer goes away.
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, s.error);
    // Keeps libcurl from using signals for its timeouts, which could upset a program that has
    // signal handling or threads of its own.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, connect_timeout_seconds);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(patience_.command_seconds) * 2);
    curl_easy_setopt(c, CURLOPT_SERVER_RESPONSE_TIMEOUT,
                     static_cast<long>(patience_.command_seconds));
    set_checked_tls(c, settings_.ca_certificates);
    curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    if (const CURLcode code = curl_easy_perform(c); code != CURLE_OK) {
        const std::string why = s.error[0] != '\0' ? s.error : curl_easy_strerror(code);
        s.broken = true;
        return {trouble_of(code), why};
    }
    // The handle keeps the connection, but wait() needs the bare socket to sleep on, so it is
    // asked for once here.
    curl_socket_t socket = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(c, CURLINFO_ACTIVESOCKET, &socket) != CURLE_OK ||
        socket == CURL_SOCKET_BAD) {
        s.broken = true;
        return {Trouble::unreachable, "libcurl kept no connection"};
    }
    s.socket = static_cast<SocketHandle>(socket);

    const Hooks none;
    Completion completion;
    // Asked before the login because log_in() picks its mechanism from this list. The completion
    // is not looked at: with a refusal the list stays empty, and log_in() then finds no mechanism
    // offered.
    if (MailboxFailure failure = s.command({"CAPABILITY"}, none, completion)) {
        return failure;
    }
    if (MailboxFailure failure = log_in()) {
        return failure;
    }
    // A server may offer more after the login than before it. log_in() leaves either the list that
    // came with the login's OK or an empty one, and in the second case it is asked for again,
    // since select_folder() looks for MOVE and UIDPLUS in it.
    if (s.capabilities.empty() || has(s.capabilities, "IMAP4REV1") == false) {
        if (MailboxFailure failure = s.command({"CAPABILITY"}, none, completion)) {
            return failure;
        }
    }
    return select_folder();
}

// Chooses one mechanism and tries nothing else when it is refused. OAuth2 never falls back to a
// password login, as the secret is then a token; a password goes by AUTHENTICATE PLAIN if offered,
// otherwise by LOGIN unless the server forbids it.
MailboxFailure Mailbox::log_in() {
    Session& s = *session_;
    const Hooks none;
    Completion completion;
    const bool initial_response = has(s.capabilities, "SASL-IR");
    std::string mechanism;
    Wiped message;
    if (settings_.login == Login::oauth2) {
        if (has(s.capabilities, "AUTH=XOAUTH2")) {
            mechanism = "XOAUTH2";
            // The literal is split after \x01 because a hex escape runs on through every hex digit
            // that follows: written in one piece, the "a" of "auth" would become part of the
            // escape.
            message.text = "user=" + settings_.account +
                           "\x01"
                           "auth=Bearer " +
                           secret_ + "\x01\x01";
        } else if (has(s.capabilities, "AUTH=OAUTHBEARER")) {
            mechanism = "OAUTHBEARER";
            message.text = "n,a=" + settings_.account +
                           ",\x01"
                           "host=" +
                           settings_.server +
                           "\x01"
                           "port=" +
                           std::to_string(settings_.port_in_use()) +
                           "\x01"
                           "auth=Bearer " +
                           secret_ + "\x01\x01";
        } else {
            return {Trouble::missing, "the server offers no OAuth2 login (XOAUTH2 or OAUTHBEARER)"};
        }
    } else if (has(s.capabilities, "AUTH=PLAIN")) {
        mechanism = "PLAIN";
        // The zero bytes are built as strings of length one, since a "\0" literal would be
        // appended as an empty string. Account "ann" with secret "pw" gives seven bytes: zero,
        // ann, zero, pw.
        message.text = std::string(1, '\0') + settings_.account + std::string(1, '\0') + secret_;
    }
    MailboxFailure failure;
    if (!mechanism.empty()) {
        Wiped encoded{imap::base64(message.text)};
        // With SASL-IR the message rides on the command line and saves a round trip. Without it
        // the message is the second piece, held back until the server's continuation.
        Wiped first{"AUTHENTICATE " + mechanism + (initial_response ? " " + encoded.text : "")};
        std::vector<std::string_view> pieces{first.text};
        if (!initial_response) {
            pieces.push_back(encoded.text);
        }
        failure = s.command(pieces, none, completion);
    } else if (has(s.capabilities, "LOGINDISABLED")) {
        return {Trouble::refused, "the server allows no login here (LOGINDISABLED)"};
    } else {
        // LOGIN with literals: they carry any byte of a password.
        Wiped user{"LOGIN {" + std::to_string(settings_.account.size()) + "}"};
        Wiped account{settings_.account + " {" + std::to_string(secret_.size()) + "}"};
        failure = s.command({user.text, account.text, secret_}, none, completion);
    }
    if (failure) {
        return failure;
    }
    if (completion.status != Completion::Status::ok) {
        // RFC 5530: the server cannot check the login now (its password store is away): the
        // password is not wrong, a later run may get in.
        if (completion.code == "UNAVAILABLE") {
            return {Trouble::unreachable,
                    "the server cannot check the login now: " + completion.text};
        }
        return {Trouble::refused, "the login was refused: " + completion.text};
    }
    // The OK may bring the list that holds after the login. If it does not, the old list is
    // dropped rather than kept, which makes open() ask again.
    if (completion.code.starts_with("CAPABILITY ")) {
        s.capabilities = imap::capabilities_of(std::string_view(completion.code).substr(11));
    } else {
        s.capabilities.clear();
    }
    return {};
}

// Opens the folder and checks that the server can do what the setting "after" asks for, so an
// impossible setting shows before a mail is taken. held_by_target() also runs it to come back from
// the move target, so it has to work repeatedly on one session.
MailboxFailure Mailbox::select_folder() {
    Session& s = *session_;
    const Hooks none;
    Completion completion;
    const std::optional<std::string> quoted = server_name_of(settings_.mailbox);
    if (!quoted) {
        return {Trouble::missing, "mailbox " + settings_.mailbox + " is no name of a folder"};
    }
    // Read-only where nothing is done to a mail taken: then nothing can change in the folder.
    const std::string select =
        (settings_.after == AfterTaken::keep ? "EXAMINE " : "SELECT ") + *quoted;
    if (MailboxFailure failure = s.command({select}, none, completion)) {
        return failure;
    }
    if (completion.status != Completion::Status::ok) {
        // These codes tell of a state that can pass, such as a folder in use, so they give failed.
        // Any other refusal is put down to the folder named in the settings and gives missing.
        const bool passing = completion.code == "UNAVAILABLE" || completion.code == "INUSE" ||
                             completion.code == "SERVERBUG" || completion.code == "LIMIT";
        return {passing ? Trouble::failed : Trouble::missing,
                "the folder mailbox = " + settings_.mailbox +
                    " cannot be opened: " + completion.text};
    }
    // Without this value nobody could tell whether a UID noted earlier still names the same mail,
    // so the folder is not used at all.
    if (s.uid_validity.empty()) {
        return {Trouble::failed, "the server names no UIDVALIDITY of " + settings_.mailbox};
    }
    // delete_originals() ends with UID EXPUNGE, which comes with UIDPLUS. A plain EXPUNGE would
    // also remove mails that others have marked as deleted.
    if (settings_.after == AfterTaken::remove && !has(s.capabilities, "UIDPLUS")) {
        return {Trouble::missing, "the server cannot delete single mails (it has no UIDPLUS): "
                                  "after = delete is not possible there"};
    }
    if (settings_.after != AfterTaken::move) {
        return {};
    }
    // Either is enough: MOVE does it in one command, and UIDPLUS allows a copy followed by the
    // deletion of exactly those UIDs.
    if (!has(s.capabilities, "MOVE") && !has(s.capabilities, "UIDPLUS")) {
        return {Trouble::missing, "the server can neither move single mails nor delete them "
                                  "(it has no MOVE and no UIDPLUS): after = move is not "
                                  "possible there"};
    }
    const std::optional<std::string> target = imap::modified_utf7(settings_.move_to);
    const std::optional<std::string> quoted_target = target ? imap::quoted(*target) : std::nullopt;
    if (!quoted_target) {
        return {Trouble::missing, "move_to = " + settings_.move_to + " is no name of a folder"};
    }
    // LIST answers OK even when nothing matches, so only an untagged LIST line proves that the
    // folder exists. A line flagged as nonexistent or not selectable does not count, as such a
    // name can hold no mails.
    bool listed = false;
    const Hooks list{{}, {}, [&](const Response& response) {
                         if (response.text.starts_with("LIST ") &&
                             response.text.find("\\NonExistent") == std::string::npos &&
                             response.text.find("\\Noselect") == std::string::npos &&
                             response.text.find("\\NoSelect") == std::string::npos) {
                             listed = true;
                         }
                     }};
    if (MailboxFailure failure = s.command({"LIST \"\" " + *quoted_target}, list, completion)) {
        return failure;
    }
    if (MailboxFailure failure = refusal("LIST", completion)) {
        return failure;
    }
    if (!listed) {
        return {Trouble::missing, "the folder move_to = " + settings_.move_to +
                                      " is not in the mailbox: make it in the mail program, "
                                      "or name it as the mail program shows it"};
    }
    // Kept already encoded and quoted, ready to be put into UID MOVE, UID COPY and EXAMINE. It is
    // set only here, so those need an open() with after = move before them.
    move_target_ = *quoted_target;
    return {};
}

void Mailbox::close() {
    if (!session_) {
        return;
    }
    if (!session_->broken) {
        // A goodbye is not worth the full patience, so it gets five seconds. Its result is
        // ignored, and since it changes nothing, a requested end of the run cuts the wait short.
        session_->patience.command_seconds = 5;
        Completion completion;
        session_->command({"LOGOUT"}, Hooks{}, completion);
        session_->broken = true; // the server ends it; libcurl need not log out again
    }
    session_.reset();
}

// Gives the UIDs ascending, each once and without zero, which is no valid UID: an answer of "7 3 7
// 0" becomes 3, 7. An answer spread over more than one SEARCH line is joined, and one line that
// cannot be read fails the whole search rather than giving a list with gaps.
MailboxFailure Mailbox::searched_uids(const std::string& command,
                                      std::vector<std::uint32_t>& found) {
    found.clear();
    bool understood = true;
    const Hooks search{{}, {}, [&](const Response& response) {
                           if (response.text.starts_with("SEARCH") ||
                               response.text.starts_with("search")) {
                               const auto numbers = imap::searched_numbers(response.text);
                               understood = understood && numbers.has_value();
                               if (numbers) {
                                   found.insert(found.end(), numbers->begin(), numbers->end());
                               }
                           }
                       }};
    Completion completion;
    if (MailboxFailure failure = session_->command({command}, search, completion)) {
        return failure;
    }
    if (MailboxFailure failure = refusal("SEARCH", completion)) {
        return failure;
    }
    if (!understood) {
        return {Trouble::failed, "the server's answer to UID SEARCH is not understood"};
    }
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    std::erase(found, 0u);
    return {};
}

// Success alone does not make the list complete; the caller has to look at whole as well. It is
// true only if the search named as many UIDs as the folder holds by the server's own count.
MailboxFailure Mailbox::uids(std::vector<std::uint32_t>& found, bool& whole) {
    whole = false;
    if (!session_) {
        return {Trouble::unreachable, "not connected"};
    }
    // A mail that arrives or goes around the search can make the numbers differ, say 10 UIDs
    // against a count of 11. One repeat gets past such a moment; if they still differ, the list is
    // returned with whole false.
    for (int attempt = 0; attempt < 2 && !whole; ++attempt) {
        if (MailboxFailure failure = searched_uids("UID SEARCH ALL", found)) {
            return failure;
        }
        whole = found.size() == session_->exists;
    }
    return {};
}

MailboxFailure Mailbox::uids_from(std::uint32_t first, std::vector<std::uint32_t>& found) {
    found.clear();
    if (!session_) {
        return {Trouble::unreachable, "not connected"};
    }
    if (MailboxFailure failure =
            searched_uids("UID SEARCH UID " + std::to_string(first) + ":*", found)) {
        return failure;
    }
    // "first:*" names the folder's highest UID also when it is below first.
    std::erase_if(found, [&](std::uint32_t uid) { return uid < first; });
    return {};
}

std::uint32_t Mailbox::count() const {
    return session_ ? session_->exists : 0;
}

// Streams one mail to write as its bytes arrive. An empty failure has two meanings, told apart by
// gone: false means that the whole mail was handed to write, true that the folder no longer holds
// it and nothing was written.
MailboxFailure Mailbox::fetch(std::uint32_t uid, const std::function<bool(std::string_view)>& write,
                              bool& gone) {
    gone = false;
    if (!session_) {
        return {Trouble::unreachable, "not connected"};
    }
    bool body = false;
    bool written = true;
    std::uint64_t too_large = 0;
    std::optional<std::uint32_t> uid_said;
    const Hooks fetching{[&](std::string_view text, std::uint64_t size) {
                             const std::string announced = "BODY[] {" + std::to_string(size) + "}";
                             // Only the first literal that is the full body in a FETCH answer is
                             // taken, whether its size is written {120} or {120+}. Literals of
                             // other items, or a second body, would otherwise be mixed into the
                             // mail.
                             if (body || !imap::number_before(text, "FETCH") ||
                                 !(text.ends_with(announced) ||
                                   text.ends_with("BODY[] {" + std::to_string(size) + "+}"))) {
                                 return false;
                             }
                             if (size > mail_size_limit) {
                                 too_large = size; // not read: the connection is ended
                                 return false;
                             }
                             body = true;
                             // The UID may stand before the body, where the text so far already
                             // shows it, or after it. In that case the untagged hook finds it once
                             // the response is complete.
                             uid_said = imap::fetch_item_number(text, "UID");
                             return true;
                         },
                         [&](std::string_view piece) { written = written && write(piece); },
                         [&](const Response& response) {
                             if (body && !uid_said && imap::number_before(response.text, "FETCH")) {
                                 uid_said = imap::fetch_item_number(response.text, "UID");
                             }
                         }};
    Completion completion;
    // PEEK leaves the \Seen flag alone. Marking a mail is left to after_taken(), so a mail that
    // could not be delivered still looks unread.
    const std::string command = "UID FETCH " + std::to_string(uid) + " BODY.PEEK[]";
    if (MailboxFailure failure = session_->command({command}, fetching, completion)) {
        // Looked at before the other causes, since refusing the literal is what ended the command;
        // otherwise the mail's size would be reported as a broken connection. The shift by 20
        // turns bytes into MB, so 52428800 reads as 50.
        if (too_large > 0) {
            session_->broken = true;
            return {Trouble::too_large,
                    "it is " + std::to_string(too_large) + " bytes, more than a run reads (" +
                        std::to_string(mail_size_limit >> 20) + " MB)",
                    too_large};
        }
        if (failure.trouble == Trouble::too_slow && body) {
            failure.why = "its bytes came too slowly: given up for this run";
        } else if (failure.trouble == Trouble::unreachable && session_->broken) {
            // Within the mail's answer: the connection is of no use, the server may be.
            failure.trouble = Trouble::broken;
        }
        return failure;
    }
    if (MailboxFailure failure = refusal("FETCH", completion)) {
        return failure;
    }
    if (!body) {
        // No bytes of the mail (BODY[HEADER], BODY[] NIL, nothing): gone only when the folder no
        // longer holds it.
        bool listed = false;
        const Hooks search{{}, {}, [&](const Response& response) {
                               if (const auto numbers = imap::searched_numbers(response.text)) {
                                   listed = listed || std::find(numbers->begin(), numbers->end(),
                                                                uid) != numbers->end();
                               }
                           }};
        if (MailboxFailure failure =
                session_->command({"UID SEARCH UID " + std::to_string(uid)}, search, completion)) {
            return failure;
        }
        if (listed) {
            return {Trouble::failed, "the server's answer holds none of its bytes, though the "
                                     "folder holds it"};
        }
        gone = true;
        return {};
    }
    // An answer without a UID fails here too, since an empty optional differs from every number.
    // The bytes have already gone to write by then, so the caller must discard them on a failure.
    if (uid_said != uid) {
        return {Trouble::failed, "the server sent the bytes of another mail (UID " +
                                     (uid_said ? std::to_string(*uid_said) : "none") + ")"};
    }
    if (!written) {
        return {Trouble::failed, "cannot keep the mail's bytes while it is delivered"};
    }
    return {};
}

namespace {

// The UIDs in parts of at most uids_per_command, each as a sequence set.
std::vector<std::string> sets_of(const std::vector<std::uint32_t>& ascending) {
    std::vector<std::string> sets;
    for (std::size_t at = 0; at < ascending.size(); at += uids_per_command) {
        const std::vector<std::uint32_t> part(
            ascending.begin() + static_cast<std::ptrdiff_t>(at),
            ascending.begin() +
                static_cast<std::ptrdiff_t>(std::min(ascending.size(), at + uids_per_command)));
        sets.push_back(imap::sequence_set(part));
    }
    return sets;
}

} // namespace

// Each command for each part of the UIDs, to the first that fails; each changes the mailbox.
MailboxFailure Mailbox::for_each_set(const std::vector<std::uint32_t>& ascending,
                                     const std::vector<std::string>& commands) {
    if (ascending.empty()) {
        return {};
    }
    if (!session_) {
        return {Trouble::unreachable, "not connected"};
    }
    // All commands run on one part before the next part begins, so with a deletion the first 500
    // mails are marked and expunged before the others are touched. After a failure the earlier
    // parts stay changed.
    for (const std::string& set : sets_of(ascending)) {
        for (const std::string& command : commands) {
            // Puts the set in place of the word SET: "UID MOVE SET "Done"" with 4:6 becomes "UID
            // MOVE 4:6 "Done"". Each command must contain the word, and the first one is replaced,
            // so a target folder with SET in its name, which comes later, stays as it is.
            const std::string line = command.substr(0, command.find("SET")) + set +
                                     command.substr(command.find("SET") + 3);
            Completion completion;
            // The last argument marks the command as one that changes the mailbox, so a signal
            // does not break it off while its outcome is unknown.
            MailboxFailure failure = session_->command({line}, Hooks{}, completion, true);
            failure = failure ? failure : refusal(line, completion);
            if (failure) {
                return failure;
            }
        }
    }
    return {};
}

MailboxFailure Mailbox::after_taken(const std::vector<std::uint32_t>& ascending) {
    switch (settings_.after) {
    case AfterTaken::keep:
        return {};
    case AfterTaken::mark_read:
        return for_each_set(ascending, {"UID STORE SET +FLAGS.SILENT (\\Seen)"});
    case AfterTaken::flag:
        return for_each_set(ascending, {"UID STORE SET +FLAGS.SILENT (\\Flagged)"});
    case AfterTaken::move:
        // Without MOVE the two halves have to be called one by one, copy_to_target() and then
        // delete_originals(). Deleting before the copy is confirmed could lose mails.
        if (moves_by_copy()) {
            return {Trouble::failed, "a move without MOVE is a copy and a deletion"};
        }
        return for_each_set(ascending, {"UID MOVE SET " + move_target_});
    case AfterTaken::remove:
        return delete_originals(ascending);
    }
    return {};
}

bool Mailbox::moves_by_copy() const {
    // False without a session as well, so it tells something about the server only after open().
    return session_ && !has(session_->capabilities, "MOVE");
}

MailboxFailure Mailbox::copy_to_target(const std::vector<std::uint32_t>& ascending) {
    return for_each_set(ascending, {"UID COPY SET " + move_target_});
}

MailboxFailure Mailbox::delete_originals(const std::vector<std::uint32_t>& ascending) {
    // Exactly these: UID EXPUNGE (UIDPLUS) removes no mail that another program marked.
    return for_each_set(ascending, {"UID STORE SET +FLAGS.SILENT (\\Deleted)", "UID EXPUNGE SET"});
}

// Tells for each Message-ID whether the move target already holds such a mail, so that a copy need
// not be made twice. It leaves the mailbox folder for the target meanwhile and opens it again at
// the end, and UIDs read before stay usable only if it succeeds.
MailboxFailure Mailbox::held_by_target(const std::vector<std::string>& message_ids,
                                       std::vector<bool>& found) {
    found.assign(message_ids.size(), false);
    if (!session_) {
        return {Trouble::unreachable, "not connected"};
    }
    Session& s = *session_;
    const std::string validity = s.uid_validity;
    Completion completion;
    // EXAMINE opens the target read-only. From here on the session's count and UIDVALIDITY are
    // those of the target, which is why the old value was put aside first.
    if (MailboxFailure failure = s.command({"EXAMINE " + move_target_}, Hooks{}, completion)) {
        return failure;
    }
    if (MailboxFailure failure = refusal("EXAMINE", completion)) {
        return failure;
    }
    for (std::size_t i = 0; i < message_ids.size(); ++i) {
        const std::optional<std::string> quoted = imap::quoted(message_ids[i]);
        if (!quoted) {
            continue; // a Message-ID no quoted string holds: not looked for
        }
        bool any = false;
        const Hooks search{{}, {}, [&](const Response& response) {
                               const auto numbers = imap::searched_numbers(response.text);
                               any = any || (numbers && !numbers->empty());
                           }};
        if (MailboxFailure failure =
                s.command({"UID SEARCH HEADER Message-ID " + *quoted}, search, completion)) {
            return failure;
        }
        // A refused search counts as not found and the loop goes on, so false means "not seen
        // there" and is no proof that the mail is missing.
        found[i] = any && completion.status == Completion::Status::ok;
    }
    // The mailbox folder again, as it was: the same UIDVALIDITY, or the UIDs name other mails.
    s.uid_validity.clear();
    if (MailboxFailure failure = select_folder()) {
        return failure;
    }
    if (s.uid_validity != validity) {
        return {Trouble::failed, "the folder's UIDVALIDITY changed meanwhile"};
    }
    return {};
}

// Fetches just the Date, From and Subject lines, without marking the mail as seen. Success with
// empty lines is possible, when the server sends no literal for them.
MailboxFailure Mailbox::header_lines(std::uint32_t uid, std::string& lines) {
    lines.clear();
    if (!session_) {
        return {Trouble::unreachable, "not connected"};
    }
    constexpr std::uint64_t most = 64 * 1024; // three header lines, each at most 998 bytes
    bool taken = false;
    const Hooks fetching{[&](std::string_view text, std::uint64_t size) {
                             // The first fitting literal is taken and no other, so lines holds one
                             // header block and cannot grow past the bound above.
                             const bool ours = !taken && size <= most &&
                                               imap::number_before(text, "FETCH") &&
                                               text.find("HEADER.FIELDS") != std::string_view::npos;
                             taken = taken || ours;
                             return ours;
                         },
                         [&](std::string_view piece) {
                             if (lines.size() + piece.size() <= most) {
                                 lines.append(piece);
                             }
                         },
                         {}};
    Completion completion;
    const std::string command =
        "UID FETCH " + std::to_string(uid) + " BODY.PEEK[HEADER.FIELDS (DATE FROM SUBJECT)]";
    if (MailboxFailure failure = session_->command({command}, fetching, completion)) {
        lines.clear();
        return failure;
    }
    return refusal("FETCH", completion);
}

// Stores a mail in the mailbox folder and tries to learn its UID. Zero in uid with an empty
// failure means that the mail is stored but its UID could not be told for certain.
MailboxFailure Mailbox::append(std::string_view mail, std::string_view message_id,
                               std::uint32_t& uid) {
    uid = 0;
    if (!session_) {
        return {Trouble::unreachable, "not connected"};
    }
    Session& s = *session_;
    const std::optional<std::string> quoted = server_name_of(settings_.mailbox);
    if (!quoted) {
        return {Trouble::missing, "mailbox " + settings_.mailbox + " is no name of a folder"};
    }
    Completion completion;
    // The size announces a literal: the mail goes out as the second piece after the server's
    // go-ahead, and the line end added by command() closes the APPEND.
    const std::string command = "APPEND " + *quoted + " () {" + std::to_string(mail.size()) + "}";
    if (MailboxFailure failure = s.command({command, mail}, Hooks{}, completion, true)) {
        return failure;
    }
    if (MailboxFailure failure = refusal("APPEND", completion)) {
        return failure;
    }
    // UIDPLUS: "APPENDUID VALIDITY UID", of the folder as it is open now.
    if (completion.code.starts_with("APPENDUID ")) {
        const std::string_view said = std::string_view(completion.code).substr(10);
        const std::size_t space = said.find(' ');
        const std::string_view validity = said.substr(0, space);
        const std::string_view given =
            space == std::string_view::npos ? std::string_view() : said.substr(space + 1);
        std::uint32_t number = 0;
        // "APPENDUID 38505 3955" gives 3955 only if 38505 is the UIDVALIDITY of the open folder,
        // as the number means nothing under another one. The parse must reach the end of the text,
        // so a range like 3955:3957 is not cut down to 3955.
        if (validity == s.uid_validity &&
            std::from_chars(given.data(), given.data() + given.size(), number).ptr ==
                given.data() + given.size()) {
            uid = number;
            return {};
        }
    }
    const std::optional<std::string> id = imap::quoted(message_id);
    if (!id) {
        return {};
    }
    std::vector<std::uint32_t> found;
    // Without a usable APPENDUID the mail is looked up by its Message-ID in the open folder.
    if (MailboxFailure failure = searched_uids("UID SEARCH HEADER Message-ID " + *id, found)) {
        return failure;
    }
    // Two or more hits mean that copies share the Message-ID and the new one cannot be picked out,
    // so the UID stays zero rather than being guessed.
    uid = found.size() == 1 ? found.front() : 0;
    return {};
}

} // namespace formrow::fetch
