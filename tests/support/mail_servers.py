"""The harness of the tests that start mail servers: each test is a table of scenarios, each
scenario says which programs it needs and takes what it uses of this run from the harness,
which makes it the first time it is asked for and removes it at the end:

- the run's accounts (the delivering account made by the guide's command, an office account),
  the scratch folder, and what a killed run left behind;
- a test certificate authority and the certificate for localhost that it signs;
- Dovecot (IMAPS and STARTTLS, a password file or OAuth2 tokens checked at an address on the
  loopback), Postfix on the loopback, and web servers on the loopback (a provider's addresses);
- the checks (check), a form mail, the rows of a folder's table, a held table.

    main(TEST, SCENARIOS, parser): the test's command line (--only NAME... runs some scenarios),
    skipped (77) for anyone but root; exit 1 when a check failed.
"""
import argparse
import http.server
import json
import os
import pwd
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from guide_recipes import commands  # noqa: E402

TEST = Path(sys.argv[0]).stem  # the test's name, in what the harness says
# The servers that are running, each stopped at the end of the run at the latest.
RUNNING = []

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
            sys.exit(f"{TEST}: {what} ended at its start (exit {process.returncode})")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    sys.exit(f"{TEST}: {what} does not answer on port {port}")


def form_mail(route, number, to="anmeldung@example.org"):
    return (f"From: Anmeldeformular <formular@example.org>\n"
            f"To: {to}\n"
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

    def __init__(self, scratch, programs=()):
        self.scratch = scratch
        self.remove()  # an earlier run's, if it was stopped
        made = shell(commands("delivering-account", [("anmeldung", ACCOUNT)]))
        if made.returncode != 0:
            sys.exit(f"{TEST}: the guide's command made no account: " + made.stderr)
        subprocess.run(["usermod", "-c", run_mark(), ACCOUNT], check=True)
        subprocess.run(["useradd", "--no-create-home", "-c", run_mark(), OFFICE_ACCOUNT],
                       check=True)
        entry = pwd.getpwnam(ACCOUNT)
        self.uid, self.gid = entry.pw_uid, entry.pw_gid
        self.home = Path(entry.pw_dir)
        self.bin = scratch / "bin"  # as the tarball installs them, side by side
        self.bin.mkdir()
        for program in programs:
            shutil.copy2(program, self.bin / program.name)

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
            sys.exit(f"{TEST}: the guide's folder commands failed: " + done.stderr)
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
        RUNNING.append(self)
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
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=10)


def hold_table(folder, office=None):
    """A spreadsheet's lock file beside the table, as a spreadsheet left open leaves it."""
    lock = folder / ".~lock.tabelle.csv#"
    lock.write_text(",Erika Muster,erika,pc-buero,15.12.2026 09:12,file:///home/erika;")
    if office is not None:
        os.chown(lock, office.uid, office.gid)
    return lock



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
        RUNNING.append(self)
        if started.returncode != 0:
            sys.exit(f"{TEST}: Postfix did not start: " + started.stderr.decode())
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
        if self in RUNNING:
            self.postfix(["stop"])
            RUNNING.remove(self)


class JsonHandler(http.server.BaseHTTPRequestHandler):
    """A web server's handler that answers in JSON and logs nothing (a provider's addresses,
    standing in)."""

    def answer(self, status, data, location=None):
        body = json.dumps(data).encode()
        self.send_response(status)
        if location:
            self.send_header("Location", location)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *arguments):
        pass


def serve(handler, certificate=None):
    """A web server on a free port of the loopback (HTTPS with certificate, a (cert, key)
    pair), each request in a thread of its own, serving until the run ends."""
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    if certificate:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(str(certificate[0]), str(certificate[1]))
        server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()

    def stop():
        """Ends the serving (once; a later call does nothing)."""
        if server in RUNNING:
            RUNNING.remove(server)
            server.shutdown()
            server.server_close()
    server.stop = stop
    RUNNING.append(server)
    return server


