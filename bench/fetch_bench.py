#!/usr/bin/env python3
"""formrow-fetch beside getmail6 and fetchmail with formrow-deliver, on one Dovecot mailbox on
the loopback (IMAPS with a test authority), the tables and folders on tmpfs:

- a backlog of BACKLOG mails (a tenth no registrations): wall time, rows a second, and the CPU
  time that Dovecot spent on it (its imap processes, as its master reaped them);
- a run with nothing new on that mailbox, once everything is taken;
- formrow-fetch alone: a run that finds 10 new mails among 5,000 and among 50,000 taken ones
  (the state of the mails taken written beside it, as earlier runs would have left it), then a
  run with nothing new, each with formrow-fetch's own CPU time, beside what a bare IMAP session
  costs on that mailbox (log in, EXAMINE, UID SEARCH ALL, log out: the server's floor).

The Maildirs are on tmpfs too.

Every tool's table must come out the same, byte for byte. Runs as root (Dovecot and the
accounts are made here, as the tests make them).

    bench/fetch_bench.py BIN_FOLDER [--backlog 1000] [--large 5000 50000]
"""
import argparse
import imaplib
import os
import resource
import shutil
import ssl
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
import mail_routes  # noqa: E402
from guide_recipes import recipe  # noqa: E402
from mail_routes import Authority, Dovecot, Office, form_mail  # noqa: E402


def dovecot_cpu(dovecot):
    """The CPU seconds of Dovecot's processes that its master has reaped, and its own (after a
    moment: an imap process ends, and is reaped, only after its client has gone)."""
    time.sleep(2)
    fields = Path(f"/proc/{dovecot.process.pid}/stat").read_text().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    return sum(int(fields[i]) for i in (11, 12, 13, 14)) / ticks


def fill(dovecot, count, office, spam_every=10):
    for number in range(1, count + 1):
        mail = form_mail("bench", number) if number % spam_every else (
            f"From: deals@spam.example\nSubject: Angebot {number}\n"
            f"Message-ID: <bench-spam-{number}@spam.example>\n\nJetzt kaufen!\n").encode()
        (dovecot.maildir / "cur" / f"{1765800000 + number}.{number}.bench:2,").write_bytes(mail)
    office.chown(dovecot.maildir)


def folder_on_tmpfs(name):
    folder = Path(tempfile.mkdtemp(dir="/dev/shm", prefix=f"formrow-bench-{name}-"))
    os.chmod(folder, 0o777)
    return folder


def maildir_on_tmpfs(dovecot):
    """Moves the Dovecot's (still empty) Maildir to tmpfs, where its old place points."""
    moved = Path(tempfile.mkdtemp(dir="/dev/shm", prefix="formrow-bench-maildir-"))
    os.chmod(moved, 0o755)
    shutil.move(str(dovecot.maildir), str(moved / "Maildir"))
    dovecot.maildir.symlink_to(moved / "Maildir")
    return moved


def timed(command, **options):
    started = time.monotonic()
    done = subprocess.run(command, capture_output=True, **options)
    return time.monotonic() - started, done


def cpu_of_children():
    used = resource.getrusage(resource.RUSAGE_CHILDREN)
    return used.ru_utime + used.ru_stime


def bare_session(dovecot, authority):
    """The wall time of an IMAP session that does only what a run with nothing new needs."""
    started = time.monotonic()
    context = ssl.create_default_context(cafile=str(authority.ca))
    session = imaplib.IMAP4_SSL("localhost", dovecot.port, ssl_context=context)
    session.login("office", mail_routes.PASSWORD)
    session.select("INBOX", readonly=True)
    session.uid("SEARCH", "ALL")
    session.logout()
    return time.monotonic() - started


def fetch_settings(folder, dovecot, authority, password_file):
    (folder / "formrow-fetch.conf").write_text(
        f"server = localhost\nport = {dovecot.port}\naccount = office\n"
        f"password_file = {password_file}\nca_file = {authority.ca}\n")


class Tools:
    def __init__(self, bin_folder, office, authority, dovecot):
        self.bin, self.office, self.authority, self.dovecot = bin_folder, office, authority, dovecot
        self.password = office.scratch / "password"
        self.password.write_text(mail_routes.PASSWORD + "\n")
        os.chmod(self.password, 0o600)

    def formrow_fetch(self, folder):
        fetch_settings(folder, self.dovecot, self.authority, self.password)
        return timed([str(self.bin / "formrow-fetch"), str(folder)])

    def getmail(self, folder):
        rc = self.office.home / ".getmail" / "getmailrc"
        self.office.write(rc, recipe("getmailrc", [
            ("server = imap.example.org", "server = localhost"),
            ("port = 993", f"port = {self.dovecot.port}"),
            ("anmeldung@example.org", "office"), ("THE-MAILBOX-PASSWORD", mail_routes.PASSWORD),
            ("/etc/ssl/certs/ca-certificates.crt", str(self.authority.ca)),
            ("/usr/bin/formrow-deliver", str(self.bin / "formrow-deliver")),
            ("/srv/formulare", str(folder)), ("delete = true", "delete = false")]))
        return timed(["setpriv", f"--reuid={self.office.uid}", f"--regid={self.office.gid}",
                      "--init-groups", "env", f"HOME={self.office.home}", "getmail",
                      "--rcfile", "getmailrc", "--quiet"], cwd=self.office.home)

    def fetchmail(self, folder):
        self.office.write(self.office.home / ".fetchmailrc", recipe("fetchmailrc", [
            ("poll imap.example.org protocol IMAP port 993",
             f"poll localhost protocol IMAP port {self.dovecot.port}"),
            ('user "anmeldung@example.org"', 'user "office"'),
            ("THE-MAILBOX-PASSWORD", mail_routes.PASSWORD),
            ("ssl sslcertck", f"ssl sslcertck sslcertfile {self.authority.ca}"),
            ("/usr/bin/formrow-deliver", str(self.bin / "formrow-deliver")),
            ("/srv/formulare", str(folder))]))
        return timed(["setpriv", f"--reuid={self.office.uid}", f"--regid={self.office.gid}",
                      "--init-groups", "env", f"HOME={self.office.home}", "fetchmail",
                      "--nosyslog", "--silent"], cwd=self.office.home)


