#!/usr/bin/env python3
"""formrow-fetch against what an office's mailbox really is: large, shared with a mail program
that changes flags meanwhile, renumbered by its server, with folders named in IMAP's modified
UTF-7, on a server that may stall or break off; and settings that others may change. The Linux
program natively, or formrow-fetch.exe under Wine (--runner), each:

- a mailbox of 5,000 mails (written into Dovecot's Maildir directly; the table on tmpfs): a
  first run stores every row, a second finds nothing new (Windows: 10 new among 4,990 taken);
  (Linux) a run of 350 slow mails: a progress line every 10 seconds to its end;
- a second IMAP session toggling flags while a run takes 50 unread mails: all stay unread;
- the server's UIDVALIDITY changed between runs, new mails under the old UIDs: each taken;
- a folder "Formulare für Kurse" and one "Geprüft" made by a mail program: taken from the one
  and moved to the other; a folder that is not there named at the start (78), nothing taken;
- after = move and after = delete, formrow-fetch killed at each of its writes in turn
  (strace's fault injection, Linux) and run again: each registration one row, each mail
  moved or deleted once, none left flagged \\Deleted;
- STARTTLS on the plain port before the login;
- a server that names fewer UIDs than its mails: 75, and the state keeps what it knew; one that
  trickles a mail's bytes: that mail given up within its bound, the others taken over a new
  connection; one that answers no fetch (Linux): a SIGTERM ends the run at once, its protocol
  saying so, and no core dump;
- a password command that hangs: ended after a minute, 75, the folder free again (beside the
  other parts, to save that minute);
- OAuth2 by formrow-fetch itself, at a provider on the loopback: --sign-in with a browser
  (PKCE checked), a run with the grant kept (Dovecot checks the access token at the provider),
  the grant renewed and kept anew, a revoked grant (77), the device code, a provider away (75);
- a settings file that others may change: its command not run (78), also one that the account
  made in the guide's shared folder, until the guide's chmod; a token command that says the
  grant is gone: 77 "sign in again"; one that fails now and then: 75; 77 and 75 told apart by
  the exit status alone;
- a server whose answers are no mails (a literal of 2^63 bytes, BODY[HEADER], BODY[] NIL, BYE
  inside the literal) or that cannot check the login now (UNAVAILABLE: 75);
- (Linux) a colleague in the folder's group replacing the settings (her server, her password
  file, OAuth2), the CA file or the state: nothing used, nothing sent (78); a relative ca_file
  read from the folder; the state written the account's alone;
- (Linux) an account that /etc/passwd does not hold under a desktop's nsswitch.conf: no name
  service module opened; the formrow of each mail inherits no socket; the same account cannot
  read formrow-fetch's /proc files; after = move on a server without MOVE, killed or ended by
  SIGTERM at each write: each mail once in move_to; a stray and a slow request at the sign-in's
  loopback ignored; a grant file the group may read refused.

    fetch_office.py --program PATH_OF_FORMROW_FETCH
                    [--runner WINE_RUN PREFIX --store-credential PATH --secret-command PATH]
                    [--only SCENARIO ...]  (large progress flags validity folders killed
                                            starttls short hostile trickle stall commands
                                            shared colleague nss descriptors undumpable signin
                                            application hanging)

The servers, accounts and certificates are the harness's (support/mail_servers.py). Runs as root
(the servers are started as root); skipped (77) for anyone else.
"""
import base64
import hashlib
import imaplib
import json
import os
import re
import resource
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.parse
import urllib.request
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
sys.path.insert(0, str(Path(__file__).resolve().parent))
import fetching  # noqa: E402
import mail_servers  # noqa: E402
from fetching import SPAM, read_marks  # noqa: E402
from guide_recipes import commands as commands_of  # noqa: E402
from guide_recipes import recipe  # noqa: E402
from mail_servers import (Dovecot, JsonHandler, Scenario, check, form_mail, main,  # noqa: E402
                          native, rows, serve, token_checking_dovecot)

MAILBOX_KEY = "localhost office "  # how the state names the test's mailbox, before the folder


def settings_text(fetch, port, lines):
    """Settings of the test's server and account, with these lines besides."""
    return (f"server = localhost\nport = {port}\naccount = office\n"
            f"ca_file = {fetch.path(fetch.ca)}\n" + "".join(line + "\n" for line in lines))


def password_lines(fetch):
    return [] if fetch.runner else [f"password_file = {fetch.password_file}"]


def imap_session(dovecot, ca):
    """An IMAP session of the office's account, as a mail program opens one."""
    context = ssl.create_default_context(cafile=str(ca))
    session = imaplib.IMAP4_SSL("localhost", dovecot.port, ssl_context=context)
    session.login("office", mail_servers.PASSWORD)
    return session


def maildir_names(folder):
    return [name for part in ("new", "cur") if (folder / part).is_dir()
            for name in os.listdir(folder / part)]


def large_mailbox(make_fetch, office, certificate, failures):
    count = 5000
    print(f"a mailbox of {count} mails:")
    dovecot = Dovecot(office, "large", certificate)
    tmpfs = mail_servers.scratch_of_run("formrow-large-", "/dev/shm")
    try:
        for number in range(1, count + 1):
            (dovecot.maildir / "cur" / f"{1765800000 + number}.{number}.large:2,").write_bytes(
                form_mail("large", number))
        office.chown(dovecot.maildir)
        fetch = make_fetch("large-table")
        fetch.folder = tmpfs
        lines = password_lines(fetch)
        (tmpfs / "formrow-fetch.conf").write_text(settings_text(fetch, dovecot.port, lines))
        taken = 0
        if fetch.runner:  # a Windows delivery takes 10 times as long: 10 new among the rest
            session = imap_session(dovecot, fetch.ca)
            session.select("INBOX", readonly=True)
            validity = session.response("UIDVALIDITY")[1][0].decode()
            _, found = session.uid("SEARCH", "ALL")
            session.logout()
            uids = [int(uid) for uid in found[0].split()]
            taken = count - 10
            (tmpfs / ".formrow-fetch-uids").write_text(
                f"mailbox {MAILBOX_KEY}INBOX\nuidvalidity {validity}\n" +
                "".join(f"uid {uid}\n" for uid in uids[:taken]))
        started = time.monotonic()
        if fetch.runner:
            status, protocol = fetch.run()
        else:  # standard error into a log file, as the guide's crontab line has it
            log = tmpfs.parent / f"{tmpfs.name}.log"
            with open(log, "w") as errors:
                process = subprocess.Popen([str(fetch.program), str(tmpfs)], stderr=errors)
                time.sleep(5)
                meanwhile = (tmpfs / "formrow-fetch.txt").read_text(errors="replace")
                status = process.wait(timeout=600)
            protocol = (tmpfs / "formrow-fetch.txt").read_text(errors="replace")
            check("the protocol as the run goes: mails, no summary yet",
                  ("\nmail " in meanwhile, "done:" in meanwhile), (True, False), failures)
            # A line every 100 mails or 10 seconds, whichever is later: none in a run shorter
            # than 10 s (progress_as_it_goes follows a long run to its end).
            progress = [line for line in log.read_text().splitlines() if "mails taken in" in line]
            ran = time.monotonic() - started
            check(f"progress on standard error, at least every 10 seconds ({ran:.0f} s)",
                  len(progress) >= int(ran) // 10 - 1 and (ran < 11 or len(progress) > 0), True,
                  failures)
            print("    " + (progress[0] if progress else "(no progress line)"))
            log.unlink()
        took = time.monotonic() - started
        check("first run: exit 0", status, 0, failures)
        check("first run: every mail seen",
              f"{count} mails, {count - taken} not handed over yet" in protocol, True, failures)
        stored = rows(tmpfs)
        check("first run: a row for each mail not taken before", (len(stored), len(set(stored))),
              (count - taken, count - taken), failures)
        print(f"    {count - taken} mails in {took:.1f} s")
        status, protocol = fetch.run()
        check("again: exit 0, nothing new", (status, f"{count} mails, 0 not handed over yet" in
                                            protocol), (0, True), failures)
        check("again: no row more", len(rows(tmpfs)), count - taken, failures)
    finally:
        dovecot.stop()
        shutil.rmtree(tmpfs, ignore_errors=True)


def progress_as_it_goes(make_fetch, office, certificate, failures):
    """(Linux) A run of more than half a minute (each mail's formrow slowed by a tenth of a
    second): its progress lines on standard error come every 10 seconds to its end, not only in
    its first ten."""
    count = 350
    print(f"progress lines through a run of {count} slow mails:")
    dovecot = Dovecot(office, "progress", certificate)
    slowed = office.scratch / "slowed-bin"
    try:
        for number in range(1, count + 1):
            (dovecot.maildir / "cur" / f"{1765800000 + number}.{number}.progress:2,").write_bytes(
                form_mail("progress", number))
        office.chown(dovecot.maildir)
        # formrow-fetch starts the formrow beside it: here one that takes its time.
        slowed.mkdir()
        shutil.copy2(make_fetch.program, slowed / "formrow-fetch")
        (slowed / "formrow").write_text(
            f"#!/bin/sh\n/bin/sleep 0.1\nexec {make_fetch.program.parent / 'formrow'} \"$@\"\n")
        os.chmod(slowed / "formrow", 0o755)
        fetch = make_fetch("progress-table")
        (fetch.folder / "formrow-fetch.conf").write_text(
            settings_text(fetch, dovecot.port, password_lines(fetch)))
        # Standard error into a log file, as the guide's crontab line has it.
        log = office.scratch / "progress.log"
        with open(log, "w") as errors:
            started = time.monotonic()
            process = subprocess.Popen([str(slowed / "formrow-fetch"), str(fetch.folder)],
                                       stderr=errors)
            status = process.wait(timeout=300)
            took = time.monotonic() - started
            said = [re.search(r"(\d+) of \d+ mails taken in ([\d.]+) s", line)
                    for line in log.read_text(errors="replace").splitlines()
                    if "mails taken in" in line]
        check("exit 0, a row for each mail", (status, len(rows(fetch.folder))), (0, count),
              failures)
        # As the program decided them (the mails and seconds each line says): a line once 100
        # mails and 10 s have passed since the last, at the first mail after both, so that a
        # loaded machine, which takes longer for 100 mails, is no fault; and lines to its end.
        points = [(0, 0.0)] + [(int(m.group(1)), float(m.group(2))) for m in said if m]
        late = [(a, b) for a, b in zip(points, points[1:])
                if b[0] - a[0] < 100 or b[1] - a[1] < 10 or
                (b[0] - a[0] > 100 and b[1] - a[1] >= 13)]
        check(f"a run of more than 30 s ({took:.0f} s): a progress line each 100 mails and 10 s "
              f"to its end (lines at {', '.join(f'{n} mails, {t:.1f} s' for n, t in points[1:])})",
              (took > 30, len(points) - 1 >= 2, late, count - points[-1][0] <= 200),
              (True, True, [], True), failures)
    finally:
        dovecot.stop()
        shutil.rmtree(slowed, ignore_errors=True)


