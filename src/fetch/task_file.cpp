/*
 * Fills a Task Scheduler XML template for one installation and checks whether a task's XML holds
 * what that installation needs. task_text edits the built-in template by exact text search, and
 * task_holds looks for elements made by the same three helpers, so both spell a command, folder or
 * account alike. folder_for_task stands apart: task_text takes the folder as given, so a caller
 * converts a mapped drive's path before filling TaskFor.
 */
#include "fetch/task_file.hpp"

#include <array>

namespace formrow::fetch {
namespace {

// The zip's task file, as the build made it from packaging/formrow-fetch-task.xml.in.
constexpr std::string_view task_template =
#include "fetch/task_template.inc"
    ;

// Must match the template byte for byte, as must the two below: replaced changes nothing where it
// finds no match.
constexpr std::string_view template_command =
    "<Command>C:\\Program Files\\formrow\\formrow-fetch.exe</Command>";
constexpr std::string_view template_arguments = "<Arguments>\"C:\\Formulare\"</Arguments>";
constexpr std::string_view template_principal = "<Principal id=\"Author\">";

// The settings that the task must hold, whatever else it holds.
constexpr std::array<std::string_view, 6> task_settings = {
    "<Interval>PT5M</Interval>",
    "<LogonType>Password</LogonType>",
    "<MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>",
    "<ExecutionTimeLimit>PT1H</ExecutionTimeLimit>",
    "<StartWhenAvailable>true</StartWhenAvailable>",
    "<Enabled>true</Enabled>",
};

// Works on each input byte once, so the ampersand of an entity just written is not escaped again.
// Quotes stay, since element content may hold them.
std::string escaped(std::string_view text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// Replaces the first occurrence only; a text without it comes back unchanged, with no sign to the
// caller.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
    const std::size_t at = text.find(from);
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

std::string command_element(const TaskFor& task) {
    return "<Command>" + escaped(task.command) + "</Command>";
}
// The quotes keep a folder with blanks in its path one argument.
std::string arguments_element(const TaskFor& task) {
    return "<Arguments>\"" + escaped(task.folder) + "\"</Arguments>";
}
std::string user_element(const TaskFor& task) {
    return "<UserId>" + escaped(task.account) + "</UserId>";
}

} // namespace

std::string folder_for_task(std::string_view absolute,
                            const std::function<std::optional<std::string>(char)>& unc_of_drive) {
    if (absolute.size() >= 2 && absolute[1] == ':') {
        if (const std::optional<std::string> share = unc_of_drive(absolute[0])) {
            std::string folder = *share;
            // The rest of the path brings its own backslash, so one left on the share would double
            // it.
            while (!folder.empty() && (folder.back() == '\\' || folder.back() == '/')) {
                folder.pop_back();
            }
            std::string_view rest = absolute.substr(2);
            // With Z: on \\server\share, "Z:\Forms" gives "\\server\share\Forms", "Z:Forms" gets
            // the missing backslash, and "Z:" alone gives the bare share.
            return folder + (rest.empty() || rest.front() == '\\' ? "" : "\\") + std::string(rest);
        }
    }
    return std::string(absolute);
}

std::string task_text(const TaskFor& task) {
    std::string text(task_template);
    // The template's comment tells whoever writes the task by hand what to change; this one
    // is written for the installation: it says so, and the line that imports it.
    const std::size_t comment = text.find("<!--");
    // Without an opening mark this search starts at npos and finds nothing, so the check below
    // leaves the text alone.
    const std::size_t comment_end = text.find("-->", comment);
    if (comment != std::string::npos && comment_end != std::string::npos) {
        const std::string file = task.folder + "\\formrow-fetch-task.xml";
        std::string import = task_import_line(file, task.account);
        // Searching again from the same place catches longer runs: "---" turns into "- --", then
        // "- - -".
        for (std::size_t dashes = import.find("--"); dashes != std::string::npos;
             dashes = import.find("--", dashes)) {
            import.replace(dashes, 2, "- -"); // no "--" inside an XML comment
        }
        text.replace(comment, comment_end + 3 - comment,
                     "<!-- The task for the Windows Task Scheduler that starts formrow-fetch.exe "
                     "every five minutes,\n     written for this installation by formrow-fetch.exe "
                     "(its option task): its program, the folder\n     of the table and the "
                     "account that runs it. Import it in a command prompt of that account:\n"
                     "       " +
                         escaped(import) + " -->");
    }
    // The comment written above cannot match here, as escaped leaves no angle bracket in the paths
    // it quotes.
    text = replaced(std::move(text), template_command, command_element(task));
    text = replaced(std::move(text), template_arguments, arguments_element(task));
    // The opening tag is put back, with the account's element as its first child.
    return replaced(std::move(text), template_principal,
                    std::string(template_principal) + "\n      " + user_element(task));
}

// A plain text search, not an XML parse: an element with other spacing or an attribute counts as
// missing, while additional settings do no harm.
bool task_holds(std::string_view text, const TaskFor& task) {
    for (const std::string_view setting : task_settings) {
        if (text.find(setting) == std::string_view::npos) {
            return false;
        }
    }
    return text.find(command_element(task)) != std::string_view::npos &&
           text.find(arguments_element(task)) != std::string_view::npos &&
           text.find(user_element(task)) != std::string_view::npos;
}

// /RP stands last without a value, so schtasks asks for the password and the line never holds it.
std::string task_import_line(std::string_view task_file, std::string_view account) {
    return "schtasks /Create /TN formrow-fetch /XML \"" + std::string(task_file) + "\" /RU " +
           std::string(account) + " /RP";
}

} // namespace formrow::fetch
