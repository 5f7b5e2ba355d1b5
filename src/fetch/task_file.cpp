/*
 * Writes and checks the task's XML as plain text, without an XML parser. task_text swaps elements
 * of the built-in template for those of the given task, and task_holds searches a text for the
 * same elements. Both get them from the same three helpers, so spelling and escaping agree between
 * writing and checking.
 */
#include "fetch/task_file.hpp"

#include <array>

namespace formrow::fetch {
namespace {

// The zip's task file, as the build made it from packaging/formrow-fetch-task.xml.in.
constexpr std::string_view task_template =
#include "fetch/task_template.inc"
    ;

// These three must stand in the template byte for byte, since replaced looks for them as plain
// text.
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

// One pass over the input, so the & of an entity just written is not escaped again: "A&B" gives
// "A&amp;B". Quotes stay as they are, which element content allows.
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

// Changes the first occurrence only; a text without it comes back unchanged and raises no error.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
    const std::size_t at = text.find(from);
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

std::string command_element(const TaskFor& task) {
    return "<Command>" + escaped(task.command) + "</Command>";
}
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
            // Trailing separators go, so that the join below does not double them.
            while (!folder.empty() && (folder.back() == '\\' || folder.back() == '/')) {
                folder.pop_back();
            }
            std::string_view rest = absolute.substr(2);
            // With the share \\srv\data, Z:\Forms gives \\srv\data\Forms, and a bare Z: gives the
            // share itself.
            return folder + (rest.empty() || rest.front() == '\\' ? "" : "\\") + std::string(rest);
        }
    }
    return std::string(absolute);
}

std::string task_text(const TaskFor& task) {
    std::string text(task_template);
    text = replaced(std::move(text), template_command, command_element(task));
    text = replaced(std::move(text), template_arguments, arguments_element(task));
    // The opening tag is put back with the account's element right behind it, as the principal's
    // first child.
    return replaced(std::move(text), template_principal,
                    std::string(template_principal) + "\n      " + user_element(task));
}

// An exact text search: an element with other spacing or escaping than task_text writes counts as
// absent.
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

// /RP comes last and without a value, so schtasks asks for the password instead of taking it from
// the line.
std::string task_import_line(std::string_view task_file, std::string_view account) {
    return "schtasks /Create /TN formrow-fetch /XML \"" + std::string(task_file) + "\" /RU " +
           std::string(account) + " /RP";
}

} // namespace formrow::fetch
