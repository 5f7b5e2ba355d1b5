#include "mail/plain_text.hpp"

#include "mail/charsets.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <vector>

namespace formrow::mail {
namespace {

#include "mail/html_references.inc"

constexpr char32_t lf = U'\n';
constexpr char32_t cr = U'\r';
constexpr char32_t space = U' ';
constexpr char32_t tab = U'\t';
constexpr char32_t quote_mark = U'>';
constexpr char32_t replacement = 0xFFFD;
constexpr char32_t no_break_space = 0xA0;

// --- format=flowed

struct FlowedLine {
    std::size_t depth = 0; // quote depth
    std::u32string_view text;
    bool flowed = false;
};

FlowedLine read_flowed(std::u32string_view line) {
    FlowedLine read;
    while (!line.empty() && line.front() == quote_mark) {
        ++read.depth;
        line.remove_prefix(1);
    }
    if (!line.empty() && line.front() == space) {
        line.remove_prefix(1); // space-stuffing
    }
    // The signature separator "-- " stays a line of its own.
    read.flowed = !line.empty() && line.back() == space && line != U"-- ";
    read.text = line;
    return read;
}

// --- HTML

bool is_ascii_letter(char32_t c) {
    return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
}

bool is_ascii_alnum(char32_t c) {
    return is_ascii_letter(c) || (c >= U'0' && c <= U'9');
}

char lower_ascii(char32_t c) {
    return static_cast<char>(c >= U'A' && c <= U'Z' ? c - U'A' + U'a' : c);
}

// True if text at from starts with word, ASCII case ignored.
bool starts_with_word(std::u32string_view text, std::size_t from, std::string_view word) {
    if (text.size() - from < word.size()) {
        return false;
    }
    for (std::size_t i = 0; i < word.size(); ++i) {
        if (lower_ascii(text[from + i]) != word[i]) {
            return false;
        }
    }
    return true;
}

// The position of the first "</name" at or after from (ASCII case ignored), or npos.
std::size_t find_end_tag(std::u32string_view html, std::size_t from, std::string_view name) {
    for (std::size_t at = html.find(U"</", from); at != std::u32string_view::npos;
         at = html.find(U"</", at + 2)) {
        const std::size_t after = at + 2 + name.size();
        if (starts_with_word(html, at + 2, name) &&
            (after >= html.size() || !is_ascii_alnum(html[after]))) {
            return at;
        }
    }
    return std::u32string_view::npos;
}

// The end of the tag that starts at from ('<'): the position after its '>', quoted attribute
// values included; the end of the text if it has none.
std::size_t end_of_tag(std::u32string_view html, std::size_t from) {
    char32_t quote = 0;
    for (std::size_t at = from + 1; at < html.size(); ++at) {
        const char32_t c = html[at];
        if (quote != 0) {
            quote = c == quote ? 0 : quote;
        } else if (c == U'"' || c == U'\'') {
            quote = c;
        } else if (c == U'>') {
            return at + 1;
        }
    }
    return html.size();
}

constexpr std::array<std::string_view, 11> line_elements = {"br", "p",  "div", "tr", "li", "h1",
                                                            "h2", "h3", "h4",  "h5", "h6"};
constexpr std::array<std::string_view, 5> hidden_elements = {"head", "title", "style", "script",
                                                             "template"};

template <std::size_t n>
bool is_one_of(const std::string& name, const std::array<std::string_view, n>& names) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// What a numeric character reference stands for: HTML reads 0x80-0x9F as Windows-1252, and
// what is no character as U+FFFD.
char32_t numeric_reference(char32_t value) {
    if (value >= 0x80 && value <= 0x9F) {
        return char_of_byte(Charset::windows_1252, static_cast<unsigned char>(value));
    }
    const bool surrogate = value >= 0xD800 && value <= 0xDFFF;
    return value == 0 || value > 0x10FFFF || surrogate ? replacement : value;
}

// Decodes the character reference at from ('&') into out; the position after it, or from
// itself when there is none there (the '&' is then a plain character).
std::size_t read_reference(std::u32string_view html, std::size_t from, std::u32string& out) {
    std::size_t at = from + 1;
    if (at < html.size() && html[at] == U'#') {
        const bool hex = at + 1 < html.size() && (html[at + 1] == U'x' || html[at + 1] == U'X');
        at += hex ? 2 : 1;
        const std::size_t digits_start = at;
        char32_t value = 0;
        for (; at < html.size(); ++at) {
            const char32_t c = html[at];
            int digit = -1;
            if (c >= U'0' && c <= U'9') {
                digit = static_cast<int>(c - U'0');
            } else if (hex && lower_ascii(c) >= 'a' && lower_ascii(c) <= 'f') {
                digit = lower_ascii(c) - 'a' + 10;
            }
            if (digit < 0) {
                break;
            }
            value = std::min<char32_t>(value * (hex ? 16 : 10) + static_cast<char32_t>(digit),
                                       0x110000);
        }
        if (at == digits_start) {
            return from;
        }
        at += at < html.size() && html[at] == U';' ? 1 : 0;
        const char32_t c = numeric_reference(value);
        out += c == no_break_space ? space : c;
        return at;
    }
    std::string name;
    while (at < html.size() && is_ascii_alnum(html[at]) && name.size() < 32) {
        name += static_cast<char>(html[at++]);
    }
    if (at < html.size() && html[at] == U';') {
        name += ';';
        ++at;
    }
    const auto found = std::lower_bound(
        std::begin(named_references), std::end(named_references), name,
        [](const NamedReference& r, const std::string& key) { return r.name.view() < key; });
    if (name.empty() || found == std::end(named_references) || found->name.view() != name) {
        return from;
    }
    out += found->first == no_break_space ? space : found->first;
    if (found->second != 0) {
        out += found->second;
    }
    return at;
}

class HtmlText {
public:
    std::u32string take() { return std::move(text_); }

