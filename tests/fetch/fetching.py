"""formrow-fetch's folders against the mail servers of a run (mail_servers.py): its settings as
the guide writes them, its password where the guide puts it, its runs, natively or under Wine;
what the fetch tests share besides (a spam, the read marks of a Dovecot's mails, the command
line of the Linux program or the Windows one).
"""
import argparse
import os
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from guide_recipes import recipe  # noqa: E402
from mail_servers import PASSWORD  # noqa: E402

SPAM = b"From: deals@spam.example\nSubject: Angebot\nMessage-ID: <spam-1@spam.example>\n\nJetzt kaufen!\n"


class Fetch:
    """formrow-fetch with its folder and settings: the guide's settings, with the test's server,
    account and password file, and the test authority in ca_file. On Windows the password is in
    the Credential Manager, under the name the guide's cmdkey line gives it."""

    def __init__(self, program, runner, store_credential, scratch, name, authority):
        self.program, self.runner, self.store_credential = program, runner, store_credential
        self.folder = scratch / name
        self.folder.mkdir()
        self.password_file = scratch / f"{name}.password"
        self.password_file.write_text(PASSWORD + "\n")
        os.chmod(self.password_file, 0o600)
        self.ca = authority.ca
        self.credential(PASSWORD)

    def credential(self, password):
        if self.runner:
            cmdkey = recipe("fetch-cmdkey").split()
            target = next(w for w in cmdkey if w.startswith("/generic:"))[9:]
            target = target.replace("imap.example.org", "localhost")
            subprocess.run(self.runner + [str(self.store_credential), target, "office", password],
                           check=True, capture_output=True)

    def settings(self, port, extra="", oauth2=None):
        """The guide's settings for the test's server; oauth2: the guide's OAuth2 lines in place
        of the password's."""
        password = "" if self.runner else f"password_file = {self.password_file}"
        lines = [("server = imap.example.org", f"server = localhost\nport = {port}"),
                 ("account = anmeldung@example.org", "account = office"),
                 ("password_file = /home/anmeldung/.formrow-fetch-password",
                  oauth2.rstrip("\n") if oauth2 else password)]
        if extra:
            lines.append(("after = keep\n", extra))
        (self.folder / "formrow-fetch.conf").write_text(
            recipe("fetch-settings", lines) + f"ca_file = {self.path(self.ca)}\n")

    def path(self, path):
        return f"Z:{path}" if self.runner else str(path)

    def run(self, timeout=300):
        command = [str(self.program), self.path(self.folder)]
        done = subprocess.run(self.runner + command, capture_output=True, timeout=timeout)
        protocol = (self.folder / "formrow-fetch.txt").read_bytes().decode(errors="replace") \
            if (self.folder / "formrow-fetch.txt").exists() else ""
        return done.returncode, protocol

    def kept(self):
        kept = self.folder / "nicht-eingetragen"
        return sorted(os.listdir(kept)) if kept.exists() else []


def read_marks(dovecot):
    """The names of the mails in the Maildir with their flags: read (S) or not."""
    marks = {}
    for part in ("new", "cur"):
        for name in os.listdir(dovecot.maildir / part):
            base, _, flags = name.partition(":2,")
            marks[base.split(",")[0]] = "S" in flags
    return marks


def parser(*more):
    """The command line of a fetch test: the program, and for the Windows one the runner and
    the store-credential helper; more: (name, help) of further paths the test takes."""
    arguments = argparse.ArgumentParser()
    arguments.add_argument("--program", required=True, type=Path)
    arguments.add_argument("--runner", nargs=2, default=None)
    arguments.add_argument("--store-credential", type=Path, default=None)
    for name, told in more:
        arguments.add_argument(name, type=Path, default=None, help=told)
    return arguments


def programs(args):
    """The Linux programs, side by side as the tarball installs them."""
    return [args.program, args.program.parent / "formrow"]


def setup(servers):
    """servers.make_fetch(name): a Fetch of the run, natively or under Wine (servers.runner)."""
    args = servers.args
    servers.runner = [args.runner[0], str(Path(args.runner[1]).resolve())] if args.runner else []
    program = args.program.resolve()

    def make_fetch(name):
        return Fetch(program, servers.runner, args.store_credential, servers.scratch, name,
                     servers.authority)
    make_fetch.authority = servers.authority
    make_fetch.program = program
    servers.make_fetch = make_fetch