def flags_meanwhile(make_fetch, office, certificate, failures):
    print("a mail program toggling flags while 50 unread mails are taken:")
    dovecot = Dovecot(office, "flags", certificate)
    try:
        dovecot.put([SPAM.replace(b"spam-1", f"spam-{n}".encode()) for n in range(10)],
                    read=True)
        dovecot.put([form_mail("flags", n) for n in range(1, 51)])
        unread_before = {name for name, read in read_marks(dovecot).items() if not read}
        fetch = make_fetch("flags-table")
        # The folder opened for changes (the mails are flagged once taken): a fetch that set
        # read marks would set them here.
        fetch.settings(dovecot.port, "after = flag\n")
        session = imap_session(dovecot, fetch.ca)
        session.select("INBOX")
        stop = threading.Event()
        toggled = [0]

        def toggle():
            while not stop.is_set():
                session.store("1:10", "-FLAGS", "(\\Seen)")
                session.store("11:60", "+FLAGS", "(\\Answered)")
                session.store("1:10", "+FLAGS", "(\\Seen)")
                session.store("11:60", "-FLAGS", "(\\Answered)")
                session.noop()
                toggled[0] += 1

        toggler = threading.Thread(target=toggle)
        toggler.start()
        try:
            status, protocol = fetch.run()
        finally:
            stop.set()
            toggler.join()
            session.logout()
        check("exit 0", status, 0, failures)
        check("50 rows", len(rows(fetch.folder)), 50, failures)
        check("the mail program changed flags meanwhile", toggled[0] > 0, True, failures)
        marks = read_marks(dovecot)
        check("the 50 still unread", sorted(n for n in unread_before if marks.get(n)), [],
              failures)
        flagged = [name for part in ("new", "cur") for name in os.listdir(dovecot.maildir / part)
                   if "F" in name.partition(":2,")[2]]
        check("all 60 flagged (the 10 kept aside too), as after = flag says", len(flagged), 60,
              failures)
    finally:
        dovecot.stop()


def new_uid_validity(make_fetch, office, certificate, failures):
    print("the server's UIDVALIDITY changed, new mails under the old UIDs:")
    dovecot = Dovecot(office, "validity", certificate)
    try:
        fetch = make_fetch("validity-table")
        fetch.settings(dovecot.port)
        dovecot.put([form_mail("validity", 1), form_mail("validity", 2)])
        status, protocol = fetch.run()
        check("first: exit 0, two rows", (status, len(rows(fetch.folder))), (0, 2), failures)
        state = (fetch.folder / ".formrow-fetch-uids").read_text()
        dovecot.stop()
        # The mailbox renumbered as a server does after its index was lost: the old mails gone,
        # two new ones under UIDs 1 and 2, a new UIDVALIDITY.
        for name in maildir_names(dovecot.maildir):
            for part in ("new", "cur"):
                (dovecot.maildir / part / name).unlink(missing_ok=True)
        for name in os.listdir(dovecot.maildir):
            if name.startswith("dovecot"):
                os.unlink(dovecot.maildir / name)
        old = int(state.split("uidvalidity ")[1].split()[0])
        dovecot.put([form_mail("validity", 3), form_mail("validity", 4)])
        names = sorted(maildir_names(dovecot.maildir))
        uidlist = dovecot.maildir / "dovecot-uidlist"
        uidlist.write_text(f"3 V{old + 1000} N3 G{os.urandom(16).hex()}\n" +
                           "".join(f"{uid} :{name}\n" for uid, name in enumerate(names, 1)))
        office.chown(dovecot.maildir)
        dovecot.start()
        status, protocol = fetch.run()
        check("after: exit 0", status, 0, failures)
        if status != 0:
            print(protocol + dovecot.log.read_text(errors="replace")[-3000:])
        check("after: both new mails taken", (len(rows(fetch.folder)),
                                              len(set(rows(fetch.folder)))), (4, 4), failures)
        check("after: the state names the new UIDVALIDITY",
              f"uidvalidity {old + 1000}\n" in (fetch.folder / ".formrow-fetch-uids").read_text(),
              True, failures)
    finally:
        dovecot.stop()


def folder_names(make_fetch, office, certificate, failures):
    print("folders named as a mail program names them:")
    dovecot = Dovecot(office, "folders", certificate)
    try:
        session = imap_session(dovecot, mail_routes_ca(make_fetch))
        for name in ("Formulare f&APw-r Kurse", "Gepr&APw-ft"):  # as a mail program makes them
            session.create(f'"{name}"')
        for number in (1, 2):
            session.append('"Formulare f&APw-r Kurse"', None, None,
                           form_mail("folders", number).replace(b"\n", b"\r\n"))
        session.append('"Formulare f&APw-r Kurse"', None, None, SPAM.replace(b"\n", b"\r\n"))
        session.logout()
        fetch = make_fetch("folders-table")
        base = password_lines(fetch) + ["mailbox = Formulare für Kurse", "after = move"]
        for what, move_to, says in (
                ("a folder that is not there", "Gepruft", "move_to = Gepruft is not in"),
                ("one named in UTF-8", "Geprüft", None)):
            (fetch.folder / "formrow-fetch.conf").write_text(
                settings_text(fetch, dovecot.port, base + [f"move_to = {move_to}"]),
                encoding="utf-8")
            status, protocol = fetch.run()
            if says:
                check(f"{what}: exit 78", status, 78, failures)
                check(f"{what}: named", says in protocol, True, failures)
                check(f"{what}: nothing taken", len(rows(fetch.folder)), 0, failures)
                print("    " + protocol.splitlines()[-1])
                continue
            check(f"{what}: exit 0", status, 0, failures)
            check(f"{what}: the rows", len(rows(fetch.folder)), 2, failures)
        session = imap_session(dovecot, mail_routes_ca(make_fetch))
        counts = [session.status(f'"{name}"', "(MESSAGES)")[1][0].decode()
                  for name in ("Formulare f&APw-r Kurse", "Gepr&APw-ft")]
        session.logout()
        check("the registrations moved to Geprüft, the spam stays",
              [c.split("MESSAGES ")[1].rstrip(")") for c in counts], ["1", "2"], failures)
        (fetch.folder / "formrow-fetch.conf").write_text(
            settings_text(fetch, dovecot.port, password_lines(fetch) + ["mailbox = Anmeldungen"]))
        status, protocol = fetch.run()
        check("a mailbox that is not there: exit 78", status, 78, failures)
        check("a mailbox that is not there: named", "mailbox = Anmeldungen cannot be opened" in
              protocol, True, failures)
    finally:
        dovecot.stop()


def mail_routes_ca(make_fetch):
    return make_fetch.authority.ca


# Dovecot's capabilities without MOVE (RFC 6851): a move is a copy, then the original deleted.
WITHOUT_MOVE = ("imap_capability = IMAP4rev1 SASL-IR LOGIN-REFERRALS ID ENABLE IDLE SORT "
                "THREAD=REFERENCES MULTIAPPEND UNSELECT CHILDREN NAMESPACE UIDPLUS "
                "LIST-EXTENDED I18NLEVEL=1 ESEARCH SEARCHRES WITHIN CONTEXT=SEARCH LIST-STATUS "
                "BINARY SPECIAL-USE")


def killed_at_each_write(make_fetch, office, certificate, failures):
    """formrow-fetch killed at its first write, then at its second, and so on until a run
    ends by itself; after each killed run a run of its own. Each walk in a mailbox folder of
    its own (two registrations and a spam), so that the walks do not meet. after = move also
    on a server without MOVE, killed and ended by SIGTERM: each mail once in move_to."""
    walks = [("move", "KILL", ""), ("delete", "KILL", ""), ("copy", "KILL", WITHOUT_MOVE),
             ("copy", "TERM", WITHOUT_MOVE)]
    for after, kill, extra in walks:
        dovecot = Dovecot(office, f"killed-{after}-{kill}", certificate, extra=extra)
        try:
            killed_walk(make_fetch, office, dovecot, after, kill, failures)
        finally:
            dovecot.stop()


def killed_walk(make_fetch, office, dovecot, after, kill, failures):
    if True:
        if True:
            print(f"after = {after}, {kill} at each write:")
            killed = 0
            for step in range(1, 400):
                name = f"walk-{after}-{kill}-{step}"
                done_folder = f"done-{after}-{kill}-{step}"
                for folder in (name, done_folder):
                    for part in ("new", "cur", "tmp"):
                        (dovecot.maildir / f".{folder}" / part).mkdir(parents=True)
                mails = [form_mail(name, 1), form_mail(name, 2),
                         SPAM.replace(b"spam-1", name.encode())]
                for number, mail in enumerate(mails):
                    (dovecot.maildir / f".{name}" / "new" / f"{number}.{name}").write_bytes(mail)
                office.chown(dovecot.maildir)
                fetch = make_fetch(f"{name}-table")
                moves = after in ("move", "copy")
                lines = password_lines(fetch) + [f"mailbox = {name}",
                                                 f"after = {'move' if moves else after}"]
                if moves:
                    lines.append(f"move_to = {done_folder}")
                (fetch.folder / "formrow-fetch.conf").write_text(
                    settings_text(fetch, dovecot.port, lines))
                walk = subprocess.run(
                    ["strace", "-qq", "-o", "/dev/null", "-e", "trace=write,writev,sendto",
                     "-e", f"inject=write,writev,sendto:signal={kill}:when={step}",
                     str(fetch.program), str(fetch.folder)], capture_output=True, timeout=300)
                ended_by_itself = walk.returncode in (0, 75) and (
                    kill == "KILL" or b"ended by a signal" not in walk.stderr)
                status, protocol = fetch.run()
                left = maildir_names(dovecot.maildir / f".{name}")
                moved = maildir_names(dovecot.maildir / f".{done_folder}")
                stored = rows(fetch.folder)
                deleted_flag = [n for n in left if ":2," in n and "T" in n.split(":2,")[1]]
                expected = ((2, 2), 1 if moves else 0, 2 if moves else 0, [])
                got = ((len(stored), len(set(stored))), len(left), len(moved), deleted_flag)
                if got != expected or status != 0:
                    check(f"killed at write {step}: exit, rows, left, moved, flagged \\Deleted",
                          (status,) + got, (0,) + expected, failures)
                    print("    " + "\n    ".join(protocol.splitlines()))
                    print(dovecot.log.read_text(errors="replace")[-2000:])
                if ended_by_itself:
                    break
                killed += 1
            check(f"after = {after}, {kill}: runs killed, then one that ended by itself",
                  killed > 10, True, failures)
            print(f"    {killed} runs killed, each completed by the next")


def state_uids(text):
    """The UIDs that a state (.formrow-fetch-uids) names as taken: "uid N", "uid N:M", and those
    whose step is still to do."""
    uids = set()
    for line in text.splitlines():
        word, _, rest = line.partition(" ")
        number = rest.split(" ")[0]
        if word == "uid" and ":" in number:
            first, last = number.split(":")
            uids.update(range(int(first), int(last) + 1))
        elif word in ("uid", "after", "copying", "copied") and number.isdigit():
            uids.add(int(number))
    return uids


