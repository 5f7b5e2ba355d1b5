#!/usr/bin/env python3
"""formrow-fetch against a real IMAP server: Dovecot, started here on the loopback with a
certificate that a test authority signed for localhost (formrow-fetch connects by that name
and trusts that authority through ca_file). The Linux program natively, or formrow-fetch.exe
under Wine (--runner), each:

- five mails (one read already, one no registration, one registration twice) fetched while a
  spreadsheet's lock file holds the table: nothing stored, every mail still on the server,
  the non-registration kept aside; fetched again once the table is free: each registration
  one row; again: nothing new; a mail that arrives between runs: its row; read marks as they
  were;
- a wrong password, a server that is down, a certificate for another host, one of an
  authority that is not trusted: refused, nothing changed, the reason in the protocol;
- after = move: the mails taken move to another mailbox folder, one left for later stays;
- settings: each missing or wrong line named; a password file that others may read refused;
- (Windows) formrow-fetch.exe killed while its formrow.exe runs, the next run at once: one row;
- the corpus of delivered mails, and mails that carry registrations otherwise (three as
  attachments, a reply, an inline forward, a notification threaded on the first, a resend, an
  auto-reply, a digest, a correction), through formrow-fetch and through the Linux
  formrow-deliver (--deliver): the same table, the same last mail.txt, the same mails kept
  aside; the resend taken by the office (the guide's --take, and formrow-fetch's): one row
  more, once;
- (Linux) the guide's crontab line, run as the delivering account: nothing for cron to mail,
  the reason of a run that a held table defers in the log file, a run with nothing new silent;
- (Linux) the guide's OAuth2 lines: getmail6's token helper renews an expired token at a token
  address on the loopback that stands in for the provider's, and Dovecot, checking tokens at
  that address, lets formrow-fetch in with it (XOAUTH2 or OAUTHBEARER); a token the provider
  no longer knows is refused.

    fetch_mailbox.py --program PATH_OF_FORMROW_FETCH
                     [--deliver FORMROW_DELIVER]
                     [--runner WINE_RUN PREFIX --store-credential PATH --slow-formrow PATH]

Runs as root (the servers are started as root); skipped (77) for anyone else.
"""
import json
import os
import re
import shutil
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
sys.path.insert(0, str(Path(__file__).resolve().parent))
import fetching  # noqa: E402
from fetching import SPAM, read_marks  # noqa: E402
from guide_recipes import recipe  # noqa: E402
from mail_servers import (PASSWORD, Dovecot, JsonHandler, Scenario, check, form_mail, free_port,  # noqa: E402
                          hold_table, main, native, rows, serve, token_checking_dovecot)

CORPUS = Path(__file__).resolve().parents[1] / "data" / "delivered"


def mailbox_run(make_fetch, office, authority, certificate, failures):
    print("five mails, a held table, a free one, again, a new mail:")
    dovecot = Dovecot(office, "fetch", certificate)
    try:
        fetch = make_fetch("fetch-table")
        fetch.settings(dovecot.port)
        registration = [form_mail("fetch", n) for n in range(1, 4)]
        dovecot.put([registration[0], registration[1], SPAM, registration[1]])
        dovecot.put([registration[2]], read=True)
        marks = read_marks(dovecot)
        lock = fetch.folder / ".~lock.tabelle.csv#"
        lock.write_text(",Erika Muster,erika,pc-buero,15.12.2026 09:12,file:///x;")
        status, protocol = fetch.run()
        check("held table: exit 75", status, 75, failures)
        check("held table: no row", len(rows(fetch.folder)), 0, failures)
        check("held table: every mail on the server", dovecot.count(), 5, failures)
        check("held table: the non-registration kept aside", len(fetch.kept()), 1, failures)
        check("held table: the protocol says why", "the table is held" in protocol, True,
              failures)
        held_protocol = protocol
        lock.unlink()
        status, protocol = fetch.run()
        check("free table: exit 0", status, 0, failures)
        if status != 0:
            print("    " + "\n    ".join(protocol.splitlines()))
        # Each line of the guide's protocol is what formrow-fetch writes: its longest words
        # between what changes from run to run (the server, UIDs, names, counts, the holder).
        for line in recipe("fetch-protocol").splitlines()[1:]:
            words = re.split(r"^mail \d+ \([^)]*\): |^mailbox [^:]*:\d+, [^,]*, [^:]*: |"
                             r"\d{4}-\d\d-\d\d_|…|\d+ ", line)
            fragment = max(words, key=len)
            check(f"the guide's protocol line is written: {fragment}",
                  fragment in held_protocol + protocol, True, failures)
        stored = rows(fetch.folder)
        check("free table: each registration one row", (len(stored), len(set(stored))), (3, 3),
              failures)
        check("free table: kept aside once", len(fetch.kept()), 1, failures)
        check("read marks as they were", read_marks(dovecot), marks, failures)
        status, protocol = fetch.run()
        check("again: exit 0", status, 0, failures)
        check("again: nothing new", "5 mails, 0 not handed over yet" in protocol, True, failures)
        check("again: no mail handed over", [line for line in protocol.splitlines()
                                             if line.startswith("mail ")], [], failures)
        check("again: the rows", len(rows(fetch.folder)), 3, failures)
        dovecot.put([form_mail("fetch", 4)])
        status, protocol = fetch.run()
        check("a new mail: exit 0", status, 0, failures)
        check("a new mail: its row", len(rows(fetch.folder)), 4, failures)
        print("    " + "\n    ".join(protocol.splitlines()))
    finally:
        dovecot.stop()


