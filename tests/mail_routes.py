#!/usr/bin/env python3
"""The mail routes of the office's guide, against real servers from Debian's packages started
here (as root, without systemd, on free ports of the loopback), each configured as the guide
writes it:

- an IMAP mailbox (Dovecot) fetched by getmail6 and by fetchmail, with a mail someone has
  read already, a table held (a spreadsheet's lock file) through one poll and freed for the
  next, and the mails fetched once more;
- Postfix delivering mails sent by SMTP through a .forward, one deferred while the lock file
  is there and delivered once after "postqueue -f";
- a backlog in an IMAP mailbox fetched twice with getmail6 (read_all = true), and one in an mbox
  file imported twice with formail.

Each mail must end as exactly one row: none lost while the table was held, none doubled by a
refetch. The programs run as an office account made for the test (removed at its end).

    mail_routes.py --bin FOLDER_WITH_FORMROW_AND_FORMROW_DELIVER
"""
import argparse
import os
import pwd
import shutil
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ACCOUNT = "formrow-routes"  # the office's account, made for the test
PASSWORD = "a-test-password"
HEADER = b"Mail;Name;"  # the start of the table's header row


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, process, what):
    for _ in range(200):
        if process.poll() is not None:
            sys.exit(f"mail_routes: {what} ended at its start (exit {process.returncode})")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    sys.exit(f"mail_routes: {what} does not answer on port {port}")


def form_mail(route, number):
    return (f"From: Anmeldeformular <formular@example.org>\n"
            f"To: anmeldung@example.org\n"
            f"Subject: =?UTF-8?Q?Anmeldung_f=C3=BCr_{route}_{number}?=\n"
            f"Date: Tue, 15 Dec 2026 10:{number:02d}:00 +0100\n"
            f"Message-ID: <{route}-{number}@forms.example.org>\n"
            f"MIME-Version: 1.0\n"
            f"Content-Type: text/plain; charset=utf-8\n"
            f"Content-Transfer-Encoding: 8bit\n\n"
            f"E-Mail : {route}{number}@example.org\n"
            f"Name : Person {number} \u00fcber {route}\n"
            f"Text : angemeldet\n\nDatenschutz | akzeptiert\n").encode()


def rows(folder):
    """The data rows of the folder's table."""
    table = folder / "tabelle.csv"
    if not table.exists():
        return []
    lines = table.read_bytes().split(b"\r\n")
    assert lines[0].startswith(HEADER), lines[0]
    return [line for line in lines[1:] if line]


class Office:
    """The office's account, its home, its table folder, and its programs installed."""

    def __init__(self, scratch, bin_folder):
        self.scratch = scratch
        self.home = scratch / "home"
        self.home.mkdir()
        if subprocess.run(["id", ACCOUNT], capture_output=True).returncode != 0:
            subprocess.run(["useradd", "--system", "--no-create-home", "--home-dir",
                            str(self.home), "--shell", "/bin/sh", ACCOUNT], check=True)
        else:
            subprocess.run(["usermod", "--home", str(self.home), ACCOUNT], check=True)
        entry = pwd.getpwnam(ACCOUNT)
        self.uid, self.gid = entry.pw_uid, entry.pw_gid
        self.bin = scratch / "bin"  # as the tarball installs them, side by side
        self.bin.mkdir()
        for program in ("formrow", "formrow-deliver"):
            shutil.copy2(bin_folder / program, self.bin / program)
        self.chown(self.home)

    def chown(self, path):
        for root, folders, files in os.walk(path):
            for name in [root] + [os.path.join(root, f) for f in folders + files]:
                os.chown(name, self.uid, self.gid)

    def folder(self, name):
        folder = self.home / name
        folder.mkdir()
        self.chown(folder)
        return folder

    def run(self, command, **options):
        """A command as the office's account, with its home."""
        env = {"HOME": str(self.home), "PATH": "/usr/bin:/bin", "LANG": "C.UTF-8"}
        return subprocess.run(["setpriv", f"--reuid={self.uid}", f"--regid={self.gid}",
                               "--clear-groups", "--"] + command, env=env, cwd=self.home,
                              capture_output=True, **options)

    def remove(self):
        subprocess.run(["userdel", ACCOUNT], capture_output=True)


