#!/usr/bin/env python3
"""The mail routes of the office's guide, each run with its recipe taken from docs/guide.md
(guide_recipes.py), against real servers from Debian's packages started here by the harness
(mail_servers.py: as root, without systemd, on free ports of the loopback):

- the delivering account made and its folder set up by the guide's commands, and the check
  that a delivery can write there, as the mail system runs it;
- an IMAP mailbox over TLS (Dovecot, with a certificate that a test authority signed for
  localhost) fetched by getmail6 and by fetchmail: a mail someone has read already, a table
  held (a spreadsheet's lock file) through one poll and freed for the next, the mails fetched
  once more; a server whose certificate names another host, and one of an unknown authority,
  refused before the login; the crontab lines quiet;
- getmail6's OAuth2 configuration accepted, and its token helper renewing an expired token at
  a token address on the loopback;
- Postfix delivering mails sent by SMTP through a .forward and through a pipe transport, one
  deferred while the lock file is there and delivered once after "postqueue -f";
- a backlog in an IMAP mailbox fetched twice with getmail6 (read_all = true), and one in an mbox
  file imported twice with formail.

Each mail must end as exactly one row: none lost while the table was held, none doubled by a
refetch. The programs run as accounts made for the test (removed at its end).

    mail_routes.py --bin FOLDER_WITH_FORMROW_AND_FORMROW_DELIVER
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "support"))
from guide_recipes import commands, recipe  # noqa: E402
from mail_servers import (ACCOUNT, OFFICE_ACCOUNT, PASSWORD, Dovecot, JsonHandler, Postfix,  # noqa: E402
                          Scenario, check, form_mail, hold_table, main, rows, serve, shell)


def group_check(office, failures):
    """The guide's check says "can write" for its folder, and "Permission denied" for a folder
    set up the way of version 1.3.0 (the office's group, which the delivering account has only
    as a further group, where the mail system does not set it)."""
    print("the delivering account and its folder:")
    folder = office.folder("check-table")
    said = shell(commands("group-check", [("anmeldung", ACCOUNT),
                                          ("/srv/formulare", str(folder))]))
    check("the guide's check of the guide's folder", said.stdout.strip(), "can write", failures)
    old = office.scratch / "old-table"
    old.mkdir()
    shutil.chown(old, group=OFFICE_ACCOUNT)
    os.chmod(old, 0o2770)
    subprocess.run(["usermod", "-a", "-G", OFFICE_ACCOUNT, ACCOUNT], check=True)
    said = shell(commands("group-check", [("anmeldung", ACCOUNT), ("/srv/formulare", str(old))]))
    check("the guide's check of a folder of a further group",
          "Permission denied" in said.stderr, True, failures)
    subprocess.run(["gpasswd", "-d", ACCOUNT, OFFICE_ACCOUNT], capture_output=True)
    # A folder whose default ACL gives no x (1.4.0's guide): its folders cannot be entered.
    no_x = office.folder("no-x-table")
    subprocess.run(["setfacl", "-d", "-m", "u::rw,g::rw,o::-", str(no_x)], check=True)
    said = shell(commands("group-check", [("anmeldung", ACCOUNT), ("/srv/formulare", str(no_x))]))
    check("the guide's check of a folder whose default ACL gives folders no x",
          "Permission denied" in said.stderr, True, failures)


def getmailrc(office, dovecot, folder, authority, options=()):
    return recipe("getmailrc", [("server = imap.example.org", "server = localhost"),
                                ("port = 993", f"port = {dovecot.port}"),
                                ("anmeldung@example.org", "office"),
                                ("THE-MAILBOX-PASSWORD", PASSWORD),
                                ("/etc/ssl/certs/ca-certificates.crt", str(authority.ca))]
                  + office.replacements(folder) + list(options))


def getmail_poll(office, authority, options=()):
    def poll(dovecot, folder):
        office.write(office.home / ".getmail" / "getmailrc",
                     getmailrc(office, dovecot, folder, authority, options))
        done = office.run(["sh", "-c", 'umask 077; exec "$@"', "getmail", "getmail", "--rcfile",
                           "getmailrc"])
        said = done.stderr.decode(errors="replace").strip().splitlines()
        print(f"    getmail: exit {done.returncode}" + (f": {said[-1]}" if said else ""))
        return done
    return poll


def fetchmail_poll(office, authority):
    def poll(dovecot, folder):
        office.write(office.home / ".fetchmailrc", recipe(
            "fetchmailrc", [("poll imap.example.org protocol IMAP port 993",
                             f"poll localhost protocol IMAP port {dovecot.port}"),
                            ('user "anmeldung@example.org"', 'user "office"'),
                            ("THE-MAILBOX-PASSWORD", PASSWORD),
                            ("ssl sslcertck", f"ssl sslcertck sslcertfile {authority.ca}")]
            + office.replacements(folder)))
        done = office.run(["sh", "-c", 'umask 077; exec "$@"', "fetchmail", "fetchmail",
                           "--nosyslog"])
        said = done.stderr.decode(errors="replace").strip().splitlines()
        print(f"    fetchmail: exit {done.returncode}" + (f": {said[-1]}" if said else ""))
        return done
    return poll


def imap_route(name, office, poll, certificate, failures):
    """Three mails, one read already, and a spam; a poll while the table is held; one after it
    is freed; one more after the same mails came again. The spam is kept aside in the guide's
    folder under the mail system's umask, where a colleague opens it; the fetcher sees each
    delivery succeed."""
    print(f"{name}:")
    dovecot = Dovecot(office, name, certificate)
    try:
        folder = office.folder(f"{name}-table")
        mails = [form_mail(name, n) for n in range(1, 4)]
        spam = (f"From: deals@spam.example\nSubject: Angebot\nMessage-ID: <{name}-spam@x>\n\n"
                "Jetzt kaufen!\n").encode()
        dovecot.put(mails[:2] + [spam])
        dovecot.put(mails[2:], read=True)
        lock = hold_table(folder, office)
        poll(dovecot, folder)
        check("rows while the table is held", len(rows(folder)), 0, failures)
        registrations = sum(b"Anmeldeformular" in path.read_bytes() for part in ("new", "cur")
                            for path in (dovecot.maildir / part).iterdir())
        check("registrations kept on the server while the table is held", registrations, 3,
              failures)
        kept = folder / "nicht-eingetragen"
        names = sorted(os.listdir(kept)) if kept.exists() else []
        check("the spam kept aside", len(names), 1, failures)
        if names:
            opened = subprocess.run(["setpriv", f"--reuid={OFFICE_ACCOUNT}",
                                     f"--regid={OFFICE_ACCOUNT}", "--init-groups", "cat",
                                     str(kept / names[0])], capture_output=True)
            check("a colleague opens the kept mail (as the fetcher handed it over)",
                  (opened.returncode, f"<{name}-spam@x>".encode() in opened.stdout,
                   opened.stdout.endswith(b"\n\nJetzt kaufen!\n")), (0, True, True), failures)
        lock.unlink()
        done = poll(dovecot, folder)
        check("the fetcher sees success", done.returncode, 0, failures)
        check("rows once the table is free", len(rows(folder)), 3, failures)
        if dovecot.count() == 0:
            dovecot.put(mails)  # the mails once more, as a second copy on the server would be
        poll(dovecot, folder)
        stored = rows(folder)
        check("rows after the mails were fetched again", len(stored), 3, failures)
        check("different rows", len(set(stored)), 3, failures)
        check("the table's mode for the office's group", oct((folder / "tabelle.csv").stat().st_mode
                                                              & 0o060), oct(0o060), failures)
        # A spam alone in a poll while the table is free: the fetcher sees the delivery succeed
        # (formrow-deliver says the kept mail on standard output, never on standard error,
        # which getmail6 takes for a failed delivery) and does not fetch it again.
        dovecot.put([spam.replace(b"-spam@x", b"-spam-2@x")])
        done = poll(dovecot, folder)
        said = (done.stderr or b"").decode(errors="replace").lower()
        check("a spam in a poll of a free table: the fetcher sees success, no error said",
              (done.returncode, "error" in said, len(os.listdir(kept))), (0, False, 2), failures)
        done = poll(dovecot, folder)
        check("... and it is not fetched again", len(os.listdir(kept)), 2, failures)
    finally:
        dovecot.stop()


def refused_certificates(name, office, poll, authority, says, failures):
    """A server whose certificate names another host, and one of an unknown authority: the
    run ends before the login, and nothing changes."""
    print(f"{name}, certificates that must be refused:")
    cases = [("another host", authority.certificate(f"{name}-other", "mail.example.net")),
             ("an unknown authority", authority.certificate(f"{name}-unknown", "localhost",
                                                            signed=False))]
    for what, certificate in cases:
        dovecot = Dovecot(office, f"{name}-{what.split()[-1]}", certificate)
        try:
            folder = office.folder(f"{name}-{what.split()[-1]}-table")
            dovecot.put([form_mail(f"{name}-refused", 1)])
            done = poll(dovecot, folder)
            said = (done.stdout + done.stderr).decode(errors="replace")
            check(f"{what}: no login", dovecot.logins(), 0, failures)
            check(f"{what}: no row", len(rows(folder)), 0, failures)
            check(f"{what}: the mail stays on the server", dovecot.count(), 1, failures)
            check(f"{what}: says so", any(s in said for s in says[what]), True, failures)
            print("    " + "\n    ".join(said.strip().splitlines()[:3]))
        finally:
            dovecot.stop()


def quiet_cron_lines(office, authority, certificate, failures):
    """The crontab lines of the guide say nothing on a run that a held table defers: what
    cron would mail is empty, and the log file has the reason."""
    print("the crontab lines:")
    dovecot = Dovecot(office, "cron", certificate)
    try:
        folder = office.folder("cron-table")
        dovecot.put([form_mail("cron", 1)])
        hold_table(folder, office)
        office.write(office.home / ".getmail" / "getmailrc",
                     getmailrc(office, dovecot, folder, authority))
        for name, log in (("getmail-cron", office.home / ".getmail" / "formrow.log"),
                          ("fetchmail-cron", office.home / "fetchmail.log")):
            if name == "fetchmail-cron":
                fetchmail_poll(office, authority)(dovecot, folder)  # writes ~/.fetchmailrc
                log.unlink(missing_ok=True)
            line = recipe(name)
            fields = line.split(None, 5)
            check(f"{name}: five time fields and a command", len(fields), 6, failures)
            done = office.run(["sh", "-c", fields[5]])
            check(f"{name}: nothing for cron to mail", (done.stdout + done.stderr).decode(), "",
                  failures)
            held = log.exists() and "the table is held" in log.read_text(errors="replace")
            check(f"{name}: the reason in the log file", held, True, failures)
    finally:
        dovecot.stop()
    if shutil.which("systemd-analyze"):
        units = office.scratch / "units"
        units.mkdir()
        (units / "formrow-getmail.service").write_text(recipe("getmail-service"))
        (units / "formrow-getmail.timer").write_text(recipe("getmail-timer"))
        done = subprocess.run(["systemd-analyze", "verify", "--man=no",
                               str(units / "formrow-getmail.timer"),
                               str(units / "formrow-getmail.service")], capture_output=True,
                              text=True)
        check("the unit files verify", done.returncode, 0, failures)
        if done.returncode != 0:
            print(done.stderr)


class TokenAddress(JsonHandler):
    """The provider's token address, standing in: renews a refresh token."""
    renewals = []

    def do_POST(self):
        body = self.rfile.read(int(self.headers["Content-Length"])).decode()
        TokenAddress.renewals.append(body)
        self.answer(200, {"access_token": "renewed-access-token", "expires_in": 3600})



