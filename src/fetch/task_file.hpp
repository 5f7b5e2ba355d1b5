// The Windows Task Scheduler's task that starts formrow-fetch.exe every five minutes, written
// for this installation by formrow-fetch.exe --task FOLDER: the zip's task file (the same
// trigger, logon, instances and time limit) with its own path as the command, the folder as
// the argument (a mapped drive's folder by its UNC path, since a task that runs without a
// logon has no mapped drives), and the account that runs it. Pure: words in, text out.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace formrow::fetch {

struct TaskFor {
    std::string command; // formrow-fetch.exe's own path
    std::string folder;  // the folder of the table, as the task names it
    std::string account; // DOMAIN\name of the account that runs it
};

// The folder as a task that runs without a logon reaches it: a folder on a mapped drive by
// the UNC path of that drive (unc_of_drive: "\\server\share" of a drive letter, or nullopt for
// a drive that is no network drive), any other as it is.
std::string folder_for_task(std::string_view absolute,
                            const std::function<std::optional<std::string>(char)>& unc_of_drive);

// The task's XML (UTF-8 here; the Task Scheduler reads it in UTF-16).
std::string task_text(const TaskFor& task);

// Whether a task's XML starts that command in that folder as that account, every five
// minutes, without a logon (its password kept), never twice at once, at most an hour a run.
bool task_holds(std::string_view text, const TaskFor& task);

// The one schtasks line that imports the task file (its path given) for the account.
std::string task_import_line(std::string_view task_file, std::string_view account);

} // namespace formrow::fetch
