#!/usr/bin/env python3
"""formrow-fetch beside getmail6 and fetchmail with formrow-deliver, on one Dovecot mailbox on
the loopback (IMAPS with a test authority); Maildirs, tables and folders on tmpfs.

Every mailbox is filled through Dovecot itself (IMAP APPEND, as a server's delivery leaves a
mailbox: its index and cache know each mail), copied once filled, and each measurement starts
from that copy restored, after one session that is not timed. Dovecot writes what each session
sent and received (its rawlog): the commands of a run and the bytes it received are counted
there.

- A backlog of BACKLOG mails (a tenth no registrations) for each tool: wall time, rows a
  second, Dovecot's CPU time (its imap processes, as its master reaped them), commands and
  bytes; then a run with nothing new. The tables must come out the same, byte for byte.
- formrow-fetch alone, for each of LARGE: a backlog of all but 10 (the rate of its first
  1,000 rows, of its last 1,000 and of all), then 10 new mails (beside a bare session that
  fetches the same ten, one UID FETCH each, at that moment), then five runs with nothing
  new, each beside what a bare session costs at that moment that logs in, EXAMINEs, asks
  UID SEARCH UID n:* and logs out. The runs after new mails wait until Dovecot has settled
  them (Mailbox.settle).

Runs as root (Dovecot and the accounts are made here, as the tests make them).

    bench/fetch_bench.py BIN_FOLDER [--backlog 1000] [--large 1000 5000 50000]
"""
import argparse
import imaplib
import os
import re
import resource
import shutil
import ssl
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
import mail_routes  # noqa: E402
from guide_recipes import recipe  # noqa: E402
from mail_routes import Authority, Dovecot, Office, form_mail  # noqa: E402


def bench_mail(number, spam_every=10):
    if number % spam_every:
        return form_mail("bench", number)
    return (f"From: deals@spam.example\nSubject: Angebot {number}\n"
            f"Message-ID: <bench-spam-{number}@spam.example>\n\nJetzt kaufen!\n").encode()