def oauth2(office, failures):
    """getmail6 accepts the guide's OAuth2 configuration; its token helper renews an expired
    token at the token address and hands it over."""
    print("OAuth2 with getmail6's token helper:")
    helper = "/usr/bin/getmail-gmail-xoauth-tokens"
    done = subprocess.run([helper, "--help"], capture_output=True, text=True)
    check("the helper's --help names --init", "--init" in done.stdout, True, failures)
    server = serve(TokenAddress)
    try:
        for name in ("oauth2-gmail-json", "oauth2-microsoft-json"):
            data = json.loads(recipe(name))
            data["token_uri"] = f"http://127.0.0.1:{server.server_port}/token"
            data.update(refresh_token="a-refresh-token", access_token="old", expires_at=0)
            office.write(office.home / ".getmail" / "oauth2.json", json.dumps(data))
            done = office.run([helper, str(office.home / ".getmail" / "oauth2.json")])
            check(f"{name}: the expired token renewed", done.stdout.decode().strip(),
                  "renewed-access-token", failures)
    finally:
        server.stop()
    check("the renewal sent the refresh token",
          all("refresh_token=a-refresh-token" in r for r in TokenAddress.renewals), True, failures)
    base = recipe("getmailrc", [("password = THE-MAILBOX-PASSWORD\n", "")]
                  + office.replacements(office.scratch))
    configuration = base.replace("server = imap.example.org\n", recipe(
        "getmailrc-oauth2", [("/home/anmeldung", str(office.home))]))
    office.write(office.home / ".getmail" / "getmailrc-oauth2", configuration)
    done = office.run(["getmail", "--rcfile", "getmailrc-oauth2", "--dump"])
    dumped = done.stdout.decode(errors="replace")
    check("getmail accepts the configuration", done.returncode, 0, failures)
    check("getmail reads use_xoauth2", "use_xoauth2" in dumped and "True" in dumped, True,
          failures)
    if done.returncode != 0:
        print(done.stderr.decode(errors="replace")[-2000:])