class ScriptedServer:
    """An IMAP server over TLS on the loopback that answers from a script: it names fewer UIDs
    than it holds mails, trickles a mail's bytes, or answers no fetch at all; each connection
    gets the same mailbox."""

    def __init__(self, certificate, mails, search=None, trickle=None, stall=False, answers=None,
                 login="OK", select="OK"):
        """answers: for a UID, how its fetch is answered: "huge" (a literal of 2^63 bytes that
        never ends), "header" (BODY[HEADER] alone), "nil" (BODY[] NIL), "bye" (BYE inside the
        literal, then the connection closed). login, select: the answers to the login and to
        the folder's EXAMINE or SELECT."""
        self.mails, self.search, self.trickle, self.stall = mails, search, trickle, stall
        self.answers, self.login, self.select = answers or {}, login, select
        self.fetched = []  # the UIDs asked for, in order
        self.commands = []  # every command, in order
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(str(certificate[0]), str(certificate[1]))
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.connections = 0
        self.stopped = threading.Event()
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while not self.stopped.is_set():
            try:
                plain, _ = self.listener.accept()
            except OSError:
                return
            self.connections += 1
            threading.Thread(target=self.talk, args=(plain,), daemon=True).start()

    def talk(self, plain):
        try:
            with self.context.wrap_socket(plain, server_side=True) as tls:
                reader = tls.makefile("rb")
                tls.sendall(b"* OK scripted server ready\r\n")
                for line in reader:
                    tag, _, command = line.decode().rstrip("\r\n").partition(" ")
                    self.commands.append(command)
                    word = command.split(" ")[0].upper()
                    if word == "CAPABILITY":
                        tls.sendall(b"* CAPABILITY IMAP4rev1 SASL-IR AUTH=PLAIN\r\n")
                    elif word == "AUTHENTICATE" and self.login != "OK":
                        tls.sendall(f"{tag} {self.login}\r\n".encode())
                        continue
                    elif word in ("EXAMINE", "SELECT") and self.select != "OK":
                        tls.sendall(f"{tag} {self.select}\r\n".encode())
                        continue
                    elif word in ("EXAMINE", "SELECT"):
                        tls.sendall(f"* {len(self.mails)} EXISTS\r\n* OK [UIDVALIDITY 7] x\r\n"
                                    .encode())
                    elif command.upper().startswith("UID SEARCH"):
                        uids = self.search or list(range(1, len(self.mails) + 1))
                        tls.sendall(("* SEARCH " + " ".join(map(str, uids)) + "\r\n").encode())
                    elif command.upper().startswith("UID FETCH") and self.stall:
                        self.stopped.wait()
                        return
                    elif command.upper().startswith("UID FETCH"):
                        uid = int(command.split(" ")[2])
                        self.fetched.append(uid)
                        mail = self.mails[uid - 1].replace(b"\n", b"\r\n")
                        answer = self.answers.get(uid)
                        if "HEADER.FIELDS" in command.upper() and answer != "huge":
                            # The header lines a mail program lists the mail by, as asked.
                            wanted = ("date:", "from:", "subject:")
                            head = b"".join(line + b"\r\n" for line in
                                            mail.split(b"\r\n\r\n")[0].split(b"\r\n")
                                            if line.lower().startswith(
                                                tuple(w.encode() for w in wanted))) + b"\r\n"
                            tls.sendall(f"* {uid} FETCH (UID {uid} BODY[HEADER.FIELDS (DATE "
                                        f"FROM SUBJECT)] {{{len(head)}}}\r\n".encode() + head +
                                        f")\r\n{tag} OK done\r\n".encode())
                            continue
                        if answer == "huge":
                            # 100 MB of the 2^63 bytes announced, then nothing more: a reader
                            # that takes them has filled no disk when it is given up.
                            tls.sendall(f"* {uid} FETCH (UID {uid} BODY[] "
                                        "{9223372036854775807}\r\n".encode())
                            for _ in range(1600):
                                if self.stopped.is_set():
                                    return
                                tls.sendall(b"x" * 65536)
                            self.stopped.wait()
                            return
                        if answer == "header":
                            head = mail.split(b"\r\n\r\n")[0] + b"\r\n\r\n"
                            tls.sendall(f"* {uid} FETCH (UID {uid} BODY[HEADER] {{{len(head)}}}"
                                        "\r\n".encode() + head + f")\r\n{tag} OK done\r\n"
                                        .encode())
                            continue
                        if answer == "nil":
                            tls.sendall(f"* {uid} FETCH (UID {uid} BODY[] NIL)\r\n{tag} OK done"
                                        "\r\n".encode())
                            continue
                        if answer == "bye":
                            tls.sendall(f"* {uid} FETCH (UID {uid} BODY[] {{{len(mail)}}}\r\n"
                                        .encode() + mail[:20] + b"\r\n* BYE going away\r\n")
                            return
                        tls.sendall(f"* {uid} FETCH (UID {uid} BODY[] {{{len(mail)}}}\r\n"
                                    .encode())
                        if self.trickle == uid:
                            for byte in mail:
                                if self.stopped.wait(0.5):
                                    return
                                tls.sendall(bytes([byte]))
                        tls.sendall(mail + b")\r\n")
                    elif word == "LOGOUT":
                        tls.sendall(f"* BYE\r\n{tag} OK bye\r\n".encode())
                        return
                    tls.sendall(f"{tag} OK done\r\n".encode())
        except (OSError, ssl.SSLError):
            pass

    def stop(self):
        self.stopped.set()
        self.listener.close()


def hostile_server(make_fetch, certificate, failures):
    """A server that answers a fetch with what no mail is: a literal of 2^63 bytes (not read,
    said once, not asked for again), BODY[HEADER] or BODY[] NIL for a mail it lists (left for
    later: 75), BYE inside the literal (the other mails over a new connection); and a login
    answered NO [UNAVAILABLE] (75: the password is not wrong)."""
    print("a server whose answers are no mails:")
    mails = [form_mail("hostile", n) for n in range(1, 4)]
    cases = [
        ("a literal of 2^63 bytes", {1: "huge"}, 0, "more than a run reads"),
        ("BODY[HEADER] for a mail it lists", {1: "header"}, 75, "holds none of its bytes"),
        ("BODY[] NIL for a mail it lists", {1: "nil"}, 75, "holds none of its bytes"),
        ("BYE inside the literal", {1: "bye"}, 75, "left for later: cannot fetch it"),
    ]
    for number, (what, answers, expected, says) in enumerate(cases):
        server = ScriptedServer(certificate, mails, answers=answers)
        try:
            fetch = make_fetch(f"hostile-{number}-table")
            (fetch.folder / "formrow-fetch.conf").write_text(
                settings_text(fetch, server.port, password_lines(fetch)))
            # Each answer is refused at once; a run that read the 2^63 bytes would not end.
            try:
                status, protocol = fetch.run(timeout=30)
            except subprocess.TimeoutExpired:
                status, protocol = "no end within 30 s", ""
            check(f"{what}: exit {expected}, says so, the other mails' rows",
                  (status, says in protocol, len(rows(fetch.folder))), (expected, True, 2),
                  failures)
            check(f"{what}: the other mails over connections of their own",
                  server.connections >= (2 if answers[1] in ("huge", "bye") else 1), True,
                  failures)
            asked = len(server.fetched)
            status, protocol = fetch.run(timeout=120)
            again = server.fetched[asked:]
            if answers[1] == "huge":
                check(f"{what}: the next run asks for it no more, and says nothing of it",
                      (status, 1 in again, "more than a run reads" in protocol), (0, False, False),
                      failures)
            else:
                check(f"{what}: the next run asks for it again", 1 in again, True, failures)
        finally:
            server.stop()
    # Two mails whose answers break the connection, among good ones and one that the server
    # cannot give now: the good ones are taken at once; the two are tried first (alone) at later
    # runs, before the one left for later, and after three runs said once, with what a mail
    # program lists them by, as mails to take there; then no longer asked for. The protocol
    # accounts for every mail each run looks at.
    six = [form_mail("broken", n) for n in range(1, 7)]
    server = ScriptedServer(certificate, six, answers={1: "nil", 2: "bye", 3: "bye"})
    try:
        fetch = make_fetch("broken-table")
        (fetch.folder / "formrow-fetch.conf").write_text(
            settings_text(fetch, server.port, password_lines(fetch)))
        runs = []
        for number in range(4):
            asked = len(server.fetched)
            status, protocol = fetch.run(timeout=60)
            runs.append((status, protocol, server.fetched[asked:], len(rows(fetch.folder))))
            if number == 0:
                server.answers.pop(1)  # the server gives mail 1 from now on
        first, second, third, fourth = runs
        check("two mails that break the connection: the good ones taken at once, 75",
              (first[0], first[3]), (75, 3), failures)
        check("... the protocol counts every mail looked at",
              "done: 6 mails looked at: 3 with rows (3 rows stored), 0 kept aside, 0 taken "
              "before, 3 left for a later run, 0 too large, 0 unreadable" in first[1], True,
              failures)
        check("... the next run tries the two first, then the one left for later",
              (second[0], second[2][0], sorted(set(second[2])), second[3]),
              (75, 2, [1, 2, 3], 4), failures)
        named = ('mail 2 (Tue, 15 Dec 2026 10:02:00 +0100, from Anmeldeformular '
                 '<formular@example.org>, "Anmeldung f\u00fcr broken 2"): formrow-fetch cannot '
                 'read it: its answer broke the connection in 3 runs')
        check("... after three runs: said once by date, sender and subject, exit 0",
              (third[0], named in third[1], "2 unreadable" in third[1]), (0, True, True),
              failures)
        check("... then no longer asked for, nor said", (fourth[0], fourth[2],
                                                          "cannot read" in fourth[1]),
              (0, [], False), failures)
    finally:
        server.stop()
    server = ScriptedServer(certificate, mails,
                            login="NO [UNAVAILABLE] Temporary authentication failure")
    try:
        fetch = make_fetch("unavailable-table")
        (fetch.folder / "formrow-fetch.conf").write_text(
            settings_text(fetch, server.port, password_lines(fetch)))
        status, protocol = fetch.run()
        check("a login the server cannot check now: 75, not 77",
              (status, "cannot check the login now" in protocol), (75, True), failures)
    finally:
        server.stop()
    # A folder that the server cannot open now (its store away for a moment): 75, a later run
    # may; the settings are not wrong.
    server = ScriptedServer(certificate, mails, select="NO [UNAVAILABLE] try again later")
    try:
        fetch = make_fetch("unavailable-folder-table")
        (fetch.folder / "formrow-fetch.conf").write_text(
            settings_text(fetch, server.port, password_lines(fetch)))
        status, protocol = fetch.run(timeout=60)
        check("a folder the server cannot open now: 75, not 78, says why",
              (status, "cannot be opened" in protocol), (75, True), failures)
        if "cannot be opened" not in protocol:
            print(protocol)
    finally:
        server.stop()


class Listener:
    """A server of a colleague's own on the loopback: it counts who connects, and answers
    nothing."""

    def __init__(self):
        self.socket = socket.create_server(("127.0.0.1", 0))
        self.port = self.socket.getsockname()[1]
        self.connections = 0
        threading.Thread(target=self.count, daemon=True).start()

    def count(self):
        while True:
            try:
                connection, _ = self.socket.accept()
            except OSError:
                return
            self.connections += 1
            connection.close()

    def close(self):
        self.socket.close()


def as_colleague(office, script):
    """A shell script run as the colleague in the folder's group (erika of the guide's
    recipe), with her group and the umask the guide gives her."""
    return subprocess.run(["setpriv", f"--reuid={mail_servers.OFFICE_ACCOUNT}",
                           f"--regid={mail_servers.OFFICE_ACCOUNT}", "--init-groups", "--",
                           "sh", "-e", "-c", "umask 007; " + script], capture_output=True,
                          text=True)


