#include "mail/mail_structure.hpp"

#include "mail/ascii.hpp"
#include "mail/content_parameters.hpp"

#include <algorithm>
#include <memory>
#include <unordered_map>

namespace formrow::mail {
namespace {

// The header lines that are kept of a part besides those a mail program shows: the
// Message-ID, those that say which mail it answers or that it was sent by a program in answer
// (RFC 3834's Auto-Submitted, and what vacation programs write instead), and those that
// describe the content. Only the first of each counts.
constexpr std::string_view kept_fields[] = {
    "Message-ID",          "In-Reply-To",  "References",
    "Auto-Submitted",      "X-Autoreply",  "X-Autorespond",
    "Precedence",          "Content-Type", "Content-Transfer-Encoding",
    "Content-Disposition",
};

std::string_view trimmed(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n";
    const std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(blanks) + 1 - first);
}

struct Line {
    std::string_view text; // without its line end (LF, or CR LF)
    std::size_t next;      // where the next line starts
};

Line line_at(std::string_view mail, std::size_t at) {
    const std::size_t lf = mail.find('\n', at);
    const std::size_t end = lf == std::string_view::npos ? mail.size() : lf;
    std::string_view text = mail.substr(at, end - at);
    if (!text.empty() && text.back() == '\r') {
        text.remove_suffix(1);
    }
    return {text, lf == std::string_view::npos ? mail.size() : lf + 1};
}

// The length of the field name if the line is a header line ("Name:" with no blank before the
// colon: a form's "Name : x" is a line of the body), else 0.
std::size_t field_name_length(std::string_view line) {
    std::size_t length = 0;
    while (length < line.size() && line[length] > ' ' && line[length] <= '~' &&
           line[length] != ':') {
        ++length;
    }
    return length > 0 && length < line.size() && line[length] == ':' ? length : 0;
}

void append_bounded(std::string& value, std::string_view more) {
    value.append(more.substr(0, header_value_limit - std::min(header_value_limit, value.size())));
}

// A folded line goes on its field's value. The blanks on either side of the fold are one
// blank, as a mail program shows the value, however a relay on the way folded it.
void append_folded(std::string& value, std::string_view continuation) {
    constexpr std::string_view blanks = " \t";
    while (!value.empty() && blanks.find(value.back()) != std::string_view::npos) {
        value.pop_back();
    }
    continuation.remove_prefix(
        std::min(continuation.find_first_not_of(blanks), continuation.size()));
    append_bounded(value, " ");
    append_bounded(value, continuation);
}

// Reads the header lines from at and yields where the body starts: after the empty line that
// ends them, or at the first line that is no header line.
std::size_t read_header_lines(std::string_view mail, std::size_t at,
                              std::vector<HeaderField>& fields) {
    bool in_field = false;
    std::optional<std::size_t> kept; // the field that a folded line goes on
    while (at < mail.size()) {
        const Line line = line_at(mail, at);
        if (line.text.empty()) {
            return line.next;
        }
        if (in_field && (line.text.front() == ' ' || line.text.front() == '\t')) {
            if (kept) {
                append_folded(fields[*kept].value, line.text);
                append_bounded(fields[*kept].value_as_before, line.text);
            }
            at = line.next;
            continue;
        }
        const std::size_t name_length = field_name_length(line.text);
        if (name_length == 0) {
            return at; // the body's first line
        }
        const std::string_view name = line.text.substr(0, name_length);
        in_field = true;
        kept.reset();
        const bool wanted =
            is_shown_header(name) ||
            std::any_of(std::begin(kept_fields), std::end(kept_fields),
                        [&](std::string_view k) { return same_ignoring_case(k, name); });
        const bool first = std::none_of(fields.begin(), fields.end(), [&](const HeaderField& f) {
            return same_ignoring_case(f.name, name);
        });
        if (wanted && first) {
            fields.push_back({name, {}, {}});
            append_bounded(fields.back().value, line.text.substr(name_length + 1));
            fields.back().value_as_before = fields.back().value;
            kept = fields.size() - 1;
        }
        at = line.next;
    }
    return at;
}

bool is_token(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return c > ' ' && c <= '~' &&
               std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
    });
}