class Mailbox:
    """A Dovecot mailbox on tmpfs, with its rawlog, and a copy of it to start from."""

    def __init__(self, office, name, certificate, authority):
        self.office, self.authority = office, authority
        self.rawlog = Path(tempfile.mkdtemp(dir="/dev/shm", prefix="formrow-bench-rawlog-"))
        os.chown(self.rawlog, office.uid, office.gid)
        self.dovecot = Dovecot(office, name, certificate,
                               extra=f"protocol imap {{\n  rawlog_dir = {self.rawlog}\n}}")
        self.place = Path(tempfile.mkdtemp(dir="/dev/shm", prefix="formrow-bench-maildir-"))
        os.chmod(self.place, 0o755)
        shutil.move(str(self.dovecot.maildir), str(self.place / "Maildir"))
        office.chown(self.place / "Maildir")
        self.dovecot.maildir.symlink_to(self.place / "Maildir")
        self.copy = self.place / "copy"
        self.port = self.dovecot.port

    def session(self):
        context = ssl.create_default_context(cafile=str(self.authority.ca))
        session = imaplib.IMAP4_SSL("localhost", self.port, ssl_context=context)
        session.login("office", mail_routes.PASSWORD)
        return session

    def append(self, first, last):
        """Mails first to last into INBOX, unread, through Dovecot."""
        session = self.session()
        for number in range(first, last + 1):
            answer, said = session.append("INBOX", None, None, bench_mail(number))
            if answer != "OK":
                sys.exit(f"fetch_bench: APPEND: {said}")
        session.logout()

    def keep_copy(self):
        self.dovecot.stop()
        shutil.rmtree(self.copy, ignore_errors=True)
        subprocess.run(["cp", "-a", str(self.place / "Maildir"), str(self.copy)], check=True)
        self.dovecot.start()

    def restore(self):
        """The mailbox as copied, and one session on it that is not timed."""
        self.dovecot.stop()
        shutil.rmtree(self.place / "Maildir")
        subprocess.run(["cp", "-a", str(self.copy), str(self.place / "Maildir")], check=True)
        self.dovecot.start()
        self.bare_session("ALL")
        self.traffic()

    def settle(self):
        """For a moment after mails arrive (a second and a half on a folder of 50,000 here),
        every session makes Dovecot read the whole folder again, a bare one as well (0.16 s
        against 0.03 s): the runs are timed after it."""
        time.sleep(3)

    def bare_session(self, search):
        """The wall time of a session that does only what a run with nothing new needs."""
        started = time.monotonic()
        session = self.session()
        session.select("INBOX", readonly=True)
        session.uid("SEARCH", search)
        session.logout()
        return time.monotonic() - started

    def bare_fetch(self, first):
        """The wall time of a session that fetches the mails from UID first on, one command a
        mail, as a run that takes them does."""
        started = time.monotonic()
        session = self.session()
        session.select("INBOX", readonly=True)
        for uid in session.uid("SEARCH", f"UID {first}:*")[1][0].split():
            session.uid("FETCH", uid.decode(), "BODY.PEEK[]")
        session.logout()
        return time.monotonic() - started

    def highest_uid(self):
        session = self.session()
        session.select("INBOX", readonly=True)
        found = session.uid("SEARCH", "ALL")[1][0].split()
        session.logout()
        return max(int(u) for u in found) if found else 0

    def traffic(self):
        """The commands and the bytes received by the client in the sessions since the last
        call (of the rawlog, which is emptied)."""
        time.sleep(0.3)  # the rawlog is written when the session ends
        commands = received = 0
        for log in self.rawlog.iterdir():
            data = log.read_bytes()
            if log.suffix == ".in":
                commands += len(re.findall(rb"(?m)^[A-Za-z0-9.]+ [A-Za-z]+", data))
            elif log.suffix == ".out":
                received += len(data)
            log.unlink()
        return commands, received

    def cpu(self):
        """The CPU seconds of Dovecot's processes that its master has reaped, and its own."""
        time.sleep(2)  # an imap process ends, and is reaped, only after its client has gone
        fields = Path(f"/proc/{self.dovecot.process.pid}/stat").read_text().rsplit(")", 1)[1]
        ticks = os.sysconf("SC_CLK_TCK")
        return sum(int(fields.split()[i]) for i in (11, 12, 13, 14)) / ticks

    def remove(self):
        self.dovecot.stop()
        shutil.rmtree(self.place, ignore_errors=True)
        shutil.rmtree(self.rawlog, ignore_errors=True)


def folder_on_tmpfs(name):
    folder = Path(tempfile.mkdtemp(dir="/dev/shm", prefix=f"formrow-bench-{name}-"))
    os.chmod(folder, 0o777)
    return folder


def rows(folder):
    table = folder / "tabelle.csv"
    return table.read_bytes().count(b"\r\n") - 1 if table.exists() else 0


def cpu_of_children():
    used = resource.getrusage(resource.RUSAGE_CHILDREN)
    return used.ru_utime + used.ru_stime


class Run:
    """One run of a tool, timed, with the rows of its table as they came."""

    def __init__(self, command, folder, **options):
        self.folder = folder
        self.times = []  # (seconds since the start, rows)
        started = time.monotonic()
        cpu = cpu_of_children()
        process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   **options)
        watching = threading.Event()

        def watch():
            while not watching.wait(0.25):
                self.times.append((time.monotonic() - started, rows(folder)))
        watcher = threading.Thread(target=watch)
        watcher.start()
        self.output, self.errors = process.communicate()
        self.wall = time.monotonic() - started
        watching.set()
        watcher.join()
        self.cpu = cpu_of_children() - cpu
        self.returncode = process.returncode
        self.rows = rows(folder)
        self.times.append((self.wall, self.rows))

    def when(self, count):
        """When the table first held count rows."""
        return next(t for t, n in self.times if n >= count)

    def rates(self, span=1000):
        """Rows a second: of the first span rows, of the last span, of all."""
        first = span / self.when(span)
        last = span / (self.wall - self.when(self.rows - span))
        return first, last, self.rows / self.wall