def refusals(make_fetch, office, authority, certificate, failures):
    print("refused: a wrong password, a server that is down, certificates that do not check:")
    cases = [
        ("a wrong password", certificate, True, 77, "the login was refused"),
        ("a certificate for another host", authority.certificate("fetch-other", "mail.example.net"),
         False, 77, "certificate"),
        ("a certificate of an authority not trusted",
         authority.certificate("fetch-unknown", "localhost", signed=False), False, 77,
         "certificate"),
    ]
    for what, cert, wrong_password, expected, says in cases:
        dovecot = Dovecot(office, f"refused-{len(failures)}-{what.split()[-1]}", cert)
        try:
            fetch = make_fetch(f"refused-{what.replace(' ', '-')}")
            fetch.settings(dovecot.port)
            if wrong_password:
                fetch.password_file.write_text("wrong-password\n")
                fetch.credential("wrong-password")
            dovecot.put([form_mail("refused", 1)])
            status, protocol = fetch.run()
            check(f"{what}: exit {expected}", status, expected, failures)
            check(f"{what}: no row, nothing kept", (len(rows(fetch.folder)), fetch.kept()), (0, []),
                  failures)
            check(f"{what}: the mail on the server", dovecot.count(), 1, failures)
            check(f"{what}: no login", dovecot.logins(), 0, failures)
            check(f"{what}: the protocol says why", says.lower() in protocol.lower(), True,
                  failures)
            print("    " + protocol.splitlines()[-1] if protocol else "    (no protocol)")
            fetch.credential(PASSWORD)
        finally:
            dovecot.stop()
    fetch = make_fetch("refused-down")
    fetch.settings(free_port())
    status, protocol = fetch.run()
    check("a server that is down: exit 75", status, 75, failures)
    check("a server that is down: the protocol says so", "cannot be reached" in protocol, True,
          failures)


def moved(make_fetch, office, certificate, failures):
    print("after = move:")
    dovecot = Dovecot(office, "moved", certificate)
    try:
        target = dovecot.maildir / ".Eingetragen"
        for part in ("new", "cur", "tmp"):
            (target / part).mkdir(parents=True)
        office.chown(target)
        fetch = make_fetch("moved-table")
        fetch.settings(dovecot.port, "after = move\nmove_to = Eingetragen\n")
        dovecot.put([form_mail("moved", 1), form_mail("moved", 2), SPAM])

        def counted():
            left = sum(len(os.listdir(dovecot.maildir / part)) for part in ("new", "cur"))
            there = sum(len(os.listdir(target / part)) for part in ("new", "cur"))
            return left, there

        lock = fetch.folder / ".~lock.tabelle.csv#"
        lock.write_text(",Erika Muster,erika,pc-buero,15.12.2026 09:12,file:///x;")
        status, protocol = fetch.run()
        check("held table: exit 75", status, 75, failures)
        check("held table: every mail stays in INBOX (the spam kept aside too)", counted(),
              (3, 0), failures)
        lock.unlink()
        status, protocol = fetch.run()
        check("moved: exit 0", status, 0, failures)
        check("moved: rows", len(rows(fetch.folder)), 2, failures)
        check("moved: the rows' mails in Eingetragen, the spam kept aside in INBOX", counted(),
              (1, 2), failures)
    finally:
        dovecot.stop()


