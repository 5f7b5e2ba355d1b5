#!/usr/bin/env python3
"""formrow-deliver's line in the system's log: for each mail one line, of facility mail, as
local delivery agents write them (formrow-deliver[PID]: ...), saying what became of the mail
where the office reads the mail system's log: a row stored, a mail kept aside and why, one
taken before, one deferred. The log socket is the test's own, bound over /dev/log in a mount
namespace of its own (the machine's log is not touched); a system without a log socket loses
the line and nothing else.

    deliver_log.py --bin FOLDER_OF_FORMROW_DELIVER

Runs as root (the namespace needs it); skipped (77) for anyone else.
"""
import argparse
import socket
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from mail_servers import Scenario, check, form_mail, hold_table, main, rows  # noqa: E402

FACILITY_MAIL = 2
LEVELS = {"info": 6, "notice": 5, "warning": 4}
SPAM = (b"From: deals@spam.example\nSubject: Angebot\nMessage-ID: <log-spam@spam.example>\n\n"
        b"Jetzt kaufen!\n")


def deliver(deliver_program, folder, mail, scratch, log_socket):
    """One delivery, with the log socket given (None: /dev/log is no socket at all) put in
    place of the system's /dev/log, in a private /dev of the namespace."""
    saved = scratch / "dev"
    saved.mkdir(exist_ok=True)
    script = (f"mount --bind /dev {saved}; mount -t tmpfs tmpfs /dev; "
              f"for n in null zero random urandom; do touch /dev/$n; mount --bind {saved}/$n "
              f"/dev/$n; done; touch /dev/log; "
              + (f"mount --bind {log_socket} /dev/log; " if log_socket else "")
              + f'exec "{deliver_program}" "{folder}"')
    return subprocess.run(["unshare", "--mount", "sh", "-e", "-c", script], input=mail,
                          capture_output=True, timeout=120)


def received(listener):
    """The lines sent to the log socket, as bytes."""
    lines = []
    listener.settimeout(0.5)
    while True:
        try:
            lines.append(listener.recv(65536))
        except socket.timeout:
            return lines


def filled(path):
    """Fills the queue of the log socket at path, as a log that nobody reads has it."""
    sender = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sender.connect(str(path))
    sender.setblocking(False)
    sent = 0
    try:
        while True:
            sender.send(b"<14>filler")
            sent += 1
    except BlockingIOError:
        pass
    sender.close()
    return sent


def log_lines(servers):
    """What each delivery writes to the log: one line, its level, in UTF-8; a log that nobody
    reads, and none at all."""
    program = servers.args.bin.resolve() / "formrow-deliver"
    scratch = servers.scratch
    failures = servers.failures
    path = scratch / "log"
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    listener.bind(str(path))
    folder = scratch / "table"
    folder.mkdir()
    registration = form_mail("log", 1)
    resent = registration.replace(b"<log-1@", b"<log-1-resent@")
    lock = None
    cases = [
        ("a registration", registration, 0, "info", "<log-1@forms.example.org>: the row is "
                                                    "stored"),
        ("the same mail again", registration, 0, "info", "<log-1@forms.example.org>: taken "
                                                         "before"),
        ("a spam", SPAM, 0, "notice", "<log-spam@spam.example>: not a registration (no "
                                      "form): kept as nicht-eingetragen/"),
        ("the form's resend: the name in UTF-8", resent, 0, "notice",
         "<log-1-resent@forms.example.org>: a repeat of the registration of Person 1 "
         "\u00fcber log stored "),
        ("a registration while the table is held", form_mail("log", 2), 75, "warning",
         "<log-2@forms.example.org>: deferred: the row is not stored"),
    ]
    for what, mail, status, level, says in cases:
        if status == 75:
            lock = hold_table(folder)
        done = deliver(program, folder, mail, scratch, path)
        lines = received(listener)
        check(f"{what}: exit {status}", done.returncode, status, failures)
        check(f"{what}: one line", len(lines), 1, failures)
        if lines:
            priority = f"<{FACILITY_MAIL * 8 + LEVELS[level]}>"
            try:
                line = lines[0].decode()
            except UnicodeDecodeError:
                line = lines[0].decode(errors="replace")
                check(f"{what}: the line in UTF-8", False, True, failures)
            check(f"{what}: facility mail, level {level}", line.startswith(priority), True,
                  failures)
            check(f"{what}: formrow-deliver[PID]: and what became of it",
                  "formrow-deliver[" in line and says in line, True, failures)
            print(f"    {line.strip()}")
    if lock:
        lock.unlink()
    # A log that nobody reads (its queue full): the delivery answers at once, the line
    # dropped; and so on for each delivery.
    queued = filled(path)
    for number in (4, 5):
        started = time.monotonic()
        done = deliver(program, folder, form_mail("log", number), scratch, path)
        took = time.monotonic() - started
        check(f"a log that nobody reads ({queued} lines queued): exit 0 at once, the row",
              (done.returncode, took < 20, len(rows(folder))), (0, True, number - 2),
              failures)
    check("a log that nobody reads: the line dropped", len(received(listener)), queued,
          failures)
    # No log socket at all: the delivery answers as before, and nothing else is lost.
    done = deliver(program, folder, form_mail("log", 3), scratch, None)
    check("without a log socket: exit 0, the row", (done.returncode, len(rows(folder))),
          (0, 4), failures)
    check("without a log socket: nothing on standard error", done.stderr, b"", failures)
    listener.close()


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True, type=Path)
    sys.exit(main([Scenario("log", log_lines, needs=("unshare",))], parser))