PartHead head_of(const std::vector<HeaderField>& fields, bool in_digest = false) {
    PartHead head;
    head.content_type = std::string(header_value(fields, "Content-Type"));
    if (in_digest && head.content_type.empty()) {
        head.kind = PartHead::Kind::message; // RFC 2046 5.1.5: a digest's parts are mails
    }
    head.encoding = std::string(header_value(fields, "Content-Transfer-Encoding"));
    const std::string_view disposition = header_value(fields, "Content-Disposition");
    head.attachment =
        same_ignoring_case(trimmed(disposition.substr(0, disposition.find(';'))), "attachment");

    const std::string_view type_and_subtype =
        std::string_view(head.content_type).substr(0, head.content_type.find(';'));
    const std::size_t slash = type_and_subtype.find('/');
    const std::string_view type = trimmed(type_and_subtype.substr(0, slash));
    const std::string_view subtype = slash == std::string_view::npos
                                         ? std::string_view()
                                         : trimmed(type_and_subtype.substr(slash + 1));
    if (!is_token(type) || !is_token(subtype)) {
        return head; // none, or one that does not parse: text/plain
    }
    if (same_ignoring_case(type, "multipart")) {
        head.boundary = parameter_of(head.content_type, "boundary");
        if (!head.boundary.empty()) { // without one, its content is read as text
            head.kind = PartHead::Kind::multipart;
            head.alternative = same_ignoring_case(subtype, "alternative");
            head.report = same_ignoring_case(subtype, "report");
            head.digest = same_ignoring_case(subtype, "digest");
        }
    } else if (same_ignoring_case(type, "message") &&
               (same_ignoring_case(subtype, "rfc822") || same_ignoring_case(subtype, "global"))) {
        head.kind = PartHead::Kind::message;
    } else if (!same_ignoring_case(type, "text")) {
        head.kind = PartHead::Kind::other;
    } else if (same_ignoring_case(subtype, "html")) {
        head.kind = PartHead::Kind::html;
    } else if (!same_ignoring_case(subtype, "plain")) {
        head.kind = PartHead::Kind::other;
    }
    return head;
}

// One pass over the lines of a mail with a stack of the multiparts it is inside. Each part
// that ends offers itself to the multipart around it if it shows text; a multipart decides
// once it has its part, and what it decided is offered further out at once, so that the walk
// ends as soon as the whole mail has decided.
class Walk {
public:
    explicit Walk(std::string_view mail) : mail_(mail) {}

    // Reads the mail's body as far as needed: to the part it shows, and further for the mails
    // forwarded in it unless it is a report.
    void run(std::size_t body, const PartHead& head, MailStructure& structure) {
        collect_forwarded_ = !head.report;
        start_part(body, head, false);
        std::size_t at = body;
        while (!frames_.empty() && !(decided_ && !collecting()) && at < mail_.size()) {
            const Line line = line_at(mail_, at);
            const std::optional<Delimiter> delimiter = delimiter_of(line.text);
            if (!delimiter) {
                at = line.next;
                continue;
            }
            // The line end before a delimiter line belongs to the delimiter.
            std::size_t end = at;
            if (end > 0 && mail_[end - 1] == '\n') {
                --end;
                if (end > 0 && mail_[end - 1] == '\r') {
                    --end;
                }
            }
            end_part(end);
            while (frames_.size() > delimiter->level + 1) {
                end_multipart(end);
            }
            if (delimiter->closing) {
                end_multipart(end);
                at = line.next;
                continue;
            }
            Frame& frame = frames_.back();
            ++frame.parts;
            std::vector<HeaderField> fields;
            at = read_header_lines(mail_, line.next, fields);
            start_part(at, head_of(fields, frame.digest), frame.inside_attachment);
        }
        end_part(mail_.size());
        while (!frames_.empty()) {
            end_multipart(mail_.size());
        }
        structure.shown = std::move(shown_);
        structure.alternative_html = std::move(alternative_html_);
        structure.forwarded = std::move(forwarded_);
        structure.forwarded_left_out = forwarded_left_out_;
        structure.outlook_part = outlook_part_;
        structure.report = head.report;
    }

private:
    struct Frame {
        std::string boundary;
        bool alternative = false;
        bool digest = false; // multipart/digest: a part without a Content-Type is a mail
        bool inside_attachment = false;
        std::size_t content_start = 0;
        std::string encoding;
        std::size_t parts = 0;
        bool decided = false;
        std::optional<ShownPart> first_text; // of an alternative, while it has no plain text
        bool shows_plain_text = false;       // an alternative whose plain text is the mail's text
    };
    struct Delimiter {
        std::size_t level;
        bool closing;
    };

    void start_part(std::size_t body, PartHead head, bool inside_attachment) {
        const bool hidden = inside_attachment || head.attachment;
        if (head.kind == PartHead::Kind::multipart && frames_.size() < nesting_limit) {
            levels_[head.boundary].push_back(frames_.size());
            Frame frame;
            frame.boundary = std::move(head.boundary);
            frame.alternative = head.alternative;
            frame.digest = head.digest;
            frame.inside_attachment = hidden;
            frame.content_start = body;
            frame.encoding = std::move(head.encoding);
            frames_.push_back(std::move(frame));
            return;
        }
        if (head.kind == PartHead::Kind::multipart) {
            head.kind = PartHead::Kind::other; // too deep to look into
        }
        part_ = ShownPart{std::move(head), body, body};
        part_hidden_ = hidden;
    }