def settings_faults(make_fetch, failures):
    print("settings:")
    fetch = make_fetch("settings-table")
    cases = [
        ("no server", "account = a\npassword_command = echo x\n", "a server line is missing"),
        ("a port that is no number", "server = s\nport = 99x\naccount = a\npassword_command = "
         "echo x\n", "line 2: port is a port number"),
        ("a name that is no setting", "server = s\naccount = a\npasword = x\n",
         "line 3: names no setting: pasword"),
        ("move without move_to", "server = s\naccount = a\npassword_command = echo x\n"
         "after = move\n", "after = move needs a move_to line"),
    ]
    if not fetch.runner:
        open_file = fetch.folder.parent / "open.password"
        open_file.write_text("x\n")
        os.chmod(open_file, 0o644)
        cases.append(("a password file that others may read",
                      f"server = s\naccount = a\npassword_file = {open_file}\n",
                      "may be read by others"))
    for what, text, says in cases:
        (fetch.folder / "formrow-fetch.conf").write_text(text)
        status, protocol = fetch.run()
        check(f"{what}: exit 78", status, 78, failures)
        check(f"{what}: named", says in protocol, True, failures)
        if says not in protocol:
            print(protocol)


def cron_line(office, certificate, failures):
    """The guide's crontab line as cron runs it: as the delivering account, with its home, the
    programs where the tarball puts them (side by side)."""
    print("the crontab line:")
    program = Path(office.bin) / "formrow-fetch"
    dovecot = Dovecot(office, "fetch-cron", certificate)
    try:
        folder = office.folder("fetch-cron-table")
        password = office.home / ".formrow-fetch-password"
        office.write(password, PASSWORD + "\n")
        settings = recipe("fetch-settings", [
            ("server = imap.example.org", f"server = localhost\nport = {dovecot.port}"),
            ("account = anmeldung@example.org", "account = office"),
            ("/home/anmeldung", str(office.home))]) + f"ca_file = {office.ca}\n"
        office.write(folder / "formrow-fetch.conf", settings, mode=0o640)
        line = recipe("fetch-cron", [("/usr/bin/formrow-fetch", str(program)),
                                     ("/srv/formulare", str(folder))])
        fields = line.split(None, 5)
        check("five time fields and a command", len(fields), 6, failures)
        log = office.home / "formrow-fetch.log"
        dovecot.put([form_mail("fetch-cron", 1)])
        lock = hold_table(folder, office)
        for what, expected, logged in (("a held table", 75, "the table is held"),
                                        ("the table free", 0, "1 rows stored"),
                                        ("nothing new", 0, None)):
            before = log.read_text(errors="replace") if log.exists() else ""
            done = office.run(["sh", "-c", fields[5].strip() + "; echo status $?"])
            said = (done.stdout + done.stderr).decode(errors="replace")
            check(f"{what}: nothing for cron to mail but the status", said,
                  f"status {expected}\n", failures)
            added = (log.read_text(errors="replace") if log.exists() else "")[len(before):]
            check(f"{what}: the log file", logged in added if logged else added, True
                  if logged else "", failures)
            lock.unlink(missing_ok=True)
        check("the row", len(rows(folder)), 1, failures)
    finally:
        dovecot.stop()


class Provider(JsonHandler):
    """The provider's token address (renews a refresh token) and the address where the mail
    server checks a token (RFC 7662 introspection), standing in on the loopback."""
    valid = {"renewed-access-token"}
    renewals, checked = [], []

    def do_POST(self):
        body = self.rfile.read(int(self.headers["Content-Length"] or 0)).decode()
        if self.path == "/token":
            Provider.renewals.append(body)
            answer = {"access_token": "renewed-access-token", "expires_in": 3600}
        else:
            token = dict(part.partition("=")[::2] for part in body.split("&")).get("token", "")
            Provider.checked.append(token)
            answer = {"active": token in Provider.valid, "username": "office"}
        self.answer(200, answer)