def imap_backlog(office, authority, certificate, failures):
    """A mailbox that holds registrations already, some of them stored before: getmail6 with
    read_all = true and delete = false, run twice, gives each mail one row."""
    print("IMAP backlog with getmail6:")
    dovecot = Dovecot(office, "backlog", certificate)
    try:
        folder = office.folder("imap-backlog-table")
        mails = [form_mail("imap-backlog", n) for n in range(1, 7)]
        dovecot.put(mails[:2])
        poll = getmail_poll(office, authority, [("read_all = false", "read_all = true"),
                                                ("delete = true", "delete = false")])
        poll(dovecot, folder)
        check("rows of the mails stored before", len(rows(folder)), 2, failures)
        dovecot.put(mails[2:4])
        dovecot.put(mails[4:], read=True)
        for attempt in (1, 2):
            poll(dovecot, folder)
            check(f"rows after backlog run {attempt}", len(rows(folder)), 6, failures)
        check("mails kept on the server", dovecot.count(), 6, failures)
    finally:
        dovecot.stop()


def mbox_backlog(office, failures):
    """Twenty mails in an mbox file, imported twice with the guide's command: twenty rows."""
    print("mbox backlog with formail:")
    folder = office.folder("backlog-table")
    mbox = office.home / "registrations.mbox"
    with open(mbox, "wb") as out:
        for number in range(1, 21):
            out.write(b"From formular@example.org Tue Dec 15 10:00:00 2026\n")
            out.write(form_mail("backlog", number) + b"\n")
    os.chown(mbox, office.uid, office.gid)
    command = recipe("formail-backlog", office.replacements(folder))
    for attempt in (1, 2):
        done = office.run(["sh", "-c", command])
        print(f"    formail, import {attempt}: exit {done.returncode}")
    check("rows after importing 20 mails twice", len(rows(folder)), 20, failures)