    void end_line() { text_ += lf; }
    void end_line_unless_at_start() {
        if (!at_line_start()) {
            end_line();
        }
    }
    // A line break of the source reads as a space, but for nothing at the start of a line.
    void source_line_break() {
        if (!at_line_start()) {
            add(space);
        }
    }
    void add(char32_t c) {
        if (skip_blanks_ && (c == space || c == tab)) {
            return;
        }
        skip_blanks_ = false;
        mark_quote();
        text_ += c;
    }
    // Text taken as it stands (a character reference's), after the quote's mark.
    void add_as_it_stands(std::u32string_view more) {
        if (!more.empty()) {
            mark_quote();
            text_ += more;
        }
    }
    // A quote (a mail program's <blockquote type="cite">, Gmail's "gmail_quote") is shown as
    // mail programs save it as text: each of its lines after "> ", once for each level.
    void start_blockquote(bool quote) {
        end_line_unless_at_start();
        quotes_.push_back(quote);
    }
    void end_blockquote() {
        end_line_unless_at_start();
        if (!quotes_.empty()) {
            quotes_.pop_back();
        }
    }

    // Tables: the cells of a row on one line, a TAB between them, each row a line; the blanks
    // around a cell's content are the source's layout, not text.
    void start_table() {
        end_table_row();
        cells_.push_back(0);
    }
    void end_table() {
        end_table_row();
        if (!cells_.empty()) {
            cells_.pop_back();
        }
        skip_blanks_ = false;
    }
    void end_table_row() {
        drop_trailing_blanks();
        end_line_unless_at_start();
        if (!cells_.empty()) {
            cells_.back() = 0;
            skip_blanks_ = true;
        }
    }
    void start_table_cell() {
        if (cells_.empty()) {
            cells_.push_back(0); // a cell without its table
        }
        drop_trailing_blanks();
        if (cells_.back()++ > 0) {
            text_ += tab;
        }
        skip_blanks_ = true;
    }

private:
    bool at_line_start() const { return text_.empty() || text_.back() == lf; }
    void mark_quote() {
        if (at_line_start()) {
            for (const bool quote : quotes_) {
                if (quote) {
                    text_ += U"> ";
                }
            }
        }
    }
    void drop_trailing_blanks() {
        while (!cells_.empty() && !text_.empty() && text_.back() == space) {
            text_.pop_back();
        }
    }
    std::u32string text_;
    std::vector<int> cells_;   // of the row being read, for each table it is inside
    std::vector<bool> quotes_; // for each blockquote it is inside: whether it quotes a mail
    bool skip_blanks_ = false;
};

// Whether a blockquote's start tag marks a quoted mail, as mail programs write it:
// type="cite" (Thunderbird, Apple Mail), a class of a quote ("gmail_quote"), or a cite
// attribute. A blockquote without them only indents (a form mailer's layout).
bool quotes_a_mail(std::u32string_view tag) {
    std::string attributes; // what follows the name, lower case
    for (const char32_t c : tag.substr(std::min(tag.size(), std::size_t{11}))) {
        attributes += lower_ascii(c);
    }
    return attributes.find("cite") != std::string::npos ||
           attributes.find("quote") != std::string::npos;
}

// The lower-case name of the tag at from ('<'), and whether it is an end tag.
std::string tag_name(std::u32string_view html, std::size_t from, bool& end_tag) {
    std::size_t at = from + 1;
    end_tag = at < html.size() && html[at] == U'/';
    at += end_tag ? 1 : 0;
    std::string name;
    while (at < html.size() && is_ascii_alnum(html[at])) {
        name += lower_ascii(html[at++]);
    }
    return name;
}

} // namespace

std::u32string unflowed(std::u32string_view text, bool delete_space) {
    std::u32string out;
    out.reserve(text.size());
    std::size_t open_depth = 0; // the depth of a flowed line waiting for its continuation
    bool open = false;
    while (!text.empty()) {
        const std::size_t end = text.find(lf);
        std::u32string_view line = text.substr(0, end);
        text.remove_prefix(end == std::u32string_view::npos ? text.size() : end + 1);
        if (!line.empty() && line.back() == cr) {
            line.remove_suffix(1);
        }
        const FlowedLine read = read_flowed(line);
        if (open && read.depth != open_depth) {
            out += lf; // a flowed line before a change of depth ends as it is
            open = false;
        }
        if (!open) {
            out.append(read.depth, quote_mark);
            if (read.depth > 0) {
                out += space;
            }
        }
        std::u32string_view content = read.text;
        if (read.flowed && delete_space) {
            content.remove_suffix(1);
        }
        out += content;
        open = read.flowed;
        open_depth = read.depth;
        if (!open) {
            out += lf;
        }
    }
    if (open) {
        out += lf;
    }
    return out;
}

std::u32string text_of_html(std::u32string_view html) {
    HtmlText out;
    std::size_t at = 0;
    int preformatted = 0; // the pre elements the text is inside
    while (at < html.size()) {
        const char32_t c = html[at];
        if (c == U'<' && starts_with_word(html, at, "<!--")) {
            const std::size_t close = html.find(U"-->", at + 4);
            at = close == std::u32string_view::npos ? html.size() : close + 3;
        } else if (c == U'<' && at + 1 < html.size() &&
                   (is_ascii_letter(html[at + 1]) || html[at + 1] == U'/' || html[at + 1] == U'!' ||
                    html[at + 1] == U'?')) {
            bool end_tag = false;
            const std::string name = tag_name(html, at, end_tag);
            const std::size_t tag_start = at;
            at = end_of_tag(html, at);
            if (!end_tag && is_one_of(name, hidden_elements)) {
                // Up to the element's end; a head without one ends where the body starts.
                std::size_t close = find_end_tag(html, at, name);
                if (name == "head" && close == std::u32string_view::npos) {
                    for (close = html.find(U'<', at); close != std::u32string_view::npos &&
                                                      !starts_with_word(html, close, "<body");
                         close = html.find(U'<', close + 1)) {
                    }
                }
                at = close == std::u32string_view::npos ? html.size() : end_of_tag(html, close);
            } else if (name == "pre") {
                preformatted = std::max(0, preformatted + (end_tag ? -1 : 1));
                if (!end_tag) {
                    out.end_line_unless_at_start(); // a block of its own
                    // A line end right after the start tag is no part of the text.
                    at += at < html.size() && html[at] == cr ? 1 : 0;
                    at += at < html.size() && html[at] == lf ? 1 : 0;
                }
            } else if (name == "blockquote") {
                if (end_tag) {
                    out.end_blockquote();
                } else {
                    out.start_blockquote(quotes_a_mail(html.substr(tag_start, at - tag_start)));
                }
            } else if (name == "br") {
                out.end_line();
            } else if (name == "table") {
                end_tag ? out.end_table() : out.start_table();
            } else if (name == "tr") {
                out.end_table_row();
            } else if ((name == "td" || name == "th") && !end_tag) {
                out.start_table_cell();
            } else if (is_one_of(name, line_elements)) {
                out.end_line_unless_at_start();
            }
        } else if (c == U'&') {
            std::u32string reference;
            const std::size_t after = read_reference(html, at, reference);
            if (after == at) {
                out.add(c);
                ++at;
            } else {
                out.add_as_it_stands(reference);
                at = after;
            }
        } else if (c == cr || c == lf) {
            at += c == cr && at + 1 < html.size() && html[at + 1] == lf ? 2 : 1;
            if (preformatted > 0) {
                out.end_line(); // preformatted text keeps its line ends
            } else {
                out.source_line_break();
            }
        } else {
            out.add(c);
            ++at;
        }
    }
    return out.take();
}

} // namespace formrow::mail