def oauth2_login(make_fetch, office, certificate, failures):
    print("OAuth2 with getmail6's token helper:")
    server = serve(Provider)
    address = f"http://127.0.0.1:{server.server_port}"
    dovecot = token_checking_dovecot(office, "fetch-oauth2", certificate, f"{address}/check")
    try:
        fetch = make_fetch("oauth2-table")
        tokens = office.home / ".getmail" / "oauth2.json"
        for what, refresh, expected in (("an expired token renewed", "a-refresh-token", 0),
                                        ("a token the provider no longer knows", "", 77)):
            data = json.loads(recipe("oauth2-microsoft-json"))
            data.update(token_uri=f"{address}/token", refresh_token=refresh, expires_at=0,
                        access_token="revoked-access-token")
            if not refresh:  # the helper hands over the token it has, which the server refuses
                data.update(expires_at=time.time() + 3600)
            office.write(tokens, json.dumps(data))
            fetch.settings(dovecot.port, oauth2=recipe(
                "fetch-oauth2", [("/home/anmeldung", str(office.home))]))
            dovecot.put([form_mail("oauth2", expected + 1)])
            status, protocol = fetch.run()
            check(f"{what}: exit {expected}", status, expected, failures)
            check(f"{what}: the token the server checked", Provider.checked[-1:],
                  ["renewed-access-token" if refresh else "revoked-access-token"], failures)
            print("    " + "\n    ".join(protocol.splitlines()[1:]))
        check("one row", len(rows(fetch.folder)), 1, failures)
        check("the renewal sent the refresh token", Provider.renewals[-1:] != [] and
              "refresh_token=a-refresh-token" in Provider.renewals[-1], True, failures)
    finally:
        dovecot.stop()
        server.stop()


def ended_while_formrow_runs(make_fetch, office, certificate, slow_formrow, failures):
    """formrow-fetch.exe killed while its formrow.exe runs, and the next run started at once: the
    killed run's formrow.exe ends with it (else it would store its row after the next run had
    found it missing and stored it again). The formrow.exe beside formrow-fetch.exe here waits
    on its first start before it runs the real one."""
    print("ended while its formrow runs:")
    dovecot = Dovecot(office, "ended", certificate)
    try:
        fetch = make_fetch("ended-table")
        programs = fetch.folder.parent / "ended-programs"
        programs.mkdir()
        shutil.copy2(fetch.program, programs / fetch.program.name)
        shutil.copy2(fetch.program.parent / "formrow.exe", programs / "formrow-real.exe")
        shutil.copy2(slow_formrow, programs / "formrow.exe")
        fetch.program = programs / fetch.program.name
        fetch.settings(dovecot.port)
        dovecot.put([form_mail("ended", 1)])
        first = subprocess.Popen(fetch.runner + [str(fetch.program), fetch.path(fetch.folder)])
        deadline = time.monotonic() + 120
        while not (programs / "first-start").exists() and time.monotonic() < deadline:
            time.sleep(0.05)
        first.kill()
        first.wait()
        status, protocol = fetch.run()
        check("the next run: exit 0", status, 0, failures)
        check("the next run: the row stored", "1 rows stored" in protocol, True, failures)
        time.sleep(12)  # the first formrow.exe, had it lived on, has woken by now
        check("the killed run's formrow.exe ended with it", (programs / "woke").exists(), False,
              failures)
        check("one row", len(rows(fetch.folder)), 1, failures)
        status, protocol = fetch.run()
        check("again: nothing new, one row", (status, len(rows(fetch.folder))), (0, 1), failures)
    finally:
        dovecot.stop()


