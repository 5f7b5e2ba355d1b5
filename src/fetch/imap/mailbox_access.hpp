// What a connection to the office's mailbox needs to know: the server and its security, the
// account and how it logs in, the mailbox folder, and what becomes of a mail once taken. The
// settings (settings/settings.hpp) hold these among the rest.
#pragma once

#include <string>

namespace formrow::fetch {

enum class Security { imaps, starttls };
enum class Login { password, oauth2 };
// What becomes of a mail on the server once it is taken (its row stored or it is kept aside).
enum class AfterTaken { keep, mark_read, flag, move, remove };

struct MailboxAccess {
    std::string server;
    int port = 0; // 0: the security's own (993 for imaps, 143 for starttls)
    Security security = Security::imaps;
    std::string account;
    std::string mailbox = "INBOX";
    Login login = Login::password;
    AfterTaken after = AfterTaken::keep;
    std::string move_to; // the mailbox folder a taken mail is moved to
    // The PEM text of the authorities that the server's certificate is checked against, empty
    // for the system's store.
    std::string ca_certificates;

    int port_in_use() const { return port != 0 ? port : security == Security::imaps ? 993 : 143; }
};

} // namespace formrow::fetch