def rows(folder):
    table = folder / "tabelle.csv"
    return table.read_bytes().count(b"\r\n") - 1 if table.exists() else 0


def state_of_taken(dovecot, authority, folder, new):
    """The state that earlier runs would have left: every UID but the last new ones taken."""
    context = ssl.create_default_context(cafile=str(authority.ca))
    session = imaplib.IMAP4_SSL("localhost", dovecot.port, ssl_context=context)
    session.login("office", mail_routes.PASSWORD)
    session.select("INBOX", readonly=True)
    validity = session.response("UIDVALIDITY")[1][0].decode()
    uids = sorted(int(u) for u in session.uid("SEARCH", "ALL")[1][0].split())
    session.logout()
    (folder / ".formrow-fetch-uids").write_text(
        f"mailbox localhost office INBOX\nuidvalidity {validity}\n" +
        "".join(f"uid {uid}\n" for uid in uids[:-new]))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("bin", type=Path)
    parser.add_argument("--backlog", type=int, default=1000)
    parser.add_argument("--large", type=int, nargs="*", default=[5000, 50000])
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("fetch_bench: runs as root (it starts Dovecot and makes accounts)")
    bin_folder = args.bin.resolve()
    scratch = mail_routes.scratch_of_run("formrow-fetch-bench-")
    os.chmod(scratch, 0o755)
    office = Office(scratch, None)
    authority = Authority(scratch)
    certificate = authority.certificate("localhost", "localhost")
    made = []
    try:
        dovecot = Dovecot(office, "bench", certificate)
        made.append(maildir_on_tmpfs(dovecot))
        fill(dovecot, args.backlog, office)
        tools = Tools(bin_folder, office, authority, dovecot)
        print(f"a backlog of {args.backlog} mails (a tenth no registration), then nothing new:")
        print("| tool | backlog wall s | rows/s | Dovecot CPU s | nothing new wall s |")
        print("|---|---|---|---|---|")
        tables = {}
        for name, run in (("formrow-fetch", tools.formrow_fetch),
                          ("fetchmail + formrow-deliver", tools.fetchmail),
                          ("getmail6 + formrow-deliver", tools.getmail)):
            folder = folder_on_tmpfs(name.split()[0])
            made.append(folder)
            cpu = dovecot_cpu(dovecot)
            took, done = run(folder)
            cpu = dovecot_cpu(dovecot) - cpu
            again, _ = run(folder)
            stored = rows(folder)
            tables[name] = (folder / "tabelle.csv").read_bytes() if stored else b""
            print(f"| {name} | {took:.1f} | {stored / took:.0f} | {cpu:.2f} | {again:.2f} |"
                  + ("" if done.returncode == 0 else f" (exit {done.returncode})"))
        same = len(set(tables.values())) == 1
        print(f"the tables byte for byte the same: {same}")
        dovecot.stop()
        for count in args.large:
            big = Dovecot(office, f"bench-{count}", certificate)
            made.append(maildir_on_tmpfs(big))
            fill(big, count, office)
            folder = folder_on_tmpfs(f"large-{count}")
            made.append(folder)
            fetch_settings(folder, big, authority, tools.password)
            state_of_taken(big, authority, folder, 10)
            cpu = cpu_of_children()
            took, done = timed([str(bin_folder / "formrow-fetch"), str(folder)])
            cpu_new = cpu_of_children() - cpu
            floor = min(bare_session(big, authority) for _ in range(3))
            cpu = cpu_of_children()
            again, _ = timed([str(bin_folder / "formrow-fetch"), str(folder)])
            cpu_again = cpu_of_children() - cpu
            print(f"formrow-fetch, 10 new among {count - 10} taken: {took:.2f} s, CPU "
                  f"{cpu_new:.2f} s with its formrow runs (exit {done.returncode}, "
                  f"{rows(folder)} rows); then nothing new: {again:.2f} s, its CPU "
                  f"{cpu_again:.2f} s; a bare IMAP session: {floor:.2f} s")
            big.stop()
    finally:
        for folder in made:
            shutil.rmtree(folder, ignore_errors=True)
        office.remove()
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
