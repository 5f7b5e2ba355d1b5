// A registration is the row it gives: the same row again is a repeat, whatever mail carries it,
// and any difference that formrow writes is another booking; the lines a form mailer writes
// around its forms are learned from the folder's own mail; the office is told when the form
// changed.
#include "deliver_fixture.hpp"

#include <filesystem>
#include <regex>

namespace formrow::testing {
namespace {

namespace fs = std::filesystem;

// A form mail as the form sends it (LF line ends, as a mail system hands it over).
struct Form {
    std::string from = "Anmeldeformular <formular@example.org>";
    std::string id;
    std::string headers; // more header lines
    std::string lead = "Neue Anmeldung ueber das Formular:";
    std::string email_label = "E-Mail : ";
    std::string email = "hanna@example.org";
    std::string name_label = "Name : ";
    std::string name = "Hanna Beispiel";
    std::string age = "34";
    std::string postcode_label = "Postcode : ";
    std::string postcode = "48143";
    std::string town = "Muenster";
    std::string phone = "0251 123456";
    std::string dates = "1.Mo 1.Di 2.Fr";
    std::string text = "Wir kommen mit dem Zug.";
    std::string after; // lines after the form

    std::string mail() const {
        return "From: " + from + "\nTo: anmeldung@example.org\nSubject: Anmeldung\n" +
               (id.empty() ? "" : "Message-ID: <" + id + ">\n") + headers + "\n" +
               (lead.empty() ? "" : lead + "\n\n") + email_label + email + "\n" + name_label +
               name + "\nLeeftijd | Alter (Jahre)    : " + age + "\nAantal Pers. : 1\n" +
               postcode_label + postcode + "\nPlace | Plaats : " + town +
               "\nPhone | Telefoon : " + phone + "\nTermine : " + dates + "\nText : " + text +
               "\n\nDatenschutz | akzeptiert\n" + after;
    }
};

Form with(std::function<void(Form&)> change) {
    Form form;
    change(form);
    return form;
}

// What formrow-deliver said, the kept mail's name and the times left out.
std::string said_plainly(const std::optional<std::string>& said) {
    static const std::regex kept_name(R"(nicht-eingetragen/\S+\.eml)");
    static const std::regex stored_when(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2} UTC)");
    return std::regex_replace(std::regex_replace(said.value_or(""), kept_name, "KEPT"), stored_when,
                              "WHEN");
}

// Each case from a fresh folder: its mails delivered one after another; then the rows, the
// mails kept and what the last delivery said.
TEST_F(DeliverTest, ARegistrationIsTheRowItGives) {
    const Form hanna;
    const auto kid = [](std::string name, std::string id) {
        return with([&](Form& f) {
            f.email_label = "E-Mail-Adresse : ";
            f.email = "jugend@verein.example";
            f.name_label = "Vorname und Name : ";
            f.name = std::move(name);
            f.postcode_label = "PLZ : ";
            f.age = "12";
            f.id = std::move(id);
        });
    };
    const Form in_other_order = with([](Form& f) { f.id = "copy@example.org"; });
    std::string copy_to_registrant = in_other_order.mail();
    {
        // The form's copy to the registrant, the Bcc to the office: its lines in another order.
        const std::string name_line = "Name : Hanna Beispiel\n";
        copy_to_registrant.erase(copy_to_registrant.find(name_line), name_line.size());
        copy_to_registrant.insert(copy_to_registrant.find("E-Mail : "), name_line);
    }
    const std::string added = "Nachtrag: wir bringen einen Hund mit";
    const std::string quoting_reply =
        "From: hanna@example.org\nSubject: Re: Anmeldung\n\n"
        "Hallo, ist alles angekommen?\n\n" +
        std::regex_replace(hanna.mail().substr(hanna.mail().find("E-Mail : ")), std::regex("\n(.)"),
                           "\n> $1");
    const std::string friend_in_text =
        "meine Freundin kommt mit, ihre Daten aus ihrer Bestaetigung:\n"
        "E-Mail : fine@example.org\nName : Fine Freundin\nAantal Pers. : 1\n"
        "Postcode : 48149\nPlace | Plaats : Muenster";
    const Form friend_herself = with([](Form& f) {
        f.email = "fine@example.org";
        f.name = "Fine Freundin";
        f.postcode = "48149";
        f.id = "fine@example.org";
    });
    struct Case {
        std::string_view what;
        std::vector<std::string> mails;
        std::vector<std::string> names; // the Name of each row, in order
        std::size_t kept;
        std::string said; // by the last delivery; "*" for anything
    };
    const Case cases[] = {
        {"three of a club under edited labels: formrow reads each name",
         {kid("Bodo Verein", "k1@x").mail(), kid("Carla Verein", "k2@x").mail(),
          kid("Dana Verein", "k3@x").mail()},
         {"Bodo Verein", "Carla Verein", "Dana Verein"},
         0,
         ""},
        {"... the same of them twice: a repeat, named as the record holds it",
         {kid("Bodo Verein", "k1@x").mail(), kid("Bodo  Verein ", "k4@x").mail()},
         {"Bodo Verein"},
         1,
         "formrow-deliver: a repeat of the registration of Bodo Verein stored WHEN: no second "
         "row; kept as KEPT\n"},
        {"one person booking two dates",
         {hanna.mail(), with([](Form& f) {
                            f.dates = "3.Sa 3.So";
                            f.id = "second@example.org";
                        }).mail()},
         {"Hanna Beispiel", "Hanna Beispiel"},
         0,
         ""},
        {"... the same booking again with a trailing blank: a repeat",
         {hanna.mail(), with([](Form& f) {
                            f.town = "Muenster ";
                            f.id = "again@example.org";
                        }).mail()},
         {"Hanna Beispiel"},
         1,
         "formrow-deliver: a repeat of the registration of Hanna Beispiel stored WHEN: no second "
         "row; kept as KEPT\n"},
        {"the same booking with another free text: an addendum, quoted",
         {hanna.mail(), with([&](Form& f) {
                            f.text = added;
                            f.id = "addendum@example.org";
                        }).mail()},
         {"Hanna Beispiel"},
         1,
         "formrow-deliver: a repeat of the booking of Hanna Beispiel stored WHEN with another "
         "free text \"" +
             added + "\": no second row; kept as KEPT\n"},
        {"the same booking, the address in capitals",
         {hanna.mail(), with([](Form& f) {
                            f.email = "Hanna@Example.ORG";
                            f.id = "caps@example.org";
                        }).mail()},
         {"Hanna Beispiel"},
         1,
         "*"},
        {"the form's copy to the registrant, its lines in another order",
         {hanna.mail(), copy_to_registrant},
         {"Hanna Beispiel"},
         1,
         "*"},
        {"a mailing list's copy under the same Message-ID: taken before, nothing kept",
         {with([](Form& f) { f.id = "list@example.org"; }).mail(),
          with([](Form& f) {
              f.id = "list@example.org";
              f.headers = "List-Id: <team.lists.example.org>\n";
              f.from = "Anmeldeformular via team <team@lists.example.org>";
              f.after = "-- \nteam mailing list\n";
          }).mail()},
         {"Hanna Beispiel"},
         0,
         ""},
        {"a free text that holds the form's labels: one row, the whole free text in it",
         {with([&](Form& f) { f.text = friend_in_text; }).mail(), friend_herself.mail()},
         {"Hanna Beispiel", "Fine Freundin"},
         0,
         ""},
        {"... under the club's edited labels, the labels in the free text all seven",
         {with([](Form& f) {
              f.email_label = "E-Mail-Adresse : ";
              f.postcode_label = "PLZ : ";
              f.name_label = "Vorname und Name : ";
              f.text = "Daten meiner Freundin:\nE-Mail : fine@example.org\nName : Fine "
                       "Freundin\nLeeftijd | Alter : 12\nAantal Pers. : 1\nPostcode : 48149\n"
                       "Place | Plaats : Muenster\nPhone | Telefoon : 0251 1";
          }).mail()},
         {"Hanna Beispiel"},
         0,
         ""},
        {"... a free text whose last line is a Name line",
         {with([](Form& f) { f.text = "Wir kommen zu zweit.\nName : Fine Freundin"; }).mail()},
         {"Hanna Beispiel"},
         0,
         ""},
        {"a reply that quotes a form with > under a greeting: still a reply",
         {quoting_reply},
         {},
         1,
         "formrow-deliver: not a registration (a reply): kept as KEPT\n"},
        {"a form in the clear under a greeting, threaded and auto-generated: its row",
         {with([](Form& f) {
              f.lead = "Dear team, a new registration:";
              f.headers = "Auto-Submitted: auto-generated\nIn-Reply-To: <first@example.org>\n";
          }).mail()},
         {"Hanna Beispiel"},
         1,
         "formrow-deliver: its own words besides the registration it carries: the row is stored; "
         "kept as KEPT\n"},
        {"a colleague's note below an inline forward of a new registration",
         {"From: Erika Muster <erika@example.org>\nSubject: WG: Anmeldung\n\n"
          "-------- Weitergeleitete Nachricht --------\nBetreff: Anmeldung\n"
          "Von: formular@example.org\n\n" +
          hanna.mail().substr(hanna.mail().find("E-Mail : ")) +
          "\nEr zahlt bar, bitte im Kassenbuch vermerken.\n"},
         {"Hanna Beispiel"},
         1,
         "formrow-deliver: its own words besides the registration it carries: the row is stored; "
         "kept as KEPT\n"},
        {"... and a registrant's P.S. below the form",
         {with([](Form& f) { f.after = "\nP.S. Wir kommen etwas spaeter.\n"; }).mail()},
         {"Hanna Beispiel"},
         1,
         "formrow-deliver: its own words besides the registration it carries: the row is stored; "
         "kept as KEPT\n"},
        {"... but a form mailer's footer below it is no word",
         {with([](Form& f) {
              f.after = "\n----\nDiese Nachricht wurde vom Formular der Website gesendet.\n";
          }).mail()},
         {"Hanna Beispiel"},
         0,
         ""},
    };
    for (const Case& c : cases) {
        for (const std::string& name : names()) {
            fs::remove_all(work / name);
        }
        for (const std::string& mail : c.mails) {
            EXPECT_EQ(deliver(mail), EX_OK) << c.what << ": " << said().value_or("");
        }
        std::vector<std::string> row_names;
        for (const std::string& row : rows()) {
            const std::size_t name = row.find(';') + 1; // the second column
            row_names.push_back(row.substr(name, row.find(';', name) - name));
        }
        EXPECT_EQ(row_names, c.names) << c.what;
        EXPECT_EQ(kept().size(), c.kept) << c.what;
        if (c.said != "*") {
            EXPECT_EQ(said_plainly(said()), c.said) << c.what;
        }
    }
}

// The free text as a row holds it, and the row's other answers, for the cases whose row is
// built from a part of the mail that another part could have given.
TEST_F(DeliverTest, TheRowIsBuiltFromThePartThatHoldsMoreOfTheForm) {
    const Form form;
    const std::string plain_form = form.mail().substr(form.mail().find("E-Mail : "));
    std::string without_text = plain_form;
    without_text.erase(without_text.find("Text : "),
                       without_text.find("Datenschutz") - without_text.find("Text : "));
    const auto alternative = [](std::string_view plain, std::string_view html_form) {
        std::string html;
        for (const char c : html_form) {
            html += c == '\n' ? std::string("<br>\n") : std::string(1, c);
        }
        return "From: formular@example.org\nSubject: Anmeldung\nMIME-Version: 1.0\n"
               "Content-Type: multipart/alternative; boundary=\"a\"\n\n--a\n"
               "Content-Type: text/plain; charset=utf-8\n\n" +
               std::string(plain) + "\n--a\nContent-Type: text/html; charset=utf-8\n\n<p>" + html +
               "</p>\n--a--\n";
    };
    std::string other_phone = plain_form;
    other_phone.replace(other_phone.find("0251 123456"), 11, "0251 999999");
    struct Case {
        std::string_view what;
        std::string mail;
        std::string in_row; // a text the row holds
        std::size_t kept;
    };
    const Case cases[] = {
        {"the plain text lacks the free text the HTML holds: the row from the HTML",
         alternative(without_text, plain_form), "Wir kommen mit dem Zug.", 0},
        {"... and the other way round: the row from the plain text",
         alternative(plain_form, without_text), "Wir kommen mit dem Zug.", 0},
        {"both alike: the plain text, nothing kept", alternative(plain_form, plain_form),
         "0251 123456", 0},
        {"as many answers, one of them otherwise: the plain text, kept for a look",
         alternative(plain_form, other_phone), "0251 123456", 1},
    };
    for (const Case& c : cases) {
        for (const std::string& name : names()) {
            fs::remove_all(work / name);
        }
        EXPECT_EQ(deliver(c.mail), EX_OK) << c.what << ": " << said().value_or("");
        ASSERT_EQ(rows().size(), 1U) << c.what;
        EXPECT_NE(rows()[0].find(c.in_row), std::string::npos) << c.what << ": " << rows()[0];
        EXPECT_EQ(kept().size(), c.kept) << c.what << ": " << said().value_or("");
    }
    // An Outlook forward whose text is only in its winmail.dat: kept, saying so.
    const std::string outlook =
        "From: Erika Muster <erika@example.org>\nSubject: WG: Anmeldung\nMIME-Version: 1.0\n"
        "Content-Type: multipart/mixed; boundary=\"o\"\n\n--o\nContent-Type: text/plain\n\n"
        "\n--o\nContent-Type: application/ms-tnef; name=\"winmail.dat\"\n"
        "Content-Transfer-Encoding: "
        "base64\n\neJ8+IgAAAQaQCAAEAAAAAAABAAEAAQeQBgAIAAAA5AQAAAAAAADo\n"
        "--o--\n";
    for (const std::string& name : names()) {
        fs::remove_all(work / name);
    }
    EXPECT_EQ(deliver(outlook), EX_OK);
    EXPECT_EQ(said_plainly(said()), "formrow-deliver: not a registration formrow can read (an "
                                    "Outlook part, winmail.dat: open it in Outlook): kept as "
                                    "KEPT\n");
    EXPECT_EQ(kept().size(), 1U);
}

// The lines a form mailer writes around its forms are learned from its earlier registrations:
// the word lists judge only the first mails of a sender.
TEST_F(DeliverTest, AFormMailersOwnLinesAreLearnedFromItsEarlierMails) {
    const auto greeting = [](std::string sender, std::string name, std::string lead) {
        return with([&](Form& f) {
                   f.from = std::move(sender);
                   f.name = std::move(name);
                   f.lead = std::move(lead);
               })
            .mail();
    };
    const std::string dear = "Dear team, a new registration from Hanna Beispiel:";
    const std::string words = "formrow-deliver: its own words besides the registration it "
                              "carries: the row is stored; kept as KEPT\n";
    struct Case {
        std::string_view what;
        std::vector<std::string> mails;
        std::size_t kept;
        std::string said; // by the last delivery
    };
    const Case cases[] = {
        {"the first mail of a sender: its greeting is words",
         {greeting("form@wp.example", "Hanna Beispiel", dear)},
         1,
         words},
        {"the second: the same line, its name another registrant's, is the mailer's",
         {greeting("form@wp.example", "Hanna Beispiel", dear),
          greeting("form@wp.example", "Fine Freundin",
                   "Dear team, a new registration from Fine Freundin:")},
         1,
         ""},
        {"... in Dutch, the same way",
         {greeting("form@nl.example", "Hanna Beispiel", "Beste, er is een nieuwe aanmelding"),
          greeting("form@nl.example", "Fine Freundin", "Beste, er is een nieuwe aanmelding")},
         1,
         ""},
        {"another sender's mail with the same line: words again",
         {greeting("form@wp.example", "Hanna Beispiel", dear),
          greeting("someone@example.org", "Fine Freundin",
                   "Dear team, a new registration from Fine Freundin:")},
         2,
         words},
        {"a line the mailer never wrote, from a known sender: words",
         {greeting("form@wp.example", "Hanna Beispiel", dear),
          greeting("form@wp.example", "Fine Freundin", "Bitte eintragen, danke!")},
         2,
         words},
    };
    for (const Case& c : cases) {
        for (const std::string& name : names()) {
            fs::remove_all(work / name);
        }
        for (const std::string& mail : c.mails) {
            EXPECT_EQ(deliver(mail), EX_OK) << c.what << ": " << said().value_or("");
        }
        EXPECT_EQ(rows().size(), c.mails.size()) << c.what;
        EXPECT_EQ(kept().size(), c.kept) << c.what;
        EXPECT_EQ(said_plainly(said()), c.said) << c.what;
    }
}

// When a sender's registrations lose a label they carried, or come as a form formrow cannot
// read, the office is told once: in what the delivery says and in formular-geaendert.txt.
TEST_F(DeliverTest, TheOfficeIsToldOnceWhenItsFormChanged) {
    const Form before;
    const auto changed = [](int n) {
        return with([n](Form& f) {
                   f.email_label = "E-Mail-Adresse : ";
                   f.postcode_label = "PLZ : ";
                   f.name = "Person " + std::to_string(n);
               })
            .mail();
    };
    const std::string unreadable = std::regex_replace(before.mail(), std::regex(" : "), ":\t");
    const std::string told_labels =
        "the form changed: the registrations from formular@example.org come without the form's "
        "\"E-Mail : \", \"Postcode : \" now (columns Mail, PLZ), which its registrations had "
        "until now: those columns stay empty; see \"When the form changed\" in the guide";
    struct Case {
        std::string_view what;
        std::vector<std::string> mails;
        std::vector<std::size_t> told; // the deliveries that tell it
    };
    const Case cases[] = {
        {"two labels edited: told at the first such mail, once",
         {before.mail(), changed(1), changed(2)},
         {1}},
        {"a new sender whose form lacks them from the start: nothing to tell",
         {changed(1), changed(2)},
         {}},
        {"its mails come as a form formrow cannot read: told once",
         {before.mail(), unreadable, unreadable + "\n"},
         {1}},
    };
    for (const Case& c : cases) {
        for (const std::string& name : names()) {
            fs::remove_all(work / name);
        }
        std::vector<std::size_t> told;
        for (std::size_t i = 0; i < c.mails.size(); ++i) {
            EXPECT_EQ(deliver(c.mails[i]), EX_OK) << c.what;
            if (said().value_or("").find("the form changed: ") != std::string::npos) {
                told.push_back(i);
            }
        }
        EXPECT_EQ(told, c.told) << c.what << ": " << said().value_or("");
        const std::string notice = get("formular-geaendert.txt").value_or("");
        EXPECT_EQ(std::count(notice.begin(), notice.end(), '\n'),
                  static_cast<std::ptrdiff_t>(c.told.size()))
            << c.what << ": " << notice;
        if (!c.told.empty()) {
            EXPECT_TRUE(notice.ends_with("\r\n")) << notice;
        }
    }
    for (const std::string& name : names()) {
        fs::remove_all(work / name);
    }
    deliver(before.mail());
    deliver(changed(1));
    EXPECT_NE(said().value_or("").find(told_labels), std::string::npos) << said().value_or("");
}

} // namespace
} // namespace formrow::testing