def token_checking_dovecot(office, name, certificate, check_url):
    """A Dovecot that lets in with OAuth2 (XOAUTH2, OAUTHBEARER) whoever holds a token that
    the provider, asked at check_url (RFC 7662 introspection), says is active."""
    settings = office.scratch / f"dovecot-{name}.conf.ext"
    settings.write_text(
        f"introspection_mode = post\nintrospection_url = {check_url}\n"
        "username_attribute = username\nactive_attribute = active\nactive_value = true\n"
        "force_introspection = yes\n")
    passdb = ("auth_mechanisms = xoauth2 oauthbearer\npassdb {\n  driver = oauth2\n"
              f"  mechanisms = xoauth2 oauthbearer\n  args = {settings}\n}}")
    return Dovecot(office, name, certificate, passdb)


class Scenario:
    """One scenario of a test: its name (for --only), what it does with the harness's run
    (run(servers)), the programs it needs, and when it runs (when(args): for the command line
    given; always where it is None). beside: it runs in a thread while the others run."""

    def __init__(self, name, run, needs=(), when=None, beside=False):
        self.name, self.run, self.needs = name, run, tuple(needs)
        self.when, self.beside = when, beside


def native(args):
    """Whether the test runs the Linux programs (not a Windows build under Wine, --runner)."""
    return not getattr(args, "runner", None)


class Servers:
    """What the scenarios of this run use, each made when it is first asked for: the scratch
    folder, the accounts (office), the authority and the certificate for localhost. args: the
    test's command line; programs: the Linux programs that the office installs side by side
    (formrow, formrow-deliver, formrow-fetch: their paths), none under Wine."""

    def __init__(self, args, programs=()):
        self.args = args
        self.programs = list(programs)
        self.failures = []
        self._scratch = self._office = self._authority = self._certificate = None

    @property
    def scratch(self):
        if self._scratch is None:
            self._scratch = scratch_of_run(f"formrow-{TEST.replace('_', '-')}-")
            os.chmod(self._scratch, 0o755)
        return self._scratch

    @property
    def office(self):
        if self._office is None:
            self._office = Office(self.scratch, self.programs)
            self._office.ca = self.authority.ca
        return self._office

    @property
    def authority(self):
        if self._authority is None:
            self._authority = Authority(self.scratch)
        return self._authority

    @property
    def certificate(self):
        if self._certificate is None:
            self._certificate = self.authority.certificate("localhost", "localhost")
        return self._certificate

    def remove(self):
        """Every server still running stopped, the accounts and the scratch folder removed."""
        for server in reversed(RUNNING[:]):
            try:
                server.stop()
            except Exception as error:  # noqa: BLE001 (the rest is removed all the same)
                print(f"{TEST}: stopping {type(server).__name__}: {error}")
        RUNNING.clear()
        if self._office is not None:
            self._office.remove()
        if self._scratch is not None:
            shutil.rmtree(self._scratch, ignore_errors=True)


def main(scenarios, parser=None, programs=lambda args: (), setup=None):
    """Runs the scenarios that --only names (all where it is not given; each only when its when
    says) and says how many checks failed. programs(args): the Linux programs that the office
    installs (none under Wine); setup(servers): what the test adds to the run before its first
    scenario."""
    parser = parser or argparse.ArgumentParser()
    parser.add_argument("--only", nargs="*", default=None, help="the scenarios to run")
    args = parser.parse_args()
    known = {scenario.name for scenario in scenarios}
    unknown = set(args.only or ()) - known
    if unknown:
        parser.error(f"no scenario {', '.join(sorted(unknown))}")
    if os.geteuid() != 0:
        print(f"{TEST}: SKIPPED: the servers and accounts are made as root")
        return 77
    chosen = [s for s in scenarios if (args.only is None or s.name in args.only) and
              (s.when is None or s.when(args))]
    missing = sorted({p for s in chosen for p in s.needs
                      if shutil.which(p) is None and not Path("/usr/sbin", p).exists()})
    if missing:
        sys.exit(f"{TEST}: not installed: {' '.join(missing)} (scripts/install-deps.sh)")
    servers = Servers(args, programs(args) if native(args) else [])
    if setup:
        setup(servers)
    started = time.monotonic()
    beside = [threading.Thread(target=s.run, args=(servers,)) for s in chosen if s.beside]
    try:
        for thread in beside:
            thread.start()
        for scenario in chosen:
            if not scenario.beside:
                scenario.run(servers)
        for thread in beside:
            thread.join()
    finally:
        servers.remove()
    failures = servers.failures
    print(f"{TEST}: {len(failures)} failed, in {time.monotonic() - started:.1f} s")
    return 1 if failures else 0