def colleague(office, certificate, failures):
    """A colleague in the shared folder's group replaces the files that say where the password
    goes (writing a copy and renaming it over, which the group may in its folder whatever the
    file's mode), or the state of mails taken: formrow-fetch, run as the delivering account as
    cron runs it, uses none of them (78), and connects nowhere; a ca_file named relative to the
    folder is read there, and refused while the group may write it."""
    print("a colleague in the folder's group:")
    folder = office.folder("colleague-table")
    dovecot = Dovecot(office, "colleague", certificate)
    hers = Listener()
    try:
        dovecot.put([form_mail("colleague", n) for n in (1, 2, 3)])
        password = office.home / ".formrow-fetch-password"
        office.write(password, mail_servers.PASSWORD + "\n")
        ca = folder / "ca.pem"
        shutil.copy(office.ca, ca)
        os.chown(ca, office.uid, office.gid)
        os.chmod(ca, 0o664)  # as the folder's default ACL makes it
        conf = folder / "formrow-fetch.conf"
        settings = (f"server = localhost\nport = {dovecot.port}\naccount = office\n"
                    f"password_file = {password}\nca_file = ca.pem\nafter = delete\n")
        office.write(conf, settings, 0o640)
        fetch = [str(office.bin / "formrow-fetch"), str(folder)]
        done = office.run(fetch)
        said = done.stderr.decode(errors="replace")
        check("a group-writable ca_file, named relative to the folder: 78, says so",
              (done.returncode, "ca_file ca.pem" in said and f"chmod 644 {ca}" in said),
              (78, True), failures)
        os.chmod(ca, 0o644)
        done = office.run(fetch)
        check("the ca_file made the account's alone: exit 0, three rows",
              (done.returncode, len(rows(folder))), (0, 3), failures)
        cases = [
            ("her own server", f"port = {dovecot.port}", f"port = {hers.port}"),
            ("her own server, login = oauth2", "password_file", "login = oauth2\n"
             "token_command = echo a-token\n#"),
            ("password_file pointed at another file", f"password_file = {password}",
             f"password_file = {office.home}/.local/share/formrow-fetch/x.grant"),
        ]
        for what, old_text, new_text in cases:
            replaced = settings.replace(f"port = {dovecot.port}", f"port = {hers.port}")
            replaced = replaced.replace(old_text, new_text)
            made = as_colleague(office, f"printf '%s' '{replaced}' > {folder}/x.conf; "
                                        f"mv {folder}/x.conf {conf}")
            check(f"{what}: she replaced the settings", made.returncode, 0, failures)
            before = hers.connections
            done = office.run(fetch)
            said = done.stderr.decode(errors="replace")
            check(f"{what}: 78, naming the owner and the remedy, nothing sent to her",
                  (done.returncode, "belongs to another account" in said and "chown" in said,
                   hers.connections - before), (78, True, 0), failures)
        # A link in place of the settings, to a file of the account's own that names her
        # server (an old copy, say): the file checked is the file opened, and a link is none.
        old_copy = office.home / "formrow-fetch.conf.old"
        office.write(old_copy, settings.replace(f"port = {dovecot.port}", f"port = {hers.port}"),
                     0o600)
        made = as_colleague(office, f"ln -s {old_copy} {folder}/x.conf; mv {folder}/x.conf {conf}")
        check("a link of hers to the account's own file: she made it", made.returncode, 0,
              failures)
        before = hers.connections
        done = office.run(fetch)
        check("... 78, nothing sent to her server",
              (done.returncode, hers.connections - before), (78, 0), failures)
        conf.unlink()
        office.write(conf, settings, 0o640)
        done = office.run(fetch)
        check("the account's own settings again: exit 0", done.returncode, 0, failures)
        # The home of an account that cron starts without HOME: its line of /etc/passwd (read as
        # a file), where its grant is kept; here a grant for a provider that cannot be reached.
        token_url = "https://127.0.0.1:1/token"
        grant_name = f"formrow-fetch-oauth2:other:office@{token_url}"
        grant = (office.home / ".local" / "share" / "formrow-fetch" /
                 (urllib.parse.quote(grant_name, safe="-.@_") + ".grant"))
        grant.parent.mkdir(parents=True, exist_ok=True)
        for made_folder in (office.home / ".local", office.home / ".local" / "share",
                            grant.parent):
            os.chown(made_folder, office.uid, office.gid)
            os.chmod(made_folder, 0o700)
        office.write(grant, "a-grant\n", 0o600)
        office.write(conf, f"server = localhost\nport = {dovecot.port}\naccount = office\n"
                           f"ca_file = ca.pem\nlogin = oauth2\nprovider = other\nclient_id = x\n"
                           f"authorize_url = https://127.0.0.1:1/authorize\n"
                           f"token_url = {token_url}\nscope = mail\n", 0o640)
        done = subprocess.run(["setpriv", f"--reuid={office.uid}", f"--regid={office.gid}",
                               "--init-groups", "--"] + fetch, env={"PATH": "/usr/bin:/bin"},
                              cwd="/", capture_output=True)
        said = done.stderr.decode(errors="replace")
        check("without HOME: the grant found by the home in /etc/passwd (75: its provider away)",
              (done.returncode, "not signed in" in said), (75, False), failures)
        grant.unlink()
        office.write(conf, settings, 0o640)
        # The state, as formrow-fetch writes it in a folder whose default ACL gives the group
        # write: the account's, and no one else's to write.
        state = folder / ".formrow-fetch-uids"
        info = os.stat(state)
        acl = subprocess.run(["getfacl", "-cp", str(state)], capture_output=True, text=True)
        check("the state is the account's, and only it may write it",
              (info.st_uid == office.uid, info.st_mode & 0o022,
               any(line.startswith("mask::") and "w" in line for line in acl.stdout.split())),
              (True, 0, False), failures)
        # Replaced by her: a step for a mail that was never taken.
        text = state.read_text()
        dovecot.put([form_mail("colleague", 4)])
        forged = text + "after 4 anything\n"
        made = as_colleague(office, f"printf '%s' '{forged}' > {folder}/x; mv {folder}/x {state}")
        check("she replaced the state", made.returncode, 0, failures)
        done = office.run(fetch)
        said = done.stderr.decode(errors="replace")
        check("the state replaced: 78, says so, mail 4 still on the server",
              (done.returncode, ".formrow-fetch-uids" in said and "not this account's alone" in
               said, dovecot.count()), (78, True, 1), failures)
        state.write_text(text)
        os.chown(state, office.uid, office.gid)
        os.chmod(state, 0o640)
        # The record of taken mails is the account's alone too: she cannot append to it the key
        # or the booking of mail 4, which after = delete would then delete unstored.
        record = folder / ".formrow-deliver-ids"
        info = os.stat(record)
        check("the record is the account's, and only it may write it",
              (info.st_uid == office.uid, info.st_mode & 0o022), (True, 0), failures)
        line = "<colleague-4@forms.example.org> " + "0" * 64
        made = as_colleague(office, f"echo '{line}' >> {record}")
        check("she cannot append to the record", made.returncode != 0, True, failures)
        # A record that the group may write (as 1.6.0 left it in such a folder), a line of hers
        # in it: refused, 78, nothing taken or deleted, the remedy said with the whole path.
        os.chmod(record, 0o660)
        made = as_colleague(office, f"echo '{line}' >> {record}")
        check("in a record the group may write, she appends a line", made.returncode, 0,
              failures)
        done = office.run(fetch)
        said = done.stderr.decode(errors="replace")
        check("a record others may change: 78, the remedy, mail 4 still on the server, no row",
              (done.returncode, f"chmod 640 {record}" in said, dovecot.count(),
               len(rows(folder))), (78, True, 1, 3), failures)
        os.chmod(record, 0o640)
        done = office.run(fetch)
        check("the record mended: mail 4 its row, then deleted",
              (done.returncode, len(rows(folder)), dovecot.count()), (0, 4, 0), failures)
    finally:
        hers.close()
        dovecot.stop()


# Debian's desktop: name service modules that a static program would load from the system.
DESKTOP_NSSWITCH = ("passwd: files systemd\ngroup: files systemd\nshadow: files systemd\n"
                    "hosts: files mdns4_minimal [NOTFOUND=return] dns myhostname\n")


def no_name_service(office, certificate, failures):
    """An account that /etc/passwd does not hold (a uid of LDAP, of systemd's DynamicUser),
    under Debian's desktop nsswitch.conf (mounted over the system's in a namespace of the
    test's own): formrow-fetch runs, takes the mail over a host name of /etc/hosts, finds its
    sign-in's folder from HOME or says why, and opens no name service module."""
    print("an account outside /etc/passwd, a desktop's nsswitch.conf:")
    uid = 4242
    while any(line.split(":")[2] == str(uid) for line in open("/etc/passwd")
              if line.count(":") >= 6):
        uid += 1
    home = office.scratch / "dynamic-home"
    folder = office.scratch / "dynamic-table"
    for made in (home, folder):
        made.mkdir()
        os.chown(made, uid, uid)
    nsswitch = office.scratch / "nsswitch.conf"
    nsswitch.write_text(DESKTOP_NSSWITCH)
    password = home / "password"
    password.write_text(mail_servers.PASSWORD + "\n")
    os.chown(password, uid, uid)
    os.chmod(password, 0o600)
    ca = folder / "ca.pem"
    shutil.copy(office.ca, ca)
    os.chmod(ca, 0o644)
    dovecot = Dovecot(office, "dynamic", certificate)
    try:
        dovecot.put([form_mail("dynamic", 1)])

        def run(lines, home_set=True):
            conf = folder / "formrow-fetch.conf"
            conf.write_text(f"server = localhost\nport = {dovecot.port}\naccount = office\n"
                            "ca_file = ca.pem\n" + "".join(line + "\n" for line in lines))
            os.chown(conf, uid, uid)
            os.chmod(conf, 0o600)
            opened = office.scratch / "opened.txt"
            env = {"PATH": "/usr/bin:/bin"} | ({"HOME": str(home)} if home_set else {})
            done = subprocess.run(
                ["unshare", "--mount", "sh", "-e", "-c",
                 f"mount --bind {nsswitch} /etc/nsswitch.conf; exec \"$@\"", "sh",
                 "strace", "-f", "-qq", "-e", "trace=openat,open,execve", "-o", str(opened),
                 "setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups", "--",
                 str(office.bin / "formrow-fetch"), str(folder)],
                capture_output=True, env=env, timeout=120)
            # What the programs opened once setpriv (a program of the system's) had become
            # formrow-fetch.
            lines = opened.read_text().splitlines()
            start = next((i for i, line in enumerate(lines)
                          if re.search(r'execve\("[^"]*/formrow-fetch"', line)), len(lines))
            modules = [line for line in lines[start:] if "libnss" in line]
            return done.returncode, done.stderr.decode(errors="replace"), modules

        status, said, modules = run([f"password_file = {password}"])
        check("a password: exit 0, the row, no module of the name service opened",
              (status, len(rows(folder)), modules), (0, 1, []), failures)
        status, said, modules = run(["login = oauth2", "provider = google",
                                     "client_id = x", "client_secret = y"])
        check("login = oauth2: not signed in yet (77), the home from HOME, no module",
              (status, "not signed in" in said, modules), (77, True, []), failures)
        status, said, modules = run(["login = oauth2", "provider = google",
                                     "client_id = x", "client_secret = y"], home_set=False)
        check("... without HOME: 78, says why, no module",
              (status, "neither HOME nor /etc/passwd" in said, modules), (78, True, []),
              failures)
    finally:
        dovecot.stop()


def inherited_descriptors(office, certificate, failures):
    """The formrow that formrow-fetch starts for each mail inherits its outcome channel and
    the folder's lock, and no socket (the IMAP connection) nor any descriptor that formrow-fetch
    itself was started with (descriptor 3 of the program that started it)."""
    print("what the formrow started for a mail inherits:")
    folder = office.scratch / "descriptors-table"
    folder.mkdir()
    bin_folder = office.scratch / "descriptors-bin"
    bin_folder.mkdir()
    shutil.copy2(office.bin / "formrow-fetch", bin_folder / "formrow-fetch")
    shutil.copy2(office.bin / "formrow", bin_folder / "formrow.real")
    listing = office.scratch / "descriptors.txt"
    (bin_folder / "formrow").write_text(
        f"#!/bin/sh\nls -l /proc/$$/fd > {listing}\nexec {bin_folder}/formrow.real\n")
    os.chmod(bin_folder / "formrow", 0o755)
    dovecot = Dovecot(office, "descriptors", certificate)
    try:
        dovecot.put([form_mail("descriptors", 1)])
        password = office.scratch / "descriptors.password"
        password.write_text(mail_servers.PASSWORD + "\n")
        os.chmod(password, 0o600)
        (folder / "formrow-fetch.conf").write_text(
            f"server = localhost\nport = {dovecot.port}\naccount = office\n"
            f"password_file = {password}\nca_file = {office.ca}\n")
        # Started with a descriptor 3 of whoever starts it (a file of the starter's), which is
        # no business of the formrow it starts.
        starters = office.scratch / "the-starters-own-file"
        starters.write_text("not formrow's\n")
        done = subprocess.run(["sh", "-c", f"exec 3<'{starters}'; exec \"$0\" \"$1\"",
                               str(bin_folder / "formrow-fetch"), str(folder)],
                              capture_output=True, timeout=120)
        seen = listing.read_text() if listing.exists() else ""
        check("the row stored by the formrow started", (done.returncode, len(rows(folder))),
              (0, 1), failures)
        check("it inherited a pipe (its outcome channel), no socket, not the starter's file",
              ("pipe:" in seen, "socket:" in seen, starters.name in seen), (True, False, False),
              failures)
    finally:
        dovecot.stop()