class Dovecot:
    """An IMAP mailbox of the office's account, in a Maildir."""

    def __init__(self, office, name):
        self.office = office
        self.base = office.scratch / f"dovecot-{name}"
        self.base.mkdir()
        self.maildir = office.home / f"Maildir-{name}"
        for part in ("new", "cur", "tmp"):
            (self.maildir / part).mkdir(parents=True)
        office.chown(self.maildir)
        self.port = free_port()
        (self.base / "users").write_text(f"office:{{PLAIN}}{PASSWORD}::::::\n")
        self.config = self.base / "dovecot.conf"
        self.config.write_text(f"""
base_dir = {self.base}/run
state_dir = {self.base}/state
log_path = {self.base}/dovecot.log
protocols = imap
listen = 127.0.0.1
ssl = no
disable_plaintext_auth = no
first_valid_uid = 1
mail_location = maildir:{self.maildir}
passdb {{
  driver = passwd-file
  args = scheme=PLAIN {self.base}/users
}}
userdb {{
  driver = static
  args = uid={office.uid} gid={office.gid} home={office.home}
}}
service imap-login {{
  inet_listener imap {{
    port = {self.port}
  }}
  inet_listener imaps {{
    port = 0
  }}
}}
""")
        self.process = subprocess.Popen(["dovecot", "-F", "-c", str(self.config)])
        wait_for_port(self.port, self.process, "Dovecot")

    def put(self, mails, read=False):
        """Mails into the mailbox, unread or read already (as a mail program leaves them)."""
        for number, mail in enumerate(mails):
            name = f"{time.time_ns()}.{number}.routes"
            path = self.maildir / ("cur" if read else "new") / (name + (":2,S" if read else ""))
            path.write_bytes(mail)
            os.chown(path, self.office.uid, self.office.gid)

    def count(self):
        return sum(len(os.listdir(self.maildir / part)) for part in ("new", "cur"))

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)


def check(what, got, expected, failures):
    ok = got == expected
    print(f"  {'ok  ' if ok else 'FAIL'} {what}: {got}" + ("" if ok else f" (expected {expected})"))
    if not ok:
        failures.append(what)


def hold_table(folder, office):
    """A spreadsheet's lock file beside the table, as a spreadsheet left open leaves it."""
    lock = folder / ".~lock.tabelle.csv#"
    lock.write_text(",Erika Muster,erika,pc-buero,15.12.2026 09:12,file:///home/erika;")
    os.chown(lock, office.uid, office.gid)
    return lock


def imap_route(name, office, poll, failures):
    """Three mails, one read already; a poll while the table is held; one after it is freed;
    one more after the same mails came again."""
    print(f"{name}:")
    dovecot = Dovecot(office, name)
    try:
        folder = office.folder(f"{name}-anmeldungen")
        mails = [form_mail(name, n) for n in range(1, 4)]
        dovecot.put(mails[:2])
        dovecot.put(mails[2:], read=True)
        lock = hold_table(folder, office)
        poll(dovecot, folder)
        check("rows while the table is held", len(rows(folder)), 0, failures)
        check("mails kept on the server while the table is held", dovecot.count(), 3, failures)
        lock.unlink()
        poll(dovecot, folder)
        check("rows once the table is free", len(rows(folder)), 3, failures)
        if dovecot.count() == 0:
            dovecot.put(mails)  # the mails once more, as a second copy on the server would be
        poll(dovecot, folder)
        stored = rows(folder)
        check("rows after the mails were fetched again", len(stored), 3, failures)
        check("different rows", len(set(stored)), 3, failures)
    finally:
        dovecot.stop()