    // The delimiter line of the innermost multipart it belongs to, if it is one.
    std::optional<Delimiter> delimiter_of(std::string_view text) const {
        if (frames_.empty() || !text.starts_with("--")) {
            return std::nullopt;
        }
        text.remove_prefix(2);
        while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
            text.remove_suffix(1);
        }
        std::optional<Delimiter> found;
        if (const auto opening = levels_.find(std::string(text)); opening != levels_.end()) {
            found = Delimiter{opening->second.back(), false};
        }
        if (text.ends_with("--")) {
            text.remove_suffix(2);
            if (const auto closing = levels_.find(std::string(text)); closing != levels_.end()) {
                if (!found || closing->second.back() > found->level) {
                    found = Delimiter{closing->second.back(), true};
                }
            }
        }
        return found;
    }

    void end_part(std::size_t end) {
        if (!part_) {
            return;
        }
        part_->end = std::max(part_->start, end);
        const PartHead::Kind kind = part_->head.kind;
        if (kind == PartHead::Kind::other && is_outlook_part(part_->head.content_type)) {
            outlook_part_ = true;
        }
        if (!part_hidden_ && (kind == PartHead::Kind::plain || kind == PartHead::Kind::html)) {
            offer(std::move(*part_), kind == PartHead::Kind::plain);
        } else if (kind == PartHead::Kind::message && collecting()) {
            if (forwarded_.size() < forwarded_limit) {
                forwarded_.push_back(std::move(*part_));
            } else {
                forwarded_left_out_ = true; // the walk may end now: one more is known
            }
        }
        part_.reset();
    }

    void end_multipart(std::size_t end) {
        Frame frame = std::move(frames_.back());
        frames_.pop_back();
        if (auto level = levels_.find(frame.boundary); level != levels_.end()) {
            level->second.pop_back();
            if (level->second.empty()) {
                levels_.erase(level);
            }
        }
        if (frame.decided) {
            return;
        }
        if (frame.parts == 0 && !frame.inside_attachment && frames_.empty()) {
            // The mail's own multipart, whose boundary never came: its content is its text,
            // as it stands. A nested one without parts shows nothing; the text is elsewhere.
            PartHead head;
            head.encoding = std::move(frame.encoding);
            offer(
                ShownPart{std::move(head), frame.content_start, std::max(frame.content_start, end)},
                true);
        } else if (frame.first_text) {
            offer(std::move(*frame.first_text), false);
        }
    }

    // A part that shows text is offered to the multiparts around it, innermost first.
    void offer(ShownPart part, bool plain_text) {
        const bool html = part.head.kind == PartHead::Kind::html;
        std::vector<Frame*> alternatives; // those whose plain text this part is
        for (std::size_t level = frames_.size(); level-- > 0;) {
            Frame& frame = frames_[level];
            if (frame.decided) {
                // The HTML beside the plain text that is shown: kept for a mail whose plain
                // text is a stub ("this mail is in HTML").
                if (frame.shows_plain_text && html && !alternative_html_) {
                    alternative_html_ = std::move(part);
                }
                return;
            }
            if (frame.alternative && !plain_text) {
                if (!frame.first_text) {
                    frame.first_text = std::move(part);
                }
                return;
            }
            frame.decided = true;
            if (frame.alternative) {
                alternatives.push_back(&frame);
            }
            plain_text = false; // further out it is a multipart's part, not plain text itself
        }
        for (Frame* frame : alternatives) {
            frame->shows_plain_text = true;
            if (frame->first_text && frame->first_text->head.kind == PartHead::Kind::html &&
                !alternative_html_) {
                alternative_html_ = std::move(frame->first_text);
            }
        }
        shown_ = std::move(part);
        decided_ = true;
    }

    std::string_view mail_;
    std::vector<Frame> frames_;
    std::unordered_map<std::string, std::vector<std::size_t>> levels_; // boundary: its frames
    std::optional<ShownPart> part_; // the part that is not a multipart being read
    bool part_hidden_ = false;
    std::optional<ShownPart> shown_;
    std::optional<ShownPart> alternative_html_;
    bool decided_ = false;
    bool collect_forwarded_ = true;
    std::vector<ShownPart> forwarded_;
    bool forwarded_left_out_ = false;
    bool outlook_part_ = false;

    // Outlook's rich text part: application/ms-tnef (or vnd.ms-tnef), named winmail.dat.
    static bool is_outlook_part(std::string_view content_type) {
        const std::string_view type = trimmed(content_type.substr(0, content_type.find(';')));
        return same_ignoring_case(type, "application/ms-tnef") ||
               same_ignoring_case(type, "application/vnd.ms-tnef") ||
               same_ignoring_case(parameter_of(content_type, "name"), "winmail.dat");
    }

    bool collecting() const { return collect_forwarded_ && !forwarded_left_out_; }
};

} // namespace

bool is_shown_header(std::string_view name) {
    return std::any_of(std::begin(shown_header_names), std::end(shown_header_names),
                       [&](std::string_view shown) { return same_ignoring_case(name, shown); });
}

std::string_view header_value(const std::vector<HeaderField>& fields, std::string_view name) {
    for (const HeaderField& field : fields) {
        if (same_ignoring_case(field.name, name)) {
            return trimmed(field.value);
        }
    }
    return {};
}

MailStructure read_mail_structure(std::string_view mail) {
    MailStructure structure;
    std::size_t at = 0;
    if (mail.starts_with("From ")) {
        at = line_at(mail, 0).next; // the mbox separator in front of the mail
    }
    const std::size_t body = read_header_lines(mail, at, structure.headers);
    Walk(mail).run(body, head_of(structure.headers), structure);
    return structure;
}

} // namespace formrow::mail