def record_rights(office, failures):
    """A record that the group may write (as 1.6.0 left it in the guide's shared folder): no
    delivery uses it (75, the remedy said with the account's name and the whole path) until the
    guide's recipe has made it the account's alone; then the mail is delivered."""
    print("a record the group may write, mended by the guide's recipe:")
    folder = office.folder("rights-table")
    deliver = [str(office.bin / "formrow-deliver"), str(folder)]
    first = office.run(deliver, input=form_mail("rights", 1))
    record = folder / ".formrow-deliver-ids"
    check("the first mail: its row, the record the account's alone",
          (first.returncode, len(rows(folder)), oct(record.stat().st_mode & 0o077)),
          (0, 1, oct(0o040)), failures)
    os.chmod(record, 0o660)
    refused = office.run(deliver, input=form_mail("rights", 2))
    said = refused.stderr.decode(errors="replace")
    check("a record the group may write: 75, the remedy with the whole path, no row",
          (refused.returncode, f"chmod 640 {record}" in said, len(rows(folder))), (75, True, 1),
          failures)
    mended = shell(commands("record-rights", [("anmeldung", ACCOUNT),
                                              ("/srv/formulare", str(folder))]))
    check("the guide's recipe", mended.returncode, 0, failures)
    again = office.run(deliver, input=form_mail("rights", 2))
    check("then the mail delivered again: its row", (again.returncode, len(rows(folder))), (0, 2),
          failures)


