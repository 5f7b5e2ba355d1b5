// The whole of a run of formrow-fetch in a folder, the same on every system.
#include "deliver/cleanup.hpp"
#include "deliver/delivery.hpp"
#include "deliver/folder.hpp"
#include "fetch/fetch_run.hpp"
#include "fetch/login/secrets.hpp"
#include "fetch/settings/folder_settings.hpp"
#include "mail/charsets.hpp"

#include <algorithm>
#include <ctime>
#include <variant>

namespace formrow::fetch {
namespace {

using deliver::Folder;

constexpr std::string_view fetch_lock_name = ".formrow-fetch.lock";

std::string now_utc() {
    const std::time_t now = std::time(nullptr);
    const std::tm utc = *std::gmtime(&now); // one thread: its buffer is copied at once
    char text[32] = {};
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &utc);
    return text;
}

void run_in(const Folder& folder, const std::string& folder_path, const std::string& formrow,
            FetchRun& run) {
    auto settings = settings_in(folder, system_password_store());
    if (auto* lines = std::get_if<std::vector<std::string>>(&settings)) {
        for (std::string& line : *lines) {
            run.fail(fetch_settings, std::move(line));
        }
        return;
    }
    const Settings& read = std::get<Settings>(settings);
    Secret secret = secret_of(read, folder, folder_path);
    if (!secret.fault.empty()) {
        return run.fail(secret.status, secret.fault + "; nothing fetched");
    }
    if (!secret.note.empty()) {
        run.say("(" + secret.note + ")");
    }
    fetch_mails(folder, read, std::move(secret.value), formrow, run);
}

// The protocol, anew: its first line stored in place of the old protocol at once, then each
// line appended as the run says it, so that the office can follow a long run. In UTF-8, with
// the line ends of the system's own text files (and, on Windows, the mark by which Notepad
// knows UTF-8).
class Protocol {
public:
    explicit Protocol(const Folder& folder) : folder_(folder) {
        const std::string first = std::string(text_file_start) +
                                  "formrow-fetch " FORMROW_VERSION ", " + now_utc() +
                                  std::string(text_line_end);
        deliver::TemporaryFile file(folder);
        open_ = !file.create(true) && deliver::write_all(file.file(), first) &&
                !file.store_over(fetch_protocol_file);
    }
    void add(const std::string& line) {
        open_ =
            open_ && deliver::append_to_file(folder_, fetch_protocol_file,
                                             line + std::string(text_line_end), deliver::Flush::no);
    }

private:
    const Folder& folder_;
    bool open_ = false;
};

} // namespace

FetchRun fetch_into(const std::string& folder_path, const std::string& formrow,
                    std::function<void(const std::string&)> progress) {
    FetchRun run;
    run.on_progress = std::move(progress);
    Folder folder;
    if (const deliver::Failure failure = deliver::open_folder(folder_path, folder)) {
        run.fail(fetch_later, failure.why + "; nothing fetched");
        return run;
    }
    deliver::set_cleanup_folder(folder);
    // A signal ends the run after the mail it is taking (or the wait it is in), with its
    // protocol written.
    deliver::defer_ending(true);
    // One run at a time in a folder: a run that the scheduler starts while the last one still
    // works leaves the mails to it, and its protocol too.
    deliver::NativeFile lock = deliver::no_file;
    if (!deliver::try_lock(folder, fetch_lock_name, lock)) {
        run.fail(fetch_later, "another formrow-fetch runs in " + folder_path + " (or " +
                                  std::string(fetch_lock_name) +
                                  " cannot be had): nothing fetched");
    } else {
        Protocol protocol(folder);
        run.on_line = [&protocol](const std::string& line) { protocol.add(line); };
        run_in(folder, folder_path, formrow, run);
        if (deliver::ending_requested() &&
            std::none_of(run.lines.begin(), run.lines.end(), [](const std::string& line) {
                return line.starts_with("ended by a signal");
            })) {
            run.fail(fetch_later, "ended by a signal");
        }
        run.on_line = nullptr;
        deliver::unlock_folder(lock);
    }
    deliver::set_cleanup_folder(Folder{});
    deliver::close_folder(folder);
    return run;
}

FetchRun take_into(const std::string& folder_path, std::string_view name,
                   const std::string& formrow) {
    FetchRun run;
    const std::optional<std::string> kept = deliver::kept_mail_name(name);
    if (!kept) {
        run.fail(fetch_usage, std::string(name) + " is no mail in " +
                                  std::string(deliver::kept_folder_name) + "/");
        return run;
    }
    Folder folder;
    if (const deliver::Failure failure = deliver::open_folder(folder_path, folder)) {
        run.fail(fetch_later, failure.why + "; nothing taken");
        return run;
    }
    if (!deliver::is_kept(folder, *kept)) {
        run.fail(fetch_no_input, "there is no " + std::string(deliver::kept_folder_name) + "/" +
                                     *kept + " in " + folder_path);
    } else {
        deliver::set_cleanup_folder(folder);
        const deliver::Delivered delivered = deliver::take_kept_mail(folder, *kept, formrow);
        deliver::set_cleanup_folder(Folder{});
        if (delivered.failure && delivered.size > deliver::mail_size_limit) {
            run.fail(fetch_data, std::string(deliver::kept_folder_name) + "/" + *kept +
                                     " cannot be taken: " + delivered.failure.why);
        } else if (delivered.failure) {
            run.fail(fetch_later, delivered.failure.why + "; nothing taken now, try again");
        } else {
            run.say(mail::utf8_of_windows_1252(deliver::what_became(delivered)));
        }
    }
    deliver::close_folder(folder);
    return run;
}

} // namespace formrow::fetch