def undumpable(make_fetch, office, certificate, failures):
    """The password is in formrow-fetch's memory: another program of the same account cannot
    read it (the process is not dumpable: its /proc files are root's), not only no core."""
    print("formrow-fetch's memory, as the account itself sees it:")
    server = ScriptedServer(certificate, [form_mail("undumpable", 1)], stall=True)
    folder = office.folder("undumpable-table")
    try:
        password = office.home / ".formrow-fetch-password"
        office.write(password, mail_servers.PASSWORD + "\n")
        office.write(folder / "formrow-fetch.conf",
                     f"server = localhost\nport = {server.port}\naccount = office\n"
                     f"password_file = {password}\nca_file = {office.ca}\n", 0o640)
        process = subprocess.Popen(["setpriv", f"--reuid={office.uid}", f"--regid={office.gid}",
                                    "--init-groups", "--", str(office.bin / "formrow-fetch"),
                                    str(folder)], stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        try:
            time.sleep(2)
            read = office.run(["cat", f"/proc/{process.pid}/environ"])
            check("the same account cannot read its /proc files", read.returncode != 0, True,
                  failures)
        finally:
            process.terminate()
            process.wait(timeout=30)
    finally:
        server.stop()


def starttls(make_fetch, office, certificate, failures):
    """security = starttls: the plain port, TLS begun with STARTTLS before the login."""
    print("STARTTLS:")
    dovecot = Dovecot(office, "starttls", certificate)
    try:
        dovecot.put([form_mail("starttls", 1)])
        fetch = make_fetch("starttls-table")
        (fetch.folder / "formrow-fetch.conf").write_text(settings_text(
            fetch, dovecot.plain_port, password_lines(fetch) + ["security = starttls"]))
        status, protocol = fetch.run()
        check("exit 0, the row", (status, len(rows(fetch.folder))), (0, 1), failures)
        logins = [line for line in dovecot.log.read_text(errors="replace").splitlines()
                  if "Login: user=<office>" in line]
        check("the login over TLS", bool(logins) and ", TLS," in logins[-1], True, failures)
    finally:
        dovecot.stop()


def short_search(make_fetch, certificate, failures):
    print("a server that names fewer UIDs than its mails:")
    mails = [form_mail("scripted", n) for n in range(1, 4)]
    server = ScriptedServer(certificate, mails)
    try:
        fetch = make_fetch("short-table")
        (fetch.folder / "formrow-fetch.conf").write_text(
            settings_text(fetch, server.port, password_lines(fetch)))
        status, protocol = fetch.run()
        check("whole: exit 0, three rows", (status, len(rows(fetch.folder))), (0, 3), failures)
        server.search = [1, 2, 2, 3]
        # A state that does not say what it knew of the folder (as 1.5.0 wrote it): the whole
        # folder is asked for, and the UIDs named are judged against the state.
        state_file = fetch.folder / ".formrow-fetch-uids"
        lines = state_file.read_text().splitlines(keepends=True)
        with open(state_file, "w") as state:  # in place: its owner and rights stay
            state.write("".join(line for line in lines if not line.startswith("known ")))
        status, protocol = fetch.run()
        check("a UID named twice: nothing new", (status, "3 mails, 0 not handed over yet" in
                                                 protocol), (0, True), failures)
        # A mail arrived (4 where the state knew 3): the whole folder is asked for, and the
        # server names one.
        server.mails.append(form_mail("scripted", 4))
        server.search = [1]
        status, protocol = fetch.run()
        check("short: exit 75", status, 75, failures)
        check("short: says so", "holds 4 mails but named 1" in protocol, True, failures)
        state = state_uids((fetch.folder / ".formrow-fetch-uids").read_text())
        check("short: the state keeps what it knew", [n in state for n in (1, 2, 3)],
              [True] * 3, failures)
        server.search = None
        status, protocol = fetch.run()
        check("whole again: the new mail taken", (status, "4 mails, 1 not handed over yet" in
                                                  protocol, len(rows(fetch.folder))),
              (0, True, 4), failures)
        # Nothing new: only the UIDs above those handed over are asked for.
        asked = len(server.commands)
        status, protocol = fetch.run()
        searches = [c for c in server.commands[asked:] if "SEARCH" in c.upper()]
        check("nothing new: exit 0, one search of the UIDs above those handed over",
              (status, searches), (0, ["UID SEARCH UID 5:*"]), failures)
    finally:
        server.stop()


def stalling_server(make_fetch, certificate, failures):
    """A server that answers no fetch: a SIGTERM ends the run at once, its protocol saying so;
    and the run allows no core dump, which would hold the password."""
    print("a server that answers no fetch, and a SIGTERM:")
    server = ScriptedServer(certificate, [form_mail("stalled", 1)], stall=True)
    try:
        fetch = make_fetch("stall-table")
        (fetch.folder / "formrow-fetch.conf").write_text(
            settings_text(fetch, server.port, password_lines(fetch)))
        # Started where core dumps are allowed: formrow-fetch forbids them itself.
        process = subprocess.Popen([str(fetch.program), str(fetch.folder)],
                                   preexec_fn=lambda: resource.setrlimit(
                                       resource.RLIMIT_CORE, (resource.RLIM_INFINITY,
                                                              resource.RLIM_INFINITY)))
        time.sleep(2)
        limits = Path(f"/proc/{process.pid}/limits").read_text()
        core = [line for line in limits.splitlines() if line.startswith("Max core")]
        check("no core dump", core[0].split()[4:6], ["0", "0"], failures)
        started = time.monotonic()
        process.send_signal(signal.SIGTERM)
        try:
            status = process.wait(timeout=10)
        except subprocess.TimeoutExpired:  # it waits for the server still
            process.kill()
            status = process.wait()
        protocol = (fetch.folder / "formrow-fetch.txt").read_text()
        check("SIGTERM: ended within 2 s, 75", (time.monotonic() - started < 2, status),
              (True, 75), failures)
        check("SIGTERM: the protocol says so", "ended by a signal" in protocol, True, failures)
        # A state of another UIDVALIDITY (the server renumbered the folder): the state of this
        # one is written before a mail is taken, so that a run killed at its first mail leaves
        # no UIDs of the old numbering beside this folder's UIDVALIDITY.
        state = fetch.folder / ".formrow-fetch-uids"
        header = state.read_text().split("\n")[0]
        state.write_text(f"{header}\nuidvalidity 3\nuid 1:5\n")
        os.chmod(state, 0o600)
        process = subprocess.Popen([str(fetch.program), str(fetch.folder)])
        time.sleep(2)
        process.kill()
        process.wait()
        check("killed at its first mail: the state of the new UIDVALIDITY, no old UIDs",
              state.read_text().split("\n")[1:3], ["uidvalidity 7", ""], failures)
    finally:
        server.stop()


def trickling_server(make_fetch, certificate, failures):
    print("a server that trickles a mail's bytes:")
    trickled = (b"From: slow@example.org\nMessage-ID: <slow@example.org>\n\n" + b"x" * 400
                + b"\n")
    server = ScriptedServer(certificate, [trickled, form_mail("scripted", 9)], trickle=1)
    try:
        fetch = make_fetch("trickle-table")
        (fetch.folder / "formrow-fetch.conf").write_text(
            settings_text(fetch, server.port, password_lines(fetch)))
        started = time.monotonic()
        status, protocol = fetch.run(timeout=100)
        took = time.monotonic() - started
        check("exit 75", status, 75, failures)
        check("given up within its bound", 55 < took < 90, True, failures)
        check("the trickled mail left for later", "mail 1: left for later: cannot fetch it: its "
              "bytes came too slowly" in protocol, True, failures)
        check("the next mail taken over a new connection",
              (re.search(r"^mail 2 \(.*\): the row is stored\r?$", protocol, re.M) is not None,
               server.connections), (True, 2), failures)
        print(f"    given up after {took:.0f} s")
    finally:
        server.stop()


def shared_folder_settings(office, failures):
    """The guide's shared folder makes a new settings file writable by the group: its command
    is not run until the guide's chmod has made it the account's alone. Run as the delivering
    account, as cron runs it."""
    print("a settings file in the guide's shared folder:")
    folder = office.folder("rights-table")
    marker = office.home / "command-ran"
    text = (f"server = localhost\nport = {mail_servers.free_port()}\naccount = office\n"
            f"password_command = sh -c \"touch {marker}; echo pw\"\n")
    written = office.run(["sh", "-c", 'printf "%s" "$0" > "$1"', text,
                          str(folder / "formrow-fetch.conf")])
    check("the account wrote it", written.returncode, 0, failures)
    fetch = [str(office.bin / "formrow-fetch"), str(folder)]
    done = office.run(fetch)
    protocol = done.stderr.decode(errors="replace")
    check("as the folder made it: exit 78", done.returncode, 78, failures)
    check("as the folder made it: says why", "its group or others may write it (mode 0660)" in
          protocol, True, failures)
    check("as the folder made it: the command did not run", marker.exists(), False, failures)
    made = subprocess.run(["sh", "-e", "-c", commands_of(
        "fetch-settings-rights", [("anmeldung", mail_servers.ACCOUNT),
                                  ("/srv/formulare", str(folder))])])
    check("the guide's chown and chmod", made.returncode, 0, failures)
    done = office.run(fetch)
    check("after it: the command ran, the server is away (75)",
          (marker.exists(), done.returncode), (True, 75), failures)
    # A colleague edited it (her editor saved a copy of hers over it): 78, the remedy as the
    # office types it (the account's name, the whole path), and the guide's recipe mends it.
    marker.unlink()
    edited = as_colleague(office, f"cp {folder}/formrow-fetch.conf {folder}/x && "
                                  f"mv {folder}/x {folder}/formrow-fetch.conf")
    check("she saved her edit", edited.returncode, 0, failures)
    done = office.run(fetch)
    said = done.stderr.decode(errors="replace")
    conf = folder / "formrow-fetch.conf"
    check("her edit: 78, the remedy with the account's name and the whole path, nothing run",
          (done.returncode, f"as root, chown {mail_servers.ACCOUNT} {conf}; then chmod 640 "
                            f"{conf}" in said, marker.exists()), (78, True, False), failures)
    made = subprocess.run(["sh", "-e", "-c", commands_of(
        "fetch-settings-rights", [("anmeldung", mail_servers.ACCOUNT),
                                  ("/srv/formulare", str(folder))])])
    done = office.run(fetch)
    check("the guide's recipe after her edit: the account's again, the command ran",
          (made.returncode, marker.exists(), done.returncode), (0, True, 75), failures)


def commands(make_fetch, secret_command, failures):
    print("password and token commands:")
    fetch = make_fetch("commands-table")
    marker = fetch.folder.parent / "command-ran"
    if fetch.runner:
        program = fetch.path(secret_command)
        said = {"print": f"{program} print a-password", "touch": f"{program} touch "
                f"{fetch.path(marker)} a-password", "hang": f"{program} hang",
                "revoked": f"{program} fail 1 \"invalid_grant: AADSTS70008 expired\"",
                "failed": f"{program} fail 1 \"temporarily unavailable\"",
                "77": f"{program} fail 77 \"\"", "75": f"{program} fail 75 \"\""}
    else:
        said = {"print": "echo a-password", "touch": f"sh -c \"touch {marker}; echo pw\"",
                "hang": "sleep 1000",
                "revoked": "sh -c \"echo invalid_grant: token revoked >&2; exit 1\"",
                "failed": "sh -c \"echo temporarily unavailable >&2; exit 1\"",
                "77": "sh -c \"exit 77\"", "75": "sh -c \"exit 75\""}
    port = mail_servers.free_port()  # nothing listens: a run that gets its secret ends 75
    cases = [
        ("a group-writable settings file", [f"password_command = {said['touch']}"], 0o664, 78,
         "is not this account's alone"),
        ("a token command: the grant is gone", ["login = oauth2",
                                                f"token_command = {said['revoked']}"], 0o644,
         77, "sign in again"),
        ("a token command that fails now and then", ["login = oauth2",
                                                     f"token_command = {said['failed']}"],
         0o644, 75, "temporarily unavailable"),
        ("a password command that works", [f"password_command = {said['print']}"], 0o600, 75,
         "cannot be reached"),
        # Told apart by the exit status alone, without a word on standard error.
        ("a token command that ends with 77 and says nothing",
         ["login = oauth2", f"token_command = {said['77']}"], 0o644, 77, "sign in again"),
        ("a token command that ends with 75 and says nothing",
         ["login = oauth2", f"token_command = {said['75']}"], 0o644, 75, "status 75"),
    ]
    if fetch.runner:  # Wine shows a file that others may write as writable by Everyone
        cases[0] = cases[0][:2] + (0o666,) + cases[0][3:]
    for what, lines, mode, expected, says in cases:
        conf = fetch.folder / "formrow-fetch.conf"
        conf.write_text(settings_text(fetch, port, lines))
        os.chmod(conf, mode)
        status, protocol = fetch.run()
        check(f"{what}: exit {expected}", status, expected, failures)
        check(f"{what}: says so", says in protocol, True, failures)
        if says not in protocol:
            print(protocol)
    check("the command of the group-writable file did not run", marker.exists(), False, failures)


def hanging_command(make_fetch, secret_command, failures):
    """A password command that never ends: the run ends it after a minute. (Run beside the
    other parts, which it does not touch.)"""
    try:
        hanging_command_run(make_fetch, secret_command, failures)
    except Exception as error:  # a thread's exception would not fail the test
        check("a password command that hangs: no exception", repr(error), None, failures)


def hanging_command_run(make_fetch, secret_command, failures):
    fetch = make_fetch("hanging-table")
    hang = f"{fetch.path(secret_command)} hang" if fetch.runner else "sleep 1000"
    conf = fetch.folder / "formrow-fetch.conf"
    conf.write_text(settings_text(fetch, mail_servers.free_port(), [f"password_command = {hang}"]))
    os.chmod(conf, 0o600)
    started = time.monotonic()
    status, protocol = fetch.run(timeout=150)
    took = time.monotonic() - started
    print("a password command that hangs:")
    # The program's minute (its protocol says it waited 60 s), and the start and end of the run
    # besides: some seconds, under Wine on a loaded machine half a minute; never a second
    # minute, nor the command's own end.
    check("exit 75 after 60 s, within 120 s", (status, 59 < took < 120), (75, True), failures)
    print(f"    ended after {took:.0f} s")
    check("says so", "printed nothing within 60 s" in protocol, True, failures)
    conf.write_text(settings_text(fetch, mail_servers.free_port(), password_lines(fetch)))
    status, protocol = fetch.run()
    check("the folder free for the next run", ("another formrow-fetch runs" in protocol,
                                               "cannot be reached" in protocol), (False, True),
          failures)


class OAuth2Provider(JsonHandler):
    """An OAuth2 provider on the loopback, as Microsoft's and Google's behave: the authorization
    address answers at once with a code to the redirect address; the token address checks the
    client and PKCE's verifier, renews a grant with a new one (the old one spent), knows a
    device code once it was asked once, and refuses a revoked grant; the introspection address
    tells the mail server which access tokens are valid."""
    client = "test-client"
    challenges, grants, access, revoked, log = {}, set(), set(), set(), []
    counter = [0]
    device_asked = [0]

    def issue(self):
        OAuth2Provider.counter[0] += 1
        n = OAuth2Provider.counter[0]
        OAuth2Provider.grants.add(f"refresh-{n}")
        OAuth2Provider.access.add(f"access-{n}")
        return {"access_token": f"access-{n}", "refresh_token": f"refresh-{n}",
                "token_type": "Bearer", "expires_in": 3600}

    def do_GET(self):
        url = urllib.parse.urlparse(self.path)
        query = dict(urllib.parse.parse_qsl(url.query))
        OAuth2Provider.log.append(("authorize", query))
        if (url.path != "/authorize" or query.get("client_id") != self.client or
                query.get("code_challenge_method") != "S256" or
                not query.get("redirect_uri", "").startswith("http://127.0.0.1:")):
            return self.answer(400, {"error": "invalid_request"})
        code = f"code-{len(OAuth2Provider.challenges) + 1}"
        OAuth2Provider.challenges[code] = (query["code_challenge"], query["redirect_uri"])
        self.answer(302, {}, query["redirect_uri"] + "?" + urllib.parse.urlencode(
            {"code": code, "state": query["state"]}))

    def do_POST(self):
        form = dict(urllib.parse.parse_qsl(
            self.rfile.read(int(self.headers["Content-Length"] or 0)).decode()))
        OAuth2Provider.log.append((self.path, form))
        if self.path == "/introspect":
            return self.answer(200, {"active": form.get("token") in OAuth2Provider.access,
                                     "username": "office"})
        if form.get("client_id") != self.client:
            return self.answer(400, {"error": "invalid_client"})
        if self.path == "/devicecode":
            return self.answer(200, {"device_code": "device-1", "user_code": "WDJB-MJHT",
                                     "verification_uri": "https://localhost/device",
                                     "interval": 1, "expires_in": 60})
        grant = form.get("grant_type")
        if grant == "authorization_code":
            challenge, redirect = OAuth2Provider.challenges.pop(form.get("code"), (None, None))
            verifier = form.get("code_verifier", "").encode()
            proof = base64.urlsafe_b64encode(hashlib.sha256(verifier).digest()).rstrip(b"=")
            if challenge is None or proof.decode() != challenge or \
                    form.get("redirect_uri") != redirect:
                return self.answer(400, {"error": "invalid_grant",
                                         "error_description": "PKCE or code refused"})
            return self.answer(200, self.issue())
        if grant == "refresh_token":
            token = form.get("refresh_token")
            if token not in OAuth2Provider.grants or token in OAuth2Provider.revoked:
                return self.answer(400, {"error": "invalid_grant",
                                         "error_description": "AADSTS70008: the grant expired"})
            OAuth2Provider.revoked.add(token)  # renewed: the old grant is spent
            return self.answer(200, self.issue())
        if grant == "urn:ietf:params:oauth:grant-type:device_code":
            OAuth2Provider.device_asked[0] += 1
            if OAuth2Provider.device_asked[0] < 2:
                return self.answer(400, {"error": "authorization_pending"})
            return self.answer(200, self.issue())
        self.answer(400, {"error": "unsupported_grant_type"})



class AppProvider(JsonHandler):
    """A provider on the loopback that signs in an application, and checks what Microsoft's
    and Google's token addresses check: the client credentials grant with an assertion (its
    RS256 signature against the registered certificate, named by its thumbprint; issuer and
    subject the client, its audience this token address, its times, a jti used once, the scope)
    or a client secret, and the JWT bearer grant of a service account (its signature against
    the account's registered key, the mailbox as its subject, the scope, the audience, the times,
    the jti). It answers refusals in the providers' words; its introspection address tells the
    mail server which access tokens it gave."""
    url = ""
    client = "app-client"
    secret = "app-secret-0f3c"
    scope = "mail.read"
    service_account = "formrow@project.iam.example"
    mailbox = "office"
    registered = {}  # x5t (or the service account) -> its public key's PEM file
    used_jti, access, log = set(), set(), []
    skew = [0]  # seconds the provider's clock is ahead of the computer's
    disabled = [False]
    scratch = None

    def verified(self, assertion, public_key):
        """The claims of an assertion whose RS256 signature the public key verifies; None."""
        try:
            head, claims, signature = assertion.split(".")
            pad = lambda part: base64.urlsafe_b64decode(part + "=" * (-len(part) % 4))
            data = AppProvider.scratch / f"signed-{len(AppProvider.log)}"
            data.write_bytes(f"{head}.{claims}".encode())
            signed = data.with_suffix(".sig")
            signed.write_bytes(pad(signature))
            done = subprocess.run(["openssl", "dgst", "-sha256", "-verify", str(public_key),
                                   "-signature", str(signed), str(data)], capture_output=True)
            header = json.loads(pad(head))
            return json.loads(pad(claims)) if done.returncode == 0 and \
                header.get("alg") == "RS256" else None
        except (ValueError, KeyError, json.JSONDecodeError):
            return None

    def times_hold(self, claims):
        now = time.time() + AppProvider.skew[0]
        return claims.get("nbf", 0) <= now + 60 and claims.get("iat", 0) <= now + 60 and \
            now < claims.get("exp", 0) <= claims.get("iat", 0) + 3600

    def once(self, claims):
        jti = claims.get("jti")
        if not jti or jti in AppProvider.used_jti:
            return False
        AppProvider.used_jti.add(jti)
        return True

    def issue(self):
        token = f"app-access-{len(AppProvider.access) + 1}"
        AppProvider.access.add(token)
        return self.answer(200, {"access_token": token, "token_type": "Bearer",
                                 "expires_in": 3599})

    def do_POST(self):
        form = dict(urllib.parse.parse_qsl(
            self.rfile.read(int(self.headers["Content-Length"] or 0)).decode()))
        AppProvider.log.append((self.path, form))
        if self.path == "/introspect":
            return self.answer(200, {"active": form.get("token") in AppProvider.access,
                                     "username": "office"})
        audience = AppProvider.url + "/token"
        grant = form.get("grant_type")
        if grant == "client_credentials":
            if form.get("client_id") != self.client or form.get("scope") != self.scope:
                return self.answer(400, {"error": "invalid_request",
                                         "error_description": "AADSTS70011: invalid scope"})
            if AppProvider.disabled[0]:
                return self.answer(401, {"error": "unauthorized_client", "error_description":
                                         "AADSTS7000112: Application is disabled."})
            if "client_secret" in form:
                if form["client_secret"] != self.secret:
                    return self.answer(401, {"error": "invalid_client", "error_description":
                                             "AADSTS7000215: Invalid client secret provided."})
                return self.issue()
            assertion = form.get("client_assertion", "")
            try:
                head = json.loads(base64.urlsafe_b64decode(
                    assertion.split(".")[0] + "=" * (-len(assertion.split(".")[0]) % 4)))
            except (ValueError, json.JSONDecodeError):
                head = {}
            key = AppProvider.registered.get(head.get("x5t"))
            claims = self.verified(assertion, key) if key else None
            if form.get("client_assertion_type") != \
                    "urn:ietf:params:oauth:client-assertion-type:jwt-bearer" or claims is None:
                return self.answer(401, {"error": "invalid_client", "error_description":
                                         "AADSTS700027: Client assertion failed signature "
                                         "validation."})
            if claims.get("iss") != self.client or claims.get("sub") != self.client or \
                    claims.get("aud") != audience or not self.once(claims):
                return self.answer(401, {"error": "invalid_client", "error_description":
                                         "AADSTS700021: Client assertion application "
                                         "identifier doesn't match"})
            if not self.times_hold(claims):
                return self.answer(401, {"error": "invalid_client", "error_description":
                                         "AADSTS700024: Client assertion is not within its "
                                         "valid time range."})
            return self.issue()
        if grant == "urn:ietf:params:oauth:grant-type:jwt-bearer":
            claims = self.verified(form.get("assertion", ""),
                                   AppProvider.registered.get(self.service_account))
            if claims is None:
                return self.answer(400, {"error": "invalid_grant",
                                         "error_description": "Invalid JWT Signature."})
            if not self.times_hold(claims):
                return self.answer(400, {"error": "invalid_grant", "error_description":
                                         "Invalid JWT: Token must be a short-lived token (60 "
                                         "minutes) and in a reasonable timeframe. Check your "
                                         "iat and exp values in the JWT claim."})
            if claims.get("iss") != self.service_account or claims.get("aud") != audience or \
                    claims.get("scope") != self.scope or not self.once(claims):
                return self.answer(400, {"error": "invalid_grant",
                                         "error_description": "Invalid JWT claims."})
            if claims.get("sub") != self.mailbox:
                return self.answer(401, {"error": "unauthorized_client", "error_description":
                                         "Client is unauthorized to retrieve access tokens "
                                         "using this method, or client not authorized for any "
                                         "of the scopes requested."})
            return self.issue()
        self.answer(400, {"error": "unsupported_grant_type"})



def application_sign_in(make_fetch, office, authority, certificate, failures):
    """formrow-fetch signs in as the office's application at each run, no person's grant to
    lapse: a certificate's assertion (client credentials), a client secret, a service account
    (the JWT bearer grant for the mailbox), each token checked by Dovecot at the provider; a
    key that is not the one registered, a clock that is off, a disabled application and a
    mailbox the application may not reach answered 77, saying which; a key file that others
    may read refused (78) before anything is sent."""
    print("an application's sign-in:")
    scratch = office.scratch / "application"
    scratch.mkdir()
    AppProvider.scratch = scratch
    provider = serve(AppProvider, certificate)
    introspection = serve(AppProvider)
    AppProvider.url = f"https://localhost:{provider.server_port}"

    def key_pair(name):
        """A key, its public key, and a certificate of it (PEM files), and its thumbprint."""
        key, public, cert = (scratch / f"{name}.key", scratch / f"{name}.pub",
                             scratch / f"{name}.crt")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                        str(key), "-out", str(cert), "-days", "2", "-subj", f"/CN={name}"],
                       check=True, capture_output=True)
        subprocess.run(["openssl", "pkey", "-in", str(key), "-pubout", "-out", str(public)],
                       check=True, capture_output=True)
        der = subprocess.run(["openssl", "x509", "-in", str(cert), "-outform", "DER"],
                             check=True, capture_output=True).stdout
        thumbprint = base64.urlsafe_b64encode(hashlib.sha1(der).digest()).rstrip(b"=").decode()
        return key.read_text(), public, cert.read_text(), thumbprint

    # The registered certificate made as the guide makes it: its key and certificate in one
    # file, the certificate apart for the registration.
    made = subprocess.run(["sh", "-e", "-c", f"cd {scratch} && " + commands_of(
        "fetch-app-certificate", [("/home/anmeldung/.formrow-fetch-app.pem",
                                   str(scratch / "registered.key"))])], capture_output=True)
    check("the guide's certificate for the application", made.returncode, 0, failures)
    shutil.copy(scratch / "formrow-fetch-app.crt", scratch / "registered.crt")
    subprocess.run(["openssl", "pkey", "-in", str(scratch / "registered.key"), "-pubout", "-out",
                    str(scratch / "registered.pub")], check=True, capture_output=True)
    registered_public = scratch / "registered.pub"
    registered_pem = (scratch / "registered.key").read_text()  # the key, then the certificate
    registered_key = registered_pem[:registered_pem.index("-----BEGIN CERTIFICATE-----")]
    registered_cert = (scratch / "registered.crt").read_text()
    der = subprocess.run(["openssl", "x509", "-in", str(scratch / "registered.crt"), "-outform",
                          "DER"], check=True, capture_output=True).stdout
    thumbprint = base64.urlsafe_b64encode(hashlib.sha1(der).digest()).rstrip(b"=").decode()
    other_key, _, _, _ = key_pair("unregistered")
    account_key, account_public, _, _ = key_pair("service-account")
    AppProvider.registered = {thumbprint: registered_public,
                              AppProvider.service_account: account_public}
    dovecot = token_checking_dovecot(office, "app-oauth2", certificate,
                                     f"http://127.0.0.1:{introspection.server_port}/introspect")
    try:
        fetch = make_fetch("app-table")
        conf = fetch.folder / "formrow-fetch.conf"
        certificate_file = fetch.folder / "app.pem"
        secret_file = fetch.folder / "app.secret"
        account_file = fetch.folder / "service-account.json"

        def write_private(path, text, mode=0o600):
            path.write_text(text)
            os.chmod(path, mode)

        # The guide's lines, the provider on the loopback in place of Microsoft's and Google's,
        # the proof given by each case.
        provider_lines = [f"provider = other\ntoken_url = {AppProvider.url}/token\n"
                          f"scope = {AppProvider.scope}"]
        microsoft = [line for line in recipe("fetch-app-microsoft", [
            ("provider = microsoft", provider_lines[0]),
            ("client_id = 3f2c7a41-9b1e-4d5a-8c3b-0e6f1d2a4b7c",
             f"client_id = {AppProvider.client}")]).splitlines()
            if not line.startswith(("certificate_file", "tenant"))]
        google = [line for line in recipe("fetch-app-google", [
            ("provider = google", provider_lines[0] + f"\nclient_id = {AppProvider.client}")
        ]).splitlines() if not line.startswith("service_account_file")]

        def run(proof_lines, number):
            dovecot.put([form_mail("app", number)])
            base = google if any(line.startswith("service_account_file") for line in proof_lines) \
                else microsoft
            conf.write_text(settings_text(fetch, dovecot.port, base + proof_lines))
            asked = len(AppProvider.log)
            status, protocol = fetch.run(timeout=120)
            said = (fetch.folder / "formrow-fetch.txt").read_text(errors="replace") \
                if (fetch.folder / "formrow-fetch.txt").exists() else protocol
            return status, said, AppProvider.log[asked:]

        write_private(certificate_file, registered_key + registered_cert)
        rows_before = 0
        for number, (what, lines, setup) in enumerate([
            ("a certificate's assertion (client credentials)", [f"certificate_file = app.pem"],
             lambda: None),
            ("... again: a fresh assertion, its jti new", [f"certificate_file = app.pem"],
             lambda: None),
            ("a client secret", [f"client_secret_file = app.secret"],
             lambda: write_private(secret_file, AppProvider.secret + "\n")),
            ("a service account (JWT bearer) for the mailbox", [
                f"service_account_file = service-account.json"],
             lambda: write_private(account_file, json.dumps({
                 "type": "service_account", "client_email": AppProvider.service_account,
                 "private_key": account_key, "private_key_id": "k1",
                 "token_uri": f"{AppProvider.url}/token"}))),
        ], start=1):
            setup()
            status, said, asked = run(lines, number)
            check(f"{what}: exit 0, its row, the token Dovecot checked",
                  (status, len(rows(fetch.folder)), [path for path, _ in asked]),
                  (0, rows_before + 1, ["/token", "/introspect"]), failures)
            rows_before = len(rows(fetch.folder))
            if status != 0:
                print(said)
        refusals = [
            ("a key that is not the one registered",
             lambda: write_private(certificate_file, other_key + registered_cert),
             [f"certificate_file = app.pem"], "is not one the provider has registered"),
            ("a clock that is off by an hour",
             lambda: (write_private(certificate_file, registered_key + registered_cert),
                      AppProvider.skew.__setitem__(0, 3600)),
             [f"certificate_file = app.pem"], "the clock of this computer is off"),
            ("a disabled application",
             lambda: (AppProvider.skew.__setitem__(0, 0),
                      AppProvider.disabled.__setitem__(0, True)),
             [f"certificate_file = app.pem"], "not known to the tenant, or is disabled"),
            ("a mailbox the service account may not reach",
             lambda: (AppProvider.disabled.__setitem__(0, False),
                      setattr(AppProvider, "mailbox", "someone-else")),
             [f"service_account_file = service-account.json"], "may not reach this mailbox"),
        ]
        for number, (what, setup, lines, says) in enumerate(refusals, start=10):
            setup()
            status, said, _ = run(lines, number)
            check(f"{what}: 77, says so, no row", (status, says in said, len(rows(fetch.folder))),
                  (77, True, rows_before), failures)
        AppProvider.mailbox = "office"
        if fetch.runner:
            # Windows: the client secret in the Credential Manager (no line names it), and the
            # certificate in the account's own store, found by its thumbprint.
            subprocess.run(fetch.runner + [str(fetch.store_credential),
                                           f"formrow-fetch-secret:{AppProvider.client}",
                                           AppProvider.client, AppProvider.secret],
                           check=True, capture_output=True)
            status, said, asked = run([], 30)
            check("Windows: the client secret from the Credential Manager: exit 0, the rows",
                  (status, len(rows(fetch.folder)) > rows_before), (0, True), failures)
            rows_before = len(rows(fetch.folder))
            pfx = scratch / "registered.pfx"
            subprocess.run(["openssl", "pkcs12", "-export", "-inkey", str(scratch / "registered.key"),
                            "-in", str(scratch / "registered.crt"), "-out", str(pfx), "-passout",
                            "pass:pw"], check=True, capture_output=True)
            stored = subprocess.run(fetch.runner + [
                str(fetch.store_credential.parent / "store_certificate.exe"), fetch.path(pfx),
                "pw"], capture_output=True)
            hex_thumbprint = base64.urlsafe_b64decode(thumbprint + "=" * (-len(thumbprint) % 4)
                                                      ).hex().upper()
            status, said, asked = run([f"certificate_thumbprint = {hex_thumbprint}"], 31)
            check("Windows: a certificate of the account's store by its thumbprint: exit 0",
                  (stored.returncode, status, len(rows(fetch.folder))), (0, 0, rows_before + 1),
                  failures)
            if status != 0:
                print(said)
        if not fetch.runner:
            os.chmod(certificate_file, 0o640)
            asked = len(AppProvider.log)
            status, said, log = run([f"certificate_file = app.pem"], 20)
            check("a key file that others may read: 78, nothing sent to the provider",
                  (status, "may be read by others" in said, log), (78, True, []), failures)
            os.chmod(certificate_file, 0o600)
        protocol = (fetch.folder / "formrow-fetch.txt").read_bytes()
        check("no key or secret in the protocol",
              any(part.encode() in protocol for part in (AppProvider.secret,
                                                         registered_key.splitlines()[1])),
              False, failures)
    finally:
        dovecot.stop()
        provider.stop()
        introspection.stop()