def getmail_poll(office, read_all="false", delete="true"):
    def poll(dovecot, folder):
        getmail_dir = office.home / ".getmail"
        getmail_dir.mkdir(exist_ok=True)
        rc = getmail_dir / "getmailrc"
        rc.write_text(f"""[retriever]
type = SimpleIMAPRetriever
server = 127.0.0.1
port = {dovecot.port}
username = office
password = {PASSWORD}
mailboxes = ("INBOX",)

[destination]
type = MDA_external
path = {office.bin}/formrow-deliver
arguments = ("{folder}",)

[options]
read_all = {read_all}
delete = {delete}
""")
        office.chown(getmail_dir)
        os.chmod(rc, 0o600)
        done = office.run(["getmail", "--rcfile", "getmailrc", "--getmaildir", str(getmail_dir)])
        said = done.stderr.decode(errors="replace").strip().splitlines()
        print(f"    getmail: exit {done.returncode}" + (f": {said[-1]}" if said else ""))
    return poll


def fetchmail_poll(office):
    def poll(dovecot, folder):
        rc = office.home / ".fetchmailrc"
        rc.write_text(f"""set no bouncemail
poll 127.0.0.1 protocol IMAP port {dovecot.port}
  user "office" password "{PASSWORD}"
  sslproto '' keep fetchall
  mda "{office.bin}/formrow-deliver {folder}"
""")
        os.chown(rc, office.uid, office.gid)
        os.chmod(rc, 0o600)
        done = office.run(["fetchmail", "--fetchmailrc", str(rc), "--nosyslog"])
        said = done.stderr.decode(errors="replace").strip().splitlines()
        print(f"    fetchmail: exit {done.returncode}" + (f": {said[-1]}" if said else ""))
    return poll


def imap_backlog(office, failures):
    """A mailbox that holds registrations already, some of them stored before: getmail6 with
    read_all = true and delete = false, run twice, gives each mail one row."""
    print("IMAP backlog with getmail6:")
    dovecot = Dovecot(office, "backlog")
    try:
        folder = office.folder("imap-backlog-anmeldungen")
        mails = [form_mail("imap-backlog", n) for n in range(1, 7)]
        dovecot.put(mails[:2])
        poll = getmail_poll(office, read_all="true", delete="false")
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
    """Twenty mails in an mbox file, imported twice: twenty rows."""
    print("mbox backlog with formail:")
    folder = office.folder("backlog-anmeldungen")
    mbox = office.home / "backlog.mbox"
    with open(mbox, "wb") as out:
        for number in range(1, 21):
            out.write(b"From formular@example.org Tue Dec 15 10:00:00 2026\n")
            out.write(form_mail("backlog", number) + b"\n")
    os.chown(mbox, office.uid, office.gid)
    for attempt in (1, 2):
        with open(mbox, "rb") as backlog:
            done = office.run(["formail", "-s", f"{office.bin}/formrow-deliver", str(folder)],
                              stdin=backlog)
        print(f"    formail, import {attempt}: exit {done.returncode}")
    check("rows after importing 20 mails twice", len(rows(folder)), 20, failures)


class Postfix:
    """Postfix listening for SMTP on the loopback, delivering for the office's account through
    its .forward."""

    def __init__(self, office):
        self.office = office
        self.config = office.scratch / "postfix"
        self.config.mkdir()
        self.port = free_port()
        queue = office.scratch / "postfix-queue"
        data = office.scratch / "postfix-data"
        queue.mkdir()
        data.mkdir()
        shutil.chown(data, "postfix")
        (self.config / "main.cf").write_text(f"""compatibility_level = 3.6
queue_directory = {queue}
data_directory = {data}
mail_owner = postfix
setgid_group = postdrop
myhostname = localhost
mydomain = localdomain
mydestination = localhost
inet_interfaces = 127.0.0.1
inet_protocols = ipv4
mynetworks = 127.0.0.0/8
alias_maps =
alias_database =
local_recipient_maps = unix:passwd.byname
maillog_file = {self.config}/maillog
maillog_file_prefixes = {self.config}
""")
        master = Path("/usr/share/postfix/master.cf.dist")
        lines = master.read_text().splitlines() if master.exists() else []
        (self.config / "master.cf").write_text(
            "\n".join(line for line in lines if not line.startswith("smtp      inet")) +
            f"\n127.0.0.1:{self.port} inet n - n - - smtpd\n"
            "postlog   unix-dgram n  -       n       -       1       postlogd\n")
        self.postfix(["set-permissions"], check=False)
        started = self.postfix(["start"])
        if started.returncode != 0:
            sys.exit("mail_routes: Postfix did not start: " + started.stderr.decode())
        for _ in range(200):
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)

    def postfix(self, command, check=True):
        return subprocess.run(["postfix", "-c", str(self.config)] + command, capture_output=True)

    def send(self, mails):
        import smtplib
        with smtplib.SMTP("127.0.0.1", self.port, timeout=30) as smtp:
            for mail in mails:
                smtp.sendmail("formular@example.org", [f"{ACCOUNT}@localhost"], mail)

    def queue_empty(self, seconds=60):
        for _ in range(seconds * 10):
            listed = subprocess.run(["postqueue", "-c", str(self.config), "-j"],
                                    capture_output=True)
            if listed.returncode == 0 and not listed.stdout.strip():
                return True
            time.sleep(0.1)
        return False

    def queued(self):
        listed = subprocess.run(["postqueue", "-c", str(self.config), "-j"], capture_output=True)
        return len(listed.stdout.splitlines())

    def flush(self):
        subprocess.run(["postqueue", "-c", str(self.config), "-f"], capture_output=True)

    def stop(self):
        self.postfix(["stop"])


