#!/usr/bin/env python3
"""The mail routes of the office's guide, each run with its recipe taken from docs/guide.md
(guide_recipes.py), against real servers from Debian's packages started here (as root, without
systemd, on free ports of the loopback):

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
import http.server
import json
import os
import pwd
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from guide_recipes import commands, recipe  # noqa: E402

# The accounts of this run alone (its process's number in them), so that two runs of the
# tests on one machine (a second clone, the mutation check's copy) never meet: the delivering
# account, made by the guide's command, and an office account that joins the folder's group.
RUN = f"{os.getpid():x}"
ACCOUNT = f"formrow-r{RUN}"
OFFICE_ACCOUNT = f"formrow-e{RUN}"
# What an account and a scratch folder of a run say of it: the run's process and its start.
RUN_MARK = "formrow test run"
PASSWORD = "a-test-password"
HEADER = b"Mail;Name;"  # the start of the table's header row


def process_start(pid):
    """When the process started (in clock ticks since boot), or None when there is none."""
    try:
        return Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[19]
    except (OSError, IndexError):
        return None


def run_mark():
    return f"{RUN_MARK} {os.getpid()} {process_start(os.getpid())}"


def alive(mark):
    """Whether the run that a mark names is still running (the same process, not a later one
    under its number)."""
    words = mark.split()
    return len(words) == 5 and process_start(words[3]) == words[4]


def remove_stale_runs():
    """What runs that were killed left behind: their accounts (with their homes), their scratch
    folders, and the mail servers started in them."""
    for line in Path("/etc/passwd").read_text().splitlines():
        fields = line.split(":")
        if len(fields) >= 7 and fields[4].startswith(RUN_MARK) and not alive(fields[4]):
            subprocess.run(["pkill", "-KILL", "-u", fields[0]], capture_output=True)
            subprocess.run(["userdel", "--remove", fields[0]], capture_output=True)
            subprocess.run(["groupdel", fields[0]], capture_output=True)
            shutil.rmtree(fields[5], ignore_errors=True)
    for root in (Path(tempfile.gettempdir()), Path("/dev/shm")):
        for scratch in root.glob("formrow-*"):
            mark = scratch / ".run"
            try:
                stale = scratch.is_dir() and mark.is_file() and not alive(mark.read_text())
            except OSError:
                stale = False
            if stale:
                for pid_file in scratch.glob("*/run/master.pid"):  # a Dovecot of that run
                    subprocess.run(["kill", "-KILL", pid_file.read_text().strip()],
                                   capture_output=True)
                shutil.rmtree(scratch, ignore_errors=True)


def scratch_of_run(prefix, folder=None):
    """A scratch folder of this run's own, marked as such (what a killed run leaves is removed
    at the next start of any)."""
    remove_stale_runs()
    scratch = Path(tempfile.mkdtemp(prefix=prefix, dir=folder))
    (scratch / ".run").write_text(run_mark())
    return scratch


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
            f"Aantal Pers. : 1\n"
            f"Postcode : {number:05d}\n"
            f"Text : angemeldet\n\nDatenschutz | akzeptiert\n").encode()


def rows(folder):
    """The data rows of the folder's table."""
    table = folder / "tabelle.csv"
    if not table.exists():
        return []
    lines = table.read_bytes().split(b"\r\n")
    assert lines[0].startswith(HEADER), lines[0]
    return [line for line in lines[1:] if line]


class FailedFast(Exception):
    """The first failed check, where FORMROW_FAIL_FAST asks to stop there (the mutation check:
    one failure is all it needs)."""


def check(what, got, expected, failures):
    ok = got == expected
    print(f"  {'ok  ' if ok else 'FAIL'} {what}: {got}" + ("" if ok else f" (expected {expected})"),
          flush=True)
    if not ok:
        failures.append(what)
        if os.environ.get("FORMROW_FAIL_FAST"):
            raise FailedFast(what)


def shell(script, **options):
    return subprocess.run(["sh", "-e", "-c", script], capture_output=True, text=True, **options)