class NoRedirect(urllib.request.HTTPRedirectHandler):
    """A browser that cannot reach the computer that signs in: it stops at the redirect."""

    def redirect_request(self, *arguments):
        return None


def pasted_sign_in(office, program, fetch, url_file, authority, failures):
    """A sign-in whose browser runs on another computer: the provider's redirect to the
    loopback goes nowhere, and the person pastes the address the browser ended on into
    formrow-fetch --sign-in (a line that is none first): signed in, the state checked."""
    url_file.unlink(missing_ok=True)
    browser = f'sh -c "printf %s \\"$0\\" > {url_file}"'
    process = subprocess.Popen(
        ["setpriv", f"--reuid={office.uid}", f"--regid={office.gid}", "--init-groups", "--",
         "env", f"HOME={office.home}", f"FORMROW_BROWSER={browser}", str(program), "--sign-in",
         str(fetch.folder)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
        stderr=subprocess.PIPE, cwd=office.home)
    try:
        for _ in range(600):
            if url_file.exists() and url_file.stat().st_size > 0:
                break
            time.sleep(0.1)
        opener = urllib.request.build_opener(
            NoRedirect, urllib.request.HTTPSHandler(
                context=ssl.create_default_context(cafile=str(authority.ca))))
        try:
            opener.open(url_file.read_text().strip(), timeout=60)
            ended_on = ""
        except urllib.error.HTTPError as redirect:
            ended_on = redirect.headers.get("Location", "")
        wrong = ended_on.replace("state=", "state=not-this-")
        codeless = ended_on.split("?")[0] + "?state=x"
        endless = "x" * (3 << 20)  # a paste of 3 MB without a line end, then one
        try:
            out, err = process.communicate(
                (f"no address\n{wrong}\n{codeless}\n{endless}\n{ended_on}\n").encode(),
                timeout=30)
        except subprocess.TimeoutExpired:  # the pasted lines were not read
            process.kill()
            out, err = process.communicate()
    finally:
        if process.poll() is None:
            process.kill()
    said = (out + err).decode(errors="replace")
    check("a pasted address: the browser ended on the loopback", ended_on.startswith("http://"),
          True, failures)
    check("a pasted address (after one of another sign-in): signed in",
          (process.returncode, "formrow-fetch is signed in" in said), (0, True), failures)
    check("each wrong line refused with what is wrong with it, the wait going on",
          ("is not the address the browser ended on" in said, "another sign-in's" in said,
           "holds no code" in said, "longer than 8 KB" in said), (True, True, True, True),
          failures)
    if process.returncode != 0:
        print(said)


def own_sign_in(make_fetch, office, authority, certificate, secret_command, failures):
    """formrow-fetch signs in itself: --sign-in with a browser (a hook that fetches the address
    as a browser would), the grant kept, a run with an access token from it that Dovecot
    checks at the provider, the grant renewed and kept anew at each run, a revoked grant
    (77, "sign in again"), a provider that is away (75), and the device code."""
    print("OAuth2 by formrow-fetch itself:")
    provider = serve(OAuth2Provider, certificate)
    introspection = serve(OAuth2Provider)
    address = f"https://localhost:{provider.server_port}"
    dovecot = token_checking_dovecot(office, "own-oauth2", certificate,
                                     f"http://127.0.0.1:{introspection.server_port}/introspect")
    try:
        fetch = make_fetch("own-oauth2-table")
        url_file = office.home / "sign-in-address"
        # The guide's lines, with the provider on the loopback in place of Microsoft.
        lines = recipe("fetch-oauth2-microsoft", [
            ("provider = microsoft", f"provider = other\nauthorize_url = {address}/authorize\n"
                                     f"token_url = {address}/token\ndevice_url = "
                                     f"{address}/devicecode\nscope = imap offline_access"),
            ("client_id = 3f2c7a41-9b1e-4d5a-8c3b-0e6f1d2a4b7c",
             f"client_id = {OAuth2Provider.client}")]).splitlines()
        conf = fetch.folder / "formrow-fetch.conf"
        conf.write_text(settings_text(fetch, dovecot.port, lines))
        guide_sign_in = recipe("fetch-sign-in").split()
        if fetch.runner:
            browser = f"{fetch.path(secret_command)} write {fetch.path(url_file)}"
            environment = dict(os.environ, FORMROW_BROWSER=browser)

            def sign_in(*extra):
                return subprocess.run(fetch.runner + [str(fetch.program), guide_sign_in[1], *extra,
                                                      fetch.path(fetch.folder)],
                                      capture_output=True, timeout=300, env=environment)
        else:
            # As the account that runs formrow-fetch: the grant goes into its home.
            shutil.chown(fetch.folder, office.uid, office.gid)
            for path in [fetch.folder] + list(fetch.folder.iterdir()):
                os.chown(path, office.uid, office.gid)
            program = office.bin / "formrow-fetch"
            browser = f'sh -c "printf %s \\"$0\\" > {url_file}"'

            def sign_in(*extra):
                words = [str(program) if w == "formrow-fetch" else w for w in guide_sign_in]
                words = [str(fetch.folder) if w == "/srv/formulare" else w for w in words]
                return office.run(["env", f"FORMROW_BROWSER={browser}"] + words[:2] +
                                  list(extra) + words[2:], timeout=300)

            def run_as_account():
                done = office.run([str(program), str(fetch.folder)], timeout=300)
                protocol = (fetch.folder / "formrow-fetch.txt").read_text(errors="replace")
                return done.returncode, protocol
            fetch.run = run_as_account

        def browser_answers():
            """The browser: opens the address that formrow-fetch gave it, follows the provider's
            redirect to formrow-fetch's loopback address, and shows what it says."""
            for _ in range(600):
                if url_file.exists() and url_file.stat().st_size > 0:
                    break
                time.sleep(0.1)
            target = url_file.read_text().strip()
            url_file.unlink()
            # Before the browser, another program on the computer: one connection that sends a
            # byte every 4 s, one request with a guessed state. Neither ends the sign-in.
            back = dict(urllib.parse.parse_qsl(urllib.parse.urlparse(target).query))
            loopback = urllib.parse.urlparse(back.get("redirect_uri", ""))
            port = loopback.port
            if port and not seen.get("stray"):
                slow = socket.create_connection(("127.0.0.1", port))

                def trickle():
                    try:
                        for byte in b"GET /?code=x&state=y HTTP/1.1\r\n":
                            slow.sendall(bytes([byte]))
                            time.sleep(4)
                    except OSError:
                        pass
                threading.Thread(target=trickle, daemon=True).start()
                try:
                    with urllib.request.urlopen(f"http://127.0.0.1:{port}/?code=stolen&state="
                                                "guessed", timeout=15) as page:
                        seen["stray"] = page.read().decode()
                except OSError as error:
                    seen["stray"] = repr(error)
                # It held the loopback only where the guessed request went unanswered; then it
                # goes, so that the rest of the sign-in is seen as well.
                slow.close()
            opener = urllib.request.build_opener(urllib.request.HTTPSHandler(
                context=ssl.create_default_context(cafile=str(authority.ca))))
            with opener.open(target, timeout=60) as page:
                return page.read().decode()

        seen = {}
        browsing = threading.Thread(target=lambda: seen.update(page=browser_answers()))
        browsing.start()
        done = sign_in()
        browsing.join(timeout=120)
        said = (done.stdout + done.stderr).decode(errors="replace")
        check("sign-in: exit 0", done.returncode, 0, failures)
        check("sign-in: says so", "formrow-fetch is signed in to the mailbox office" in said, True,
              failures)
        if done.returncode != 0:
            print(said)
        check("the browser's page says so", "signed in" in seen.get("page", ""), True, failures)
        check("a request with a guessed state: answered with an error page, and ignored",
              "belongs to no sign-in" in seen.get("stray", ""), True, failures)
        authorize = [entry[1] for entry in OAuth2Provider.log if entry[0] == "authorize"]
        check("the provider was asked with PKCE", bool(authorize) and
              authorize[-1].get("code_challenge_method") == "S256", True, failures)
        if not fetch.runner:
            grants = list((office.home / ".local" / "share" / "formrow-fetch").glob("*.grant"))
            check("the grant is kept in the account's home, for it alone",
                  [oct(g.stat().st_mode & 0o777) for g in grants], [oct(0o600)], failures)
            for grant in grants:  # one the group may read is refused, until it is mended
                os.chmod(grant, 0o640)
                status, protocol = fetch.run()
                check("a grant file that the group may read: refused (78), says so",
                      (status, "no file of this account's alone" in protocol), (78, True),
                      failures)
                os.chmod(grant, 0o600)
            check("the grant is no file of the folder's",
                  [p.name for p in fetch.folder.iterdir() if "grant" in p.name], [], failures)
            pasted_sign_in(office, program, fetch, url_file, authority, failures)
        dovecot.put([form_mail("own-oauth2", 1)])
        for attempt in (1, 2):  # the grant renewed at each run, and the new one kept
            status, protocol = fetch.run()
            check(f"run {attempt}: exit 0", status, 0, failures)
            if status != 0:
                print(protocol)
        check("one row", len(rows(fetch.folder)), 1, failures)
        check("no access token in the folder",
              [p.name for p in fetch.folder.iterdir() if p.is_file() and
               b"access-" in p.read_bytes()], [], failures)
        OAuth2Provider.revoked.update(OAuth2Provider.grants)
        dovecot.put([form_mail("own-oauth2", 2)])
        status, protocol = fetch.run()
        check("a revoked grant: exit 77", status, 77, failures)
        check("a revoked grant: sign in again", "the sign-in is no longer valid: run "
              "formrow-fetch --sign-in" in protocol, True, failures)
        check("a revoked grant: the mail stays on the server", dovecot.count(), 2, failures)
        done = sign_in("--device")
        said = (done.stdout + done.stderr).decode(errors="replace")
        check("device code: exit 0", done.returncode, 0, failures)
        check("device code: the address and the code shown",
              "https://localhost/device" in said and "WDJB-MJHT" in said, True, failures)
        status, protocol = fetch.run()
        check("after signing in again: exit 0, the mail taken", (status, len(rows(fetch.folder))),
              (0, 2), failures)
        provider.stop()
        status, protocol = fetch.run()
        check("a provider that is away: exit 75", status, 75, failures)
        check("a provider that is away: says so", "the provider cannot be reached" in protocol,
              True, failures)
    finally:
        dovecot.stop()
        provider.stop()
        introspection.stop()


def quick(run):
    """A scenario that takes the fetch folders, the office, the certificate and the failures."""
    return lambda s: run(s.make_fetch, s.office, s.certificate, s.failures)


DOVECOT = ("dovecot",)
SCENARIOS = [
    Scenario("large", quick(large_mailbox), needs=DOVECOT),
    Scenario("progress", quick(progress_as_it_goes), needs=DOVECOT, when=native),
    Scenario("flags", quick(flags_meanwhile), needs=DOVECOT),
    Scenario("validity", quick(new_uid_validity), needs=DOVECOT),
    Scenario("folders", quick(folder_names), needs=DOVECOT),
    Scenario("killed", quick(killed_at_each_write), needs=DOVECOT + ("strace",), when=native),
    Scenario("starttls", quick(starttls), needs=DOVECOT),
    Scenario("short", lambda s: short_search(s.make_fetch, s.certificate, s.failures)),
    Scenario("hostile", lambda s: hostile_server(s.make_fetch, s.certificate, s.failures)),
    Scenario("trickle", lambda s: trickling_server(s.make_fetch, s.certificate, s.failures)),
    Scenario("stall", lambda s: stalling_server(s.make_fetch, s.certificate, s.failures),
             when=native),
    Scenario("commands", lambda s: commands(s.make_fetch, s.args.secret_command, s.failures)),
    Scenario("shared", lambda s: shared_folder_settings(s.office, s.failures), when=native),
    Scenario("colleague", lambda s: colleague(s.office, s.certificate, s.failures),
             needs=DOVECOT, when=native),
    Scenario("nss", lambda s: no_name_service(s.office, s.certificate, s.failures),
             needs=DOVECOT, when=native),
    Scenario("descriptors", lambda s: inherited_descriptors(s.office, s.certificate, s.failures),
             needs=DOVECOT, when=native),
    Scenario("undumpable", quick(undumpable), needs=DOVECOT, when=native),
    Scenario("signin", lambda s: own_sign_in(s.make_fetch, s.office, s.authority, s.certificate,
                                             s.args.secret_command, s.failures), needs=DOVECOT),
    Scenario("application", lambda s: application_sign_in(s.make_fetch, s.office, s.authority,
                                                           s.certificate, s.failures),
             needs=DOVECOT + ("openssl",)),
    # A password command that hangs for a minute: beside the others.
    Scenario("hanging", lambda s: hanging_command(s.make_fetch, s.args.secret_command,
                                                  s.failures), beside=True),
]


if __name__ == "__main__":
    sys.exit(main(SCENARIOS, fetching.parser(
        ("--secret-command", "a password or token command that prints, fails or hangs")),
        fetching.programs, fetching.setup))
