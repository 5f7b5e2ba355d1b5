// The IMAP that formrow-fetch speaks (RFC 3501, RFC 9051), as far as it needs it: what the
// server sends split into responses, the few responses it reads, and the texts its commands
// are made of. Pure: bytes in, responses out; words in, command text out.
//
// Nothing here trusts a length the server did not send: a response line is read to its end
// however long (a search over 50,000 mails is one line), and a literal ({n}) is read as exactly
// n bytes, handed piece by piece to whoever wants it (a mail's body) or kept with the response.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace formrow::fetch::imap {

// One whole response: "* ..." (untagged), "TAG ..." (the end of a command) or "+ ..." (the
// server waits for more of a command). text is what follows "* ", "TAG " or "+ ", without the
// line end; a literal that nobody took stands in it as its bytes, after its "{n}".
struct Response {
    enum class Kind { untagged, tagged, continuation };
    Kind kind = Kind::untagged;
    std::string tag;
    std::string text;
};

// Who reads the responses: it decides which literal it takes itself.
class ResponseHandler {
public:
    virtual ~ResponseHandler() = default;
    // A literal of size bytes follows the text so far of a response (after "* " for an
    // untagged one, with its "{n}"): true to have it piece by piece, false to keep it in the
    // text.
    virtual bool takes_literal(std::string_view text_so_far, std::uint64_t size) = 0;
    // A piece of a literal that the handler takes.
    virtual void literal_piece(std::string_view piece) = 0;
    virtual void response(Response response) = 0;
};

// Splits the bytes that the server sends into responses, however they arrive.
class ResponseReader {
public:
    // Bounds on what is kept in memory: the text of one response, and a literal kept in it.
    static constexpr std::size_t text_limit = std::size_t{64} << 20;
    static constexpr std::size_t kept_literal_limit = std::size_t{1} << 20;

    // Reads the bytes; an error (the server broke the protocol, or a bound is passed) is said
    // once, and the reader takes nothing after it.
    std::optional<std::string> feed(std::string_view bytes, ResponseHandler& handler);

    // The size of the literal being read now, and how much of it is still to come (0 when no
    // literal is being read).
    std::uint64_t literal_left() const { return literal_left_; }

private:
    std::optional<std::string> end_of_line(ResponseHandler& handler);

    std::string line_;        // the response read so far
    std::size_t scanned_ = 0; // where to look for the line end in line_
    std::uint64_t literal_left_ = 0;
    bool literal_taken_ = false;
    std::optional<std::string> broken_;
};

// The tagged end of a command: OK, NO or BAD, the response code in brackets (without them),
// and the human text.
struct Completion {
    enum class Status { ok, no, bad };
    Status status = Status::bad;
    std::string code; // e.g. "NONEXISTENT", "AUTHENTICATIONFAILED", "UIDVALIDITY 3"
    std::string text; // the whole text after the status word, for the protocol
};
std::optional<Completion> completion_of(std::string_view text);

// The response code of an untagged "OK [CODE ...] text" (or NO, BAD, BYE): "CODE ...".
std::optional<std::string> response_code_of(std::string_view text);

// "N WORD" (EXISTS, EXPUNGE, RECENT, FETCH ...): N when the text is such a response.
std::optional<std::uint32_t> number_before(std::string_view text, std::string_view word);

// The numbers of an untagged SEARCH response ("SEARCH 1 2 3"), in the order sent; nullopt when
// the text is no SEARCH response or holds something that is no number.
std::optional<std::vector<std::uint32_t>> searched_numbers(std::string_view text);

// The number after "WORD " among the items of a FETCH response ("3 FETCH (UID 17 FLAGS ...)").
std::optional<std::uint32_t> fetch_item_number(std::string_view text, std::string_view item);

// The capabilities of a CAPABILITY response or response code, upper case.
std::vector<std::string> capabilities_of(std::string_view words);

// A string argument of a command: an IMAP quoted string when it can be one, else nullopt (it
// holds a line end, a zero byte or bytes above 127: the caller sends a literal).
std::optional<std::string> quoted(std::string_view text);

// A mailbox name as the settings write it (UTF-8) in IMAP's modified UTF-7 (RFC 3501 section
// 5.1.3), as a server without UTF8=ACCEPT names it; nullopt when the name is no UTF-8.
std::optional<std::string> modified_utf7(std::string_view utf8);

// Ascending UIDs as a sequence set: runs of consecutive ones as "first:last", joined by ",".
std::string sequence_set(const std::vector<std::uint32_t>& ascending);

// Base64 of bytes (RFC 4648), as SASL's messages are sent.
std::string base64(std::string_view bytes);

} // namespace formrow::fetch::imap