class Authority:
    """A test certificate authority, the server certificates it signs, and one of another."""

    def __init__(self, scratch):
        self.folder = scratch / "tls"
        self.folder.mkdir()
        self.ca = self.folder / "ca.pem"
        self.openssl(["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                      "-subj", "/CN=formrow test authority", "-keyout", "ca.key", "-out", "ca.pem"])

    def openssl(self, arguments):
        subprocess.run(["openssl"] + arguments, cwd=self.folder, check=True,
                       capture_output=True)

    def certificate(self, name, host, signed=True):
        """A key and certificate for host: signed by the authority, or by itself."""
        (self.folder / f"{name}.ext").write_text(f"subjectAltName=DNS:{host}\n")
        self.openssl(["req", "-newkey", "rsa:2048", "-nodes", "-subj", f"/CN={host}",
                      "-keyout", f"{name}.key", "-out", f"{name}.csr"])
        if signed:
            self.openssl(["x509", "-req", "-in", f"{name}.csr", "-CA", "ca.pem", "-CAkey",
                          "ca.key", "-CAcreateserial", "-days", "2", "-extfile", f"{name}.ext",
                          "-out", f"{name}.pem"])
        else:
            self.openssl(["x509", "-req", "-in", f"{name}.csr", "-signkey", f"{name}.key",
                          "-days", "2", "-extfile", f"{name}.ext", "-out", f"{name}.pem"])
        for part in ("key", "pem"):
            os.chmod(self.folder / f"{name}.{part}", 0o644)
        return self.folder / f"{name}.pem", self.folder / f"{name}.key"


class Office:
    """The delivering account, made as the guide makes it, with its programs installed; and an
    office account that opens the table."""

    def __init__(self, scratch, bin_folder):
        self.scratch = scratch
        self.remove()  # an earlier run's, if it was stopped
        made = shell(commands("delivering-account", [("anmeldung", ACCOUNT)]))
        if made.returncode != 0:
            sys.exit("mail_routes: the guide's command made no account: " + made.stderr)
        subprocess.run(["usermod", "-c", run_mark(), ACCOUNT], check=True)
        subprocess.run(["useradd", "--no-create-home", "-c", run_mark(), OFFICE_ACCOUNT],
                       check=True)
        entry = pwd.getpwnam(ACCOUNT)
        self.uid, self.gid = entry.pw_uid, entry.pw_gid
        self.home = Path(entry.pw_dir)
        self.bin = scratch / "bin"  # as the tarball installs them, side by side
        self.bin.mkdir()
        for program in ("formrow", "formrow-deliver") if bin_folder else ():
            shutil.copy2(bin_folder / program, self.bin / program)

    def chown(self, path):
        for root, folders, files in os.walk(path):
            for name in [root] + [os.path.join(root, f) for f in folders + files]:
                os.chown(name, self.uid, self.gid)

    def folder(self, name):
        """A folder for a route's table, set up by the guide's commands."""
        folder = self.scratch / name
        done = shell(commands("group-folder", [("anmeldung", ACCOUNT),
                                               ("erika", OFFICE_ACCOUNT),
                                               ("/srv/formulare", str(folder))]))
        if done.returncode != 0:
            sys.exit("mail_routes: the guide's folder commands failed: " + done.stderr)
        return folder

    def replacements(self, folder):
        """What stands for the office's own values in the guide's recipes."""
        return [("/usr/bin/formrow-deliver", f"{self.bin}/formrow-deliver"),
                ("/srv/formulare", str(folder))]

    def run(self, command, **options):
        """A command as the delivering account, with its home, as cron starts it."""
        env = {"HOME": str(self.home), "PATH": "/usr/bin:/bin", "LANG": "C.UTF-8"}
        return subprocess.run(["setpriv", f"--reuid={self.uid}", f"--regid={self.gid}",
                               "--init-groups", "--"] + command, env=env, cwd=self.home,
                              capture_output=True, **options)

    def write(self, path, text, mode=0o600):
        """A file of the delivering account's, in its home."""
        path.parent.mkdir(parents=True, exist_ok=True)
        os.chown(path.parent, self.uid, self.gid)
        path.write_text(text)
        os.chmod(path, mode)
        os.chown(path, self.uid, self.gid)

    @staticmethod
    def remove():
        for name in (ACCOUNT, OFFICE_ACCOUNT):
            subprocess.run(["userdel", "--remove", name], capture_output=True)
            subprocess.run(["groupdel", name], capture_output=True)
        shutil.rmtree(Path("/home") / ACCOUNT, ignore_errors=True)  # adduser's home for it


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


class Dovecot:
    """An IMAP mailbox of the delivering account, in a Maildir, over TLS on a port of its own."""

    def __init__(self, office, name, certificate, passdb=None, extra=""):
        """passdb: the text of Dovecot's settings that check a login in place of the test's
        password file (OAuth2 tokens). Besides IMAPS on port, plain IMAP on plain_port, where
        a login needs STARTTLS first (ssl = required). extra: more of Dovecot's settings."""
        self.office = office
        self.base = office.scratch / f"dovecot-{name}"
        self.base.mkdir()
        self.maildir = office.home / f"Maildir-{name}"
        for part in ("new", "cur", "tmp"):
            (self.maildir / part).mkdir(parents=True)
        office.chown(self.maildir)
        self.port = free_port()
        self.plain_port = free_port()
        cert, key = certificate
        (self.base / "users").write_text(f"office:{{PLAIN}}{PASSWORD}::::::\n")
        self.log = self.base / "dovecot.log"
        self.config = self.base / "dovecot.conf"
        passdb = passdb or ("passdb {\n  driver = passwd-file\n"
                            f"  args = scheme=PLAIN {self.base}/users\n}}")
        self.config.write_text(f"""
base_dir = {self.base}/run
state_dir = {self.base}/state
log_path = {self.log}
info_log_path = {self.log}
protocols = imap
listen = 127.0.0.1
ssl = required
ssl_cert = <{cert}
ssl_key = <{key}
first_valid_uid = 1
mail_location = maildir:{self.maildir}
{passdb}
userdb {{
  driver = static
  args = uid={office.uid} gid={office.gid} home={office.home}
}}
{extra}
service imap-login {{
  inet_listener imap {{
    port = {self.plain_port}
  }}
  inet_listener imaps {{
    port = {self.port}
    ssl = yes
  }}
}}
""")
        self.start()

    def start(self):
        """Starts the server (again, after stop())."""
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

    def logins(self):
        return self.log.read_text(errors="replace").count("Login: user=<office>")

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)


def hold_table(folder, office):
    """A spreadsheet's lock file beside the table, as a spreadsheet left open leaves it."""
    lock = folder / ".~lock.tabelle.csv#"
    lock.write_text(",Erika Muster,erika,pc-buero,15.12.2026 09:12,file:///home/erika;")
    os.chown(lock, office.uid, office.gid)
    return lock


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


class TokenAddress(http.server.BaseHTTPRequestHandler):
    """The provider's token address, standing in: renews a refresh token."""
    renewals = []

    def do_POST(self):
        body = self.rfile.read(int(self.headers["Content-Length"])).decode()
        TokenAddress.renewals.append(body)
        answer = json.dumps({"access_token": "renewed-access-token", "expires_in": 3600}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)

    def log_message(self, *arguments):
        pass


def oauth2(office, failures):
    """getmail6 accepts the guide's OAuth2 configuration; its token helper renews an expired
    token at the token address and hands it over."""
    print("OAuth2 with getmail6's token helper:")
    helper = "/usr/bin/getmail-gmail-xoauth-tokens"
    done = subprocess.run([helper, "--help"], capture_output=True, text=True)
    check("the helper's --help names --init", "--init" in done.stdout, True, failures)
    server = http.server.HTTPServer(("127.0.0.1", 0), TokenAddress)
    threading.Thread(target=server.serve_forever, daemon=True).start()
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
        server.shutdown()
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


class Postfix:
    """Postfix listening for SMTP on the loopback, delivering for the delivering account."""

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
        self.log = self.config / "maillog"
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
maillog_file = {self.log}
maillog_file_prefixes = {self.config}
""")
        master = Path("/usr/share/postfix/master.cf.dist")
        lines = master.read_text().splitlines() if master.exists() else []
        (self.config / "master.cf").write_text(
            "\n".join(line for line in lines if not line.startswith("smtp      inet")) +
            f"\n127.0.0.1:{self.port} inet n - n - - smtpd\n"
            "postlog   unix-dgram n  -       n       -       1       postlogd\n")
        self.postfix(["set-permissions"])
        started = self.postfix(["start"])
        if started.returncode != 0:
            sys.exit("mail_routes: Postfix did not start: " + started.stderr.decode())
        for _ in range(200):
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)

    def postfix(self, command):
        return subprocess.run(["postfix", "-c", str(self.config)] + command, capture_output=True)

    def send(self, mails, domain="localhost"):
        import smtplib
        with smtplib.SMTP("127.0.0.1", self.port, timeout=30) as smtp:
            for mail in mails:
                smtp.sendmail("formular@example.org", [f"{ACCOUNT}@{domain}"], mail)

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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True, type=Path)
    args = parser.parse_args()
    if os.geteuid() != 0:
        print("mail_routes: SKIPPED: the mail servers are started as root")
        return 77
    missing = [p for p in ("dovecot", "getmail", "fetchmail", "formail", "postfix", "setfacl",
                           "adduser", "openssl")
               if shutil.which(p) is None and not Path("/usr/sbin", p).exists()]
    if missing:
        sys.exit(f"mail_routes: not installed: {' '.join(missing)} (scripts/install-deps.sh)")
    scratch = scratch_of_run("formrow-routes-")
    os.chmod(scratch, 0o755)
    office = Office(scratch, args.bin.resolve())
    authority = Authority(scratch)
    certificate = authority.certificate("localhost", "localhost")
    failures = []
    started = time.monotonic()
    try:
        group_check(office, failures)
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
        oauth2(office, failures)
        imap_backlog(office, authority, certificate, failures)
        mbox_backlog(office, failures)
        record_rights(office, failures)
        postfix = Postfix(office)
        try:
            postfix_route(office, postfix, "forward", failures)
            postfix_route(office, postfix, "transport", failures)
        finally:
            postfix.stop()
            if failures and postfix.log.exists():
                print(postfix.log.read_text()[-3000:])
    finally:
        office.remove()
        shutil.rmtree(scratch, ignore_errors=True)
    print(f"mail_routes: {len(failures)} failed, in {time.monotonic() - started:.1f} s")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
