// The file names and protocol lines that formrow and formrow-deliver both know, and the one
// setting through which formrow-deliver learns what the formrow it started did.
#pragma once

#include <string_view>

namespace formrow::names {

// The files of a folder, relative to it.
inline constexpr std::string_view mail_file = "mail.txt";
inline constexpr std::string_view table_file = "tabelle.csv";
inline constexpr std::string_view protocol_file = "prot.txt";
// The lock file that desktop office suites leave beside a file they have open, to tell each
// other (also across file shares). While it is there, the table counts as held.
inline constexpr std::string_view spreadsheet_lock_file = ".~lock.tabelle.csv#";

// The protocol lines, each ended by CR LF in the protocol.
inline constexpr std::string_view mail_read = "mail.txt gelesen";
inline constexpr std::string_view mail_missing = "mail.txt nicht gefunden - Abbruch";
inline constexpr std::string_view mail_unreadable = "mail.txt nicht lesbar - Abbruch";
inline constexpr std::string_view table_loaded = "tabelle.csv eingelesen";
inline constexpr std::string_view table_created = "tabelle.csv erzeugt";
inline constexpr std::string_view row_appended = "tabelle.csv um eine Zeile ergaenzt";
inline constexpr std::string_view table_refused = "tabelle.csv nicht beschreibbar - Abbruch";
inline constexpr std::string_view table_not_restored =
    "tabelle.csv nicht wiederhergestellt - Abbruch";

// formrow on Linux: when this variable names an open descriptor (3 or higher), the run's
// protocol lines are written to it as well, once the run is over. prot.txt cannot tell the
// program that started formrow what this run did: any run in the folder rewrites it, and a
// full disk can leave it empty after the row was stored. The descriptor is that program's
// own, and only the run it started writes it.
inline constexpr const char* outcome_channel_variable = "FORMROW_OUTCOME_FD";
// formrow on Windows: the same, a handle (its number) of a pipe that the starting program made
// inheritable for it.
inline constexpr std::string_view outcome_handle_variable = "FORMROW_OUTCOME_HANDLE";

} // namespace formrow::names