def postfix_route(office, postfix, route, failures):
    """Mails sent by SMTP; one comes while the table is held and waits in the queue."""
    folder = office.folder(f"postfix-{route}-table")
    if route == "forward":
        office.write(office.home / ".forward",
                     recipe("postfix-forward", office.replacements(folder)), 0o644)
    else:
        (office.home / ".forward").unlink(missing_ok=True)
        # The form's own domain made a local one, as the guide says, its check read.
        done = shell(commands("postfix-mydestination", [
            ("postconf -e", f"postconf -c {postfix.config} -e"),
            ("$(postconf -h", f"$(postconf -c {postfix.config} -h"),
            ("postfix reload", f"postfix -c {postfix.config} reload"),
            ("\npostconf -h", f"\npostconf -c {postfix.config} -h")]))
        check("mydestination: the form's domain listed, as its check shows",
              (done.returncode, "example.org" in done.stdout.split("\n")[-2]),
              (0, True), failures)
        # Copied from the guide as its text stands, to the end of a master.cf like Debian's,
        # whose last entry (mailman) has lines that continue it.
        with open(postfix.config / "master.cf", "a") as master:
            master.write("mailman   unix  -       n       n       -       -       pipe\n"
                         "  flags=FRX user=list argv=/usr/lib/mailman/bin/postfix-to-mailman.py\n"
                         "  ${nexthop} ${user}\n")
            master.write(recipe("postfix-master", [("user=anmeldung", f"user={ACCOUNT}")]
                                + office.replacements(folder)))
        (postfix.config / "transport").write_text(
            recipe("postfix-transport", [("anmeldung@example.org", f"{ACCOUNT}@example.org")]))
        done = shell(commands("postfix-transport-commands",
                              [("/etc/postfix/transport", str(postfix.config / "transport")),
                               ("postmap ", f"postmap -c {postfix.config} "),
                               ("postconf -e", f"postconf -c {postfix.config} -e"),
                               ("postfix reload", f"postfix -c {postfix.config} reload"),
                               ("postconf -M", f"postconf -c {postfix.config} -M"),
                               ("anmeldung@example.org", f"{ACCOUNT}@example.org")]))
        said = done.stdout
        check("the transport's commands and their checks: the entry its own, formrow:",
              (done.returncode, "formrow    unix" in said or "formrow unix" in said,
               said.rstrip().endswith("formrow:")), (0, True, True), failures)
        if done.returncode != 0:
            print(done.stderr)
        mailman = shell(f"postconf -c {postfix.config} -M mailman/unix").stdout
        check("Debian's mailman entry as it was", "formrow" in mailman, False, failures)
    domain = "localhost" if route == "forward" else "example.org"
    print(f"postfix through the {route}:")
    postfix.send([form_mail(f"postfix-{route}", 1), form_mail(f"postfix-{route}", 2)], domain)
    postfix.queue_empty()
    check("rows of the first two mails", len(rows(folder)), 2, failures)
    sent = ("status=sent (delivered to command: " if route == "forward"
            else "status=sent (delivered via formrow service)")
    check("the log says as the guide says", sent in postfix.log.read_text(errors="replace"),
          True, failures)
    if route != "forward":
        # What formrow-deliver says of a mail kept aside stands in the transport's log line.
        postfix.send([b"From: deals@spam.example\nSubject: Angebot\n\nJetzt kaufen!\n"],
                     domain)
        postfix.queue_empty()
        check("the transport's log line says what became of a mail kept aside",
              "status=sent (delivered via formrow service (formrow-deliver: not a registration "
              "(no form): kept as nicht-eingetragen/" in postfix.log.read_text(errors="replace"),
              True, failures)
    lock = hold_table(folder, office)
    postfix.send([form_mail(f"postfix-{route}", 3)], domain)
    time.sleep(1)
    check("mails waiting in the queue while the table is held", postfix.queued(), 1, failures)
    check("rows while the table is held", len(rows(folder)), 2, failures)
    relay = "relay=local" if route == "forward" else "relay=formrow"
    said = [line for line in postfix.log.read_text(errors="replace").splitlines()
            if relay in line and "status=deferred" in line and "the table is held" in line]
    check("the log says why", len(said), 1, failures)
    print("    " + "\n    ".join(said))
    lock.unlink()
    postfix.flush()
    postfix.queue_empty()
    check("rows after postqueue -f", len(rows(folder)), 3, failures)
    postfix.send([form_mail(f"postfix-{route}", 2)], domain)  # the same mail sent again
    postfix.queue_empty()
    check("rows after a mail came twice", len(rows(folder)), 3, failures)
    if route == "forward":  # the guide's check mail, sent twice with its sendmail line
        sample = office.scratch / "sample.eml"
        sample.write_bytes(b"\n".join(line for line in form_mail("check", 9).split(b"\n")
                                       if not line.startswith(b"Message-ID:")))
        for _ in range(2):
            sent = shell(f"cd {office.scratch} && " + recipe(
                "postfix-check-mail", [("sendmail ", f"sendmail -C {postfix.config} "),
                                       ("anmeldung@example.org", f"{ACCOUNT}@localhost")]))
            check("the check mail is sent", sent.returncode, 0, failures)
            postfix.queue_empty()
        check("the check mail sent twice: one row", len(rows(folder)), 4, failures)
    for name in ("tabelle.csv", "mail.txt", "prot.txt"):
        mode = (folder / name).stat().st_mode
        check(f"{name} readable and writable for the office's group", oct(mode & 0o060),
              oct(0o060), failures)
    # What decides which mails are taken is the delivering account's alone, whatever the
    # folder's default ACL gives: the group may read it, no one else write it.
    for name in (".formrow-deliver-ids", ".formrow-deliver.index"):
        mode = (folder / name).stat().st_mode
        check(f"{name} readable, not writable, for the office's group", oct(mode & 0o022),
              oct(0), failures)