def second_round_mails():
    """Mails that carry registrations otherwise: three forwarded as attachments in one mail,
    an Outlook reply quoting one without marks, an inline forward of one taken before."""
    forms = [form_mail("second", n) for n in (1, 2, 3)]
    attached = (b"From: Erika Muster <erika@example.org>\nSubject: Fwd: Anmeldungen\n"
                b"Message-ID: <second-fwd@example.org>\nMIME-Version: 1.0\n"
                b"Content-Type: multipart/mixed; boundary=\"f\"\n\n--f\n"
                b"Content-Type: text/plain\n\nbitte eintragen\n" +
                b"".join(b"--f\nContent-Type: message/rfc822\n\n" + form for form in forms) +
                b"--f--\n")
    body = forms[0].split(b"\n\n", 1)[1]
    reply = (b"From: anmeldung@example.org\nSubject: AW: Anmeldung\n"
             b"In-Reply-To: <second-1@forms.example.org>\n\nDanke!\n\n"
             b"-----Original Message-----\nFrom: formular@example.org\nSent: Tuesday\n\n" + body)
    forward = (b"From: Erika Muster <erika@example.org>\nSubject: WG: Anmeldung\n\n"
               b"Bitte auf die Warteliste.\n\n-------- Weitergeleitete Nachricht --------\n\n" +
               body)
    return [attached, reply, forward]


def third_round_mails():
    """Mails known by their answers and their text: a form mailer's notification threaded on
    the first, the form's resend of a registration taken (a repeat), an auto-reply quoting
    the form, a digest of two registrations, a registrant's correction with words of her own."""
    first, second = form_mail("third", 1), form_mail("third", 2)
    threaded = second.replace(b"MIME-Version", b"In-Reply-To: <third-1@forms.example.org>\n"
                                               b"References: <third-1@forms.example.org>\n"
                                               b"MIME-Version")
    resend = first.replace(b"<third-1@", b"<third-1-resent@")
    body = first.split(b"\n\n", 1)[1]
    auto_reply = (b"From: third1@example.org\nAuto-Submitted: auto-replied\n"
                  b"Subject: Abwesend\n\nIch bin nicht im Buero.\n\n" + body)
    digest = (b"From: team-request@lists.example.org\nSubject: team Digest\n"
              b"Message-ID: <third-digest@lists.example.org>\nMIME-Version: 1.0\n"
              b"Content-Type: multipart/digest; boundary=\"d\"\n\n" +
              b"".join(b"--d\n\n" + form_mail("digest", n) for n in (1, 2)) + b"--d--\n")
    correction = form_mail("third", 3).replace(
        b"\n\nE-Mail", b"\n\nbitte meine Postleitzahl \xc3\xa4ndern, hier nochmal alles:\n\nE-Mail")
    return [first, threaded, resend, auto_reply, digest, correction]


def fourth_round_mails():
    """Mails known by the row they give: the same booking with another free text (kept,
    quoted), a form mailer whose lead line greets the team (its first mail kept for its words,
    its second not), a registrant's P.S. below the form, and the form with two labels edited
    (its row, and the office told that the form changed)."""
    def form(number):  # all seven labels, as the form sends them
        return form_mail("fourth", number).replace(
            b"Postcode : ", b"Leeftijd | Alter (Jahre)    : 30\nPlace | Plaats : Koeln\n"
                            b"Phone | Telefoon : 0221 1\nPostcode : ")
    first = form(1)
    addendum = first.replace(b"<fourth-1@", b"<fourth-1-more@").replace(
        b"Text : angemeldet", b"Text : Nachtrag: wir bringen einen Hund mit")
    greeted = [form(n).replace(b"\n\nE-Mail", b"\n\nDear team, a new registration:"
                                                              b"\n\nE-Mail") for n in (2, 3)]
    postscript = form(4) + b"\nP.S. Wir kommen etwas spaeter.\n"
    edited = form(5).replace(b"E-Mail : ", b"E-Mail-Adresse : ").replace(
        b"Postcode : ", b"PLZ : ")
    return [first, addendum] + greeted + [postscript, edited]