class Tools:
    def __init__(self, bin_folder, office, authority):
        self.bin, self.office, self.authority = bin_folder, office, authority
        self.password = office.scratch / "password"
        self.password.write_text(mail_routes.PASSWORD + "\n")
        os.chmod(self.password, 0o600)

    def formrow_fetch(self, folder, mailbox):
        (folder / "formrow-fetch.conf").write_text(
            f"server = localhost\nport = {mailbox.port}\naccount = office\n"
            f"password_file = {self.password}\nca_file = {self.authority.ca}\n")
        return Run([str(self.bin / "formrow-fetch"), str(folder)], folder)

    def as_office(self, command, folder):
        return Run(["setpriv", f"--reuid={self.office.uid}", f"--regid={self.office.gid}",
                    "--init-groups", "env", f"HOME={self.office.home}"] + command, folder,
                   cwd=self.office.home)

    def getmail(self, folder, mailbox):
        rc = self.office.home / ".getmail" / "getmailrc"
        self.office.write(rc, recipe("getmailrc", [
            ("server = imap.example.org", "server = localhost"),
            ("port = 993", f"port = {mailbox.port}"),
            ("anmeldung@example.org", "office"), ("THE-MAILBOX-PASSWORD", mail_routes.PASSWORD),
            ("/etc/ssl/certs/ca-certificates.crt", str(self.authority.ca)),
            ("/usr/bin/formrow-deliver", str(self.bin / "formrow-deliver")),
            ("/srv/formulare", str(folder)), ("delete = true", "delete = false")]))
        return self.as_office(["getmail", "--rcfile", "getmailrc", "--quiet"], folder)

    def fetchmail(self, folder, mailbox):
        self.office.write(self.office.home / ".fetchmailrc", recipe("fetchmailrc", [
            ("poll imap.example.org protocol IMAP port 993",
             f"poll localhost protocol IMAP port {mailbox.port}"),
            ('user "anmeldung@example.org"', 'user "office"'),
            ("THE-MAILBOX-PASSWORD", mail_routes.PASSWORD),
            ("ssl sslcertck", f"ssl sslcertck sslcertfile {self.authority.ca}"),
            ("/usr/bin/formrow-deliver", str(self.bin / "formrow-deliver")),
            ("/srv/formulare", str(folder))]))
        return self.as_office(["fetchmail", "--nosyslog", "--silent"], folder)


def load():
    return "load average {:.2f} {:.2f} {:.2f}".format(*os.getloadavg())


def with_tools(tools, mailbox, count, made):
    print(f"\na backlog of {count} mails (a tenth no registration), then nothing new "
          f"({os.cpu_count()} cores, {load()}):")
    print("| tool | backlog s | rows/s | Dovecot CPU s | commands | KB received "
          "| nothing new s | its commands | its KB |")
    print("|---|---|---|---|---|---|---|---|---|")
    tables = {}
    for name, tool in (("formrow-fetch", tools.formrow_fetch),
                       ("fetchmail + formrow-deliver", tools.fetchmail),
                       ("getmail6 + formrow-deliver", tools.getmail)):
        folder = folder_on_tmpfs(name.split()[0])
        made.append(folder)
        mailbox.restore()
        cpu = mailbox.cpu()
        taken = tool(folder, mailbox)
        cpu = mailbox.cpu() - cpu
        commands, received = mailbox.traffic()
        again = tool(folder, mailbox)
        commands_again, received_again = mailbox.traffic()
        tables[name] = (folder / "tabelle.csv").read_bytes() if taken.rows else b""
        print(f"| {name} | {taken.wall:.2f} | {taken.rows / taken.wall:.0f} | {cpu:.2f} "
              f"| {commands} | {received / 1000:.1f} | {again.wall:.3f} | {commands_again} "
              f"| {received_again / 1000:.1f} |"
              + ("" if taken.returncode == 0 else f" (exit {taken.returncode})"))
    print(f"the tables byte for byte the same: {len(set(tables.values())) == 1}")