def postfix_routes(office, failures):
    """Postfix delivering through a .forward, then through a pipe transport."""
    postfix = Postfix(office)
    try:
        postfix_route(office, postfix, "forward", failures)
        postfix_route(office, postfix, "transport", failures)
    finally:
        postfix.stop()
        if failures and postfix.log.exists():
            print(postfix.log.read_text()[-3000:])


def imap_routes(servers):
    office, authority, certificate, failures = (servers.office, servers.authority,
                                                servers.certificate, servers.failures)
    getmail = getmail_poll(office, authority)
    fetchmail = fetchmail_poll(office, authority)
    imap_route("getmail", office, getmail, certificate, failures)
    imap_route("fetchmail", office, fetchmail, certificate, failures)
    refused_certificates("getmail", office, getmail, authority, {
        "another host": ["doesn't match", "does not match"],
        "an unknown authority": ["certificate verify failed"]}, failures)
    refused_certificates("fetchmail", office, fetchmail, authority, {
        "another host": ["certificate verification failed", "Server CommonName mismatch"],
        "an unknown authority": ["Server certificate verification error"]}, failures)
    quiet_cron_lines(office, authority, certificate, failures)


IMAP = ("dovecot", "getmail", "fetchmail", "openssl")
SCENARIOS = [
    Scenario("group", lambda s: group_check(s.office, s.failures), needs=("adduser", "setfacl")),
    Scenario("imap", imap_routes, needs=IMAP),
    Scenario("oauth2", lambda s: oauth2(s.office, s.failures), needs=("getmail",)),
    Scenario("imap-backlog", lambda s: imap_backlog(s.office, s.authority, s.certificate,
                                                    s.failures), needs=IMAP),
    Scenario("mbox-backlog", lambda s: mbox_backlog(s.office, s.failures), needs=("formail",)),
    Scenario("record-rights", lambda s: record_rights(s.office, s.failures)),
    Scenario("postfix", lambda s: postfix_routes(s.office, s.failures), needs=("postfix",)),
]


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True, type=Path)
    sys.exit(main(SCENARIOS, parser, programs=lambda args: [
        args.bin.resolve() / "formrow", args.bin.resolve() / "formrow-deliver"]))