def corpus_through_fetch(make_fetch, office, certificate, deliver, failures):
    """The corpus of delivered mails (tests/data/delivered) and a spam, fetched from the
    mailbox by this formrow-fetch and handed to the Linux formrow-deliver one by one, each into
    a folder of its own: the same table, the same last mail.txt, the same mails kept aside (as
    they came: from the IMAP server with CR LF, from the mail system with LF)."""
    print("the corpus of delivered mails, fetched and delivered:")
    mails = [path.read_bytes() for path in sorted(CORPUS.glob("*.eml"))] + [SPAM] + \
        second_round_mails() + third_round_mails() + fourth_round_mails()
    by_deliver = office.scratch / "corpus-delivered"
    by_deliver.mkdir()
    for number, mail in enumerate(mails):
        done = subprocess.run([str(deliver), str(by_deliver)], input=mail, capture_output=True)
        check(f"formrow-deliver takes mail {number}", done.returncode, 0, failures)
    dovecot = Dovecot(office, "corpus", certificate)
    try:
        fetch = make_fetch("corpus-table")
        fetch.settings(dovecot.port)
        for mail in mails:  # one by one, so that the order of arrival is the corpus's
            dovecot.put([mail])
            time.sleep(0.001)
        status, protocol = fetch.run()
        check("formrow-fetch takes them all: exit 0", status, 0, failures)
        if status != 0:
            print(protocol)
        # The changed form: said in the protocol, written beside the table, and put into the
        # mailbox as one mail, which the next run does not take.
        check("the protocol tells that the form changed",
              protocol.count("the form changed: the registrations from formular@example.org "
                             "come without the form's \"E-Mail : \", \"Postcode : \""), 1,
              failures)
        notices = [p for part in ("new", "cur") for p in (dovecot.maildir / part).iterdir()
                   if b"Subject: formrow: the form changed" in p.read_bytes() and
                   b"\"E-Mail : \", \"Postcode : \"" in p.read_bytes()]
        check("one notice of it in the mailbox", len(notices), 1, failures)
        check("the notice beside the table", (fetch.folder / "formular-geaendert.txt").exists(),
              True, failures)
        status, protocol = fetch.run()
        check("the next run: nothing new, the notice not taken",
              (status, "0 not handed over yet" in protocol), (0, True), failures)
    finally:
        dovecot.stop()

    def kept(folder):
        kept_folder = folder / "nicht-eingetragen"
        return sorted(p.read_bytes().replace(b"\r\n", b"\n") for p in kept_folder.iterdir()) \
            if kept_folder.exists() else []

    for name in ("tabelle.csv", "mail.txt"):
        fetched, delivered = (folder / name for folder in (fetch.folder, by_deliver))
        check(f"the same {name}", fetched.exists() and fetched.read_bytes() == delivered.read_bytes(),
              True, failures)
    check("the same rows", (len(rows(fetch.folder)), rows(fetch.folder) == rows(by_deliver)),
          (len(rows(by_deliver)), True), failures)
    check("the same mails kept aside", (len(kept(fetch.folder)), kept(fetch.folder) ==
                                       kept(by_deliver)), (len(kept(by_deliver)), True), failures)
    # The office's last word: the repeat was a second booking. formrow-deliver by the guide's
    # recipe, formrow-fetch by its own --take, each in its folder: one row more, once.
    for folder, command in ((by_deliver, "deliver"), (fetch.folder, "fetch")):
        repeats = [p.name for p in (folder / "nicht-eingetragen").iterdir()
                   if b"<third-1-resent@" in p.read_bytes()]
        check(f"{command}: the resend kept as a repeat", len(repeats), 1, failures)
        if len(repeats) != 1:
            continue
        before = len(rows(folder))
        for attempt in (1, 2):
            if command == "deliver":
                # The guide's line as it stands; the tests run as root, who is the account here.
                line = recipe("take-kept-mail", [
                    ("sudo -u anmeldung ", ""), ("formrow-deliver", str(deliver)),
                    ("/srv/formulare", str(folder)),
                    ("2026-12-15_101233_9f2c7a41b3e0.eml", repeats[0])])
                done = subprocess.run(line, shell=True, capture_output=True)
            else:
                done = subprocess.run(fetch.runner + [str(fetch.program), "--take",
                                                      fetch.path(folder),
                                                      "nicht-eingetragen/" + repeats[0]],
                                      capture_output=True)
            expected = (0, before + 1) if attempt == 1 else (66, before + 1)
            check(f"{command} --take, time {attempt}: its row, once",
                  (done.returncode, len(rows(folder))), expected, failures)