def postfix_route(office, failures):
    """Mails sent by SMTP; one comes while the table is held and waits in the queue."""
    print("postfix with .forward:")
    folder = office.folder("postfix-anmeldungen")
    # The guide's group folder: setgid and a default ACL, against Postfix's umask 077.
    os.chmod(folder, 0o2770)
    subprocess.run(["setfacl", "-d", "-m", "u::rw,g::rw,o::-", str(folder)], check=True)
    forward = office.home / ".forward"
    forward.write_text(f'"|{office.bin}/formrow-deliver {folder}"\n')
    os.chown(forward, office.uid, office.gid)
    os.chmod(forward, 0o644)
    postfix = Postfix(office)
    try:
        postfix.send([form_mail("postfix", 1), form_mail("postfix", 2)])
        postfix.queue_empty()
        check("rows of the first two mails", len(rows(folder)), 2, failures)
        lock = hold_table(folder, office)
        postfix.send([form_mail("postfix", 3)])
        time.sleep(1)
        check("mails waiting in the queue while the table is held", postfix.queued(), 1, failures)
        check("rows while the table is held", len(rows(folder)), 2, failures)
        lock.unlink()
        postfix.flush()
        postfix.queue_empty()
        check("rows after postqueue -f", len(rows(folder)), 3, failures)
        postfix.send([form_mail("postfix", 2)])  # the same mail sent again
        postfix.queue_empty()
        check("rows after a mail came twice", len(rows(folder)), 3, failures)
        for name in ("tabelle.csv", "mail.txt", "prot.txt", ".formrow-deliver-ids"):
            mode = (folder / name).stat().st_mode
            check(f"{name} readable and writable for the office's group", oct(mode & 0o060),
                  oct(0o060), failures)
    finally:
        postfix.stop()
        log = postfix.config / "maillog"
        if failures and log.exists():
            print(log.read_text()[-3000:])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True, type=Path)
    args = parser.parse_args()
    if os.geteuid() != 0:
        print("mail_routes: SKIPPED: the mail servers are started as root")
        return 77
    missing = [p for p in ("dovecot", "getmail", "fetchmail", "formail", "postfix", "setfacl")
               if shutil.which(p) is None and not Path("/usr/sbin", p).exists()]
    if missing:
        sys.exit(f"mail_routes: not installed: {' '.join(missing)} (scripts/install-deps.sh)")
    scratch = Path(tempfile.mkdtemp(prefix="formrow-routes-"))
    os.chmod(scratch, 0o755)
    office = Office(scratch, args.bin.resolve())
    failures = []
    started = time.monotonic()
    try:
        imap_route("getmail", office, getmail_poll(office), failures)
        imap_route("fetchmail", office, fetchmail_poll(office), failures)
        imap_backlog(office, failures)
        mbox_backlog(office, failures)
        postfix_route(office, failures)
    finally:
        office.remove()
        shutil.rmtree(scratch, ignore_errors=True)
    print(f"mail_routes: {len(failures)} failed, in {time.monotonic() - started:.1f} s")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