def formrow_fetch_alone(tools, mailbox, count, made):
    """A backlog of count - 10, then 10 new, then nothing new."""
    folder = folder_on_tmpfs(f"large-{count}")
    made.append(folder)
    mailbox.restore()
    backlog = tools.formrow_fetch(folder, mailbox)
    commands, received = mailbox.traffic()
    span = min(1000, backlog.rows // 2)
    first, last, whole = backlog.rates(span)
    print(f"\nformrow-fetch, {count} mails ({load()}): a backlog of {count - 10}: "
          f"{backlog.wall:.1f} s, {backlog.rows} rows (exit {backlog.returncode}), "
          f"{commands} commands, {received / 1e6:.1f} MB received; rows a second: "
          f"{first:.0f} in its first {span:,}, {last:.0f} in its last {span:,}, {whole:.0f} in all")
    mailbox.append(count - 9, count)
    mailbox.settle()
    mailbox.traffic()
    new = tools.formrow_fetch(folder, mailbox)
    new_commands, new_received = mailbox.traffic()
    # The same ten fetched by a bare session at the same moment, five times: what the server
    # takes for them at this size.
    floor_ten = sorted(mailbox.bare_fetch(mailbox.highest_uid() - 9) for _ in range(5))
    mailbox.traffic()
    mailbox.settle()
    # Each run with nothing new beside a bare session at the same moment, five times.
    floor_search = f"UID {mailbox.highest_uid() + 1}:*"
    mailbox.traffic()
    nothing, floor = [], []
    for _ in range(5):
        nothing.append(tools.formrow_fetch(folder, mailbox))
        nothing_commands, nothing_received = mailbox.traffic()
        floor.append(mailbox.bare_session(floor_search))
        floor_commands, floor_received = mailbox.traffic()
    walls = sorted(run.wall for run in nothing)
    floor.sort()
    print(f"  10 new: {new.wall:.3f} s (CPU {new.cpu:.3f} s with its formrow runs), "
          f"{new_commands} commands, {new_received / 1000:.1f} KB received, {new.rows} rows; "
          f"a bare session fetching the same ten after it: {floor_ten[0]:.3f} s best, "
          f"{floor_ten[2]:.3f} s median of 5 ({new.wall / floor_ten[2]:.2f} x its median)")
    print(f"  nothing new: {walls[0]:.3f} s best, {walls[2]:.3f} s median of 5 (CPU "
          f"{min(run.cpu for run in nothing):.3f} s), {nothing_commands} commands, "
          f"{nothing_received / 1000:.1f} KB received")
    print(f"  a bare session (log in, EXAMINE, UID SEARCH {floor_search[4:]}, log out), each "
          f"after one of those: {floor[0]:.3f} s best, {floor[2]:.3f} s median, "
          f"{floor_commands} commands, {floor_received / 1000:.1f} KB received; nothing new "
          f"{walls[0] / floor[0]:.2f} x its best, {walls[2] / floor[2]:.2f} x its median")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("bin", type=Path)
    parser.add_argument("--backlog", type=int, default=1000)
    parser.add_argument("--large", type=int, nargs="*", default=[1000, 5000, 50000])
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("fetch_bench: runs as root (it starts Dovecot and makes accounts)")
    bin_folder = args.bin.resolve()
    scratch = mail_routes.scratch_of_run("formrow-fetch-bench-")
    os.chmod(scratch, 0o755)
    office = Office(scratch, None)
    authority = Authority(scratch)
    certificate = authority.certificate("localhost", "localhost")
    tools = Tools(bin_folder, office, authority)
    made = []
    mailboxes = []
    try:
        if args.backlog:
            mailbox = Mailbox(office, "bench", certificate, authority)
            mailboxes.append(mailbox)
            mailbox.append(1, args.backlog)
            mailbox.keep_copy()
            with_tools(tools, mailbox, args.backlog, made)
        for count in args.large:
            mailbox = Mailbox(office, f"bench-{count}", certificate, authority)
            mailboxes.append(mailbox)
            mailbox.append(1, count - 10)
            mailbox.keep_copy()
            formrow_fetch_alone(tools, mailbox, count, made)
    finally:
        for mailbox in mailboxes:
            mailbox.remove()
        for folder in made:
            shutil.rmtree(folder, ignore_errors=True)
        office.remove()
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