def task_for_this_installation(make_fetch, failures):
    """(Windows) formrow-fetch.exe --task FOLDER writes the Task Scheduler's task for this
    installation: read back by what it holds (Wine's schtasks stores no trigger, so an import
    there proves nothing), and the one schtasks line to run said."""
    print("the Task Scheduler's task, written by formrow-fetch.exe --task:")
    import xml.etree.ElementTree as tree
    fetch = make_fetch("task-table")
    line = recipe("fetch-task", [("formrow-fetch.exe", str(fetch.program)),
                                 ("\\\\server\\share\\Anmeldungen", fetch.path(fetch.folder))])
    words = line.strip().split(" ", 2)
    done = subprocess.run(fetch.runner + [words[0], words[1], words[2].strip('"')],
                          capture_output=True, timeout=120)
    said = (done.stdout + done.stderr).decode(errors="replace")
    check("exit 0", done.returncode, 0, failures)
    if done.returncode != 0:
        print(f"    {words}: {said}")
    task_file = fetch.folder / "formrow-fetch-task.xml"
    ns = {"t": "http://schemas.microsoft.com/windows/2004/02/mit/task"}
    task = tree.fromstring(task_file.read_bytes().decode("utf-16")) if task_file.exists() else None

    def text(path):
        found = None if task is None else task.find(path, ns)
        return None if found is None else (found.text or "").strip()
    folder = fetch.path(fetch.folder).replace("/", "\\")
    wanted = {
        "t:Triggers/t:TimeTrigger/t:Repetition/t:Interval": "PT5M",
        "t:Principals/t:Principal/t:LogonType": "Password",
        "t:Settings/t:MultipleInstancesPolicy": "IgnoreNew",
        "t:Settings/t:ExecutionTimeLimit": "PT1H",
        "t:Actions/t:Exec/t:Arguments": f'"{folder}"',
    }
    check("the trigger, logon, instances, time limit and folder",
          {path: text(path) for path in wanted}, wanted, failures)
    command = text("t:Actions/t:Exec/t:Command") or ""
    check("the command: this formrow-fetch.exe", command.lower().endswith(
        "\\" + fetch.program.name.lower()) and command[1:2] == ":", True, failures)
    check("the account that runs it", bool(text("t:Principals/t:Principal/t:UserId")), True,
          failures)
    account = text("t:Principals/t:Principal/t:UserId") or ""
    guide_line = recipe("fetch-schtasks", [("\\\\server\\share\\Anmeldungen", folder),
                                           ("OFFICE\\anmeldung", account)])
    check("the one schtasks line to run said, as the guide shows it", guide_line.strip() in said,
          True, failures)


def scenarios_of(servers):
    """What each scenario takes of the run."""
    return servers.make_fetch, servers.office, servers.certificate, servers.failures


SCENARIOS = [
    Scenario("mailbox", lambda s: mailbox_run(s.make_fetch, s.office, s.authority, s.certificate,
                                              s.failures), needs=("dovecot",)),
    Scenario("refusals", lambda s: refusals(s.make_fetch, s.office, s.authority, s.certificate,
                                            s.failures), needs=("dovecot",)),
    Scenario("moved", lambda s: moved(*scenarios_of(s)), needs=("dovecot",)),
    Scenario("settings", lambda s: settings_faults(s.make_fetch, s.failures)),
    Scenario("corpus", lambda s: corpus_through_fetch(s.make_fetch, s.office, s.certificate,
                                                      s.args.deliver.resolve(), s.failures),
             needs=("dovecot",), when=lambda args: args.deliver is not None),
    Scenario("ended", lambda s: ended_while_formrow_runs(s.make_fetch, s.office, s.certificate,
                                                         s.args.slow_formrow.resolve(),
                                                         s.failures),
             needs=("dovecot",), when=lambda args: args.slow_formrow is not None),
    Scenario("task", lambda s: task_for_this_installation(s.make_fetch, s.failures),
             when=lambda args: not native(args)),
    Scenario("cron", lambda s: cron_line(s.office, s.certificate, s.failures),
             needs=("dovecot",), when=native),
    Scenario("oauth2", lambda s: oauth2_login(*scenarios_of(s)), needs=("dovecot", "getmail"),
             when=native),
]


if __name__ == "__main__":
    sys.exit(main(SCENARIOS, fetching.parser(
        ("--slow-formrow", "a formrow.exe whose first start is slow"),
        ("--deliver", "the Linux formrow-deliver that the corpus is compared with")),
        fetching.programs, fetching.setup))
