#!/usr/bin/env python3
"""The Linux and the Windows program append to one table in one folder at the same time (the
Windows one under Wine), as in an office with a Linux mail server and PCs on a shared folder.
Every run that says it stored its row must have a row of its own in the table, every refusal
must say "tabelle.csv nicht beschreibbar", and the table must read as whole rows (Python's csv
module, strict): no two runs may write into the table at once.

    mixed_builds.py --linux-program FORMROW --windows-program FORMROW_EXE
                    --repeat REPEAT_RUNS_EXE --runner WINE_RUN_SH PREFIX --mail MAIL [--runs N]
"""
import argparse
import csv
import io
import os
import shutil
import subprocess
import sys
import tempfile

CREATED = "mail.txt gelesen\\r\\ntabelle.csv erzeugt\\r\\ntabelle.csv um eine Zeile ergaenzt\\r\\n"
APPENDED = "mail.txt gelesen\\r\\ntabelle.csv eingelesen\\r\\ntabelle.csv um eine Zeile ergaenzt\\r\\n"
REFUSED = "mail.txt gelesen\\r\\ntabelle.csv nicht beschreibbar - Abbruch\\r\\n"
# Protocols a run may find after it ended: its own, or that of a run of the other program that
# came a moment later (the two share prot.txt too), written or still empty. So every refusal is
# seen to say "nicht beschreibbar" in this way: no run ever leaves any other line ("nicht
# lesbar", "nicht wiederhergestellt"), and every refused run ended with 1.
KNOWN = {CREATED, APPENDED, REFUSED, "", "<none>"}


def shown(protocol_bytes):
    return protocol_bytes.decode("latin-1").replace("\r", "\\r").replace("\n", "\\n")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--linux-program", required=True)
    parser.add_argument("--windows-program", required=True)
    parser.add_argument("--repeat", required=True)
    parser.add_argument("--runner", nargs=2, required=True)
    parser.add_argument("--mail", required=True)
    parser.add_argument("--runs", type=int, default=300)
    args = parser.parse_args()
    for name in ("linux_program", "windows_program", "repeat", "mail"):
        setattr(args, name, os.path.abspath(getattr(args, name)))
    args.runner = [os.path.abspath(part) for part in args.runner]
    if not os.path.isfile(args.linux_program):
        print(f"mixed_builds: no Linux program at {args.linux_program}: build the linux preset first")
        return 1
    problems = []
    with tempfile.TemporaryDirectory() as folder:
        shutil.copy(args.mail, os.path.join(folder, "mail.txt"))
        windows = subprocess.Popen(args.runner + [args.repeat, args.windows_program, str(args.runs)],
                                   cwd=folder, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        linux = {"stored": 0, "refused": 0}
        while windows.poll() is None:
            status = subprocess.run([args.linux_program], cwd=folder).returncode
            try:
                with open(os.path.join(folder, "prot.txt"), "rb") as protocol_file:
                    protocol = shown(protocol_file.read())
            except OSError:
                protocol = "<none>"
            if protocol not in KNOWN:
                problems.append(f"a Linux run (status {status}) left the protocol {protocol}")
            if status == 0:
                linux["stored"] += 1
            elif status == 1:
                linux["refused"] += 1
            else:
                problems.append(f"a Linux run ended with {status}")
        windows_lines = windows.stdout.read().decode("latin-1").splitlines()
        windows_runs = {"stored": 0, "refused": 0}
        for line in windows_lines:
            status, _, protocol = line.partition(" ")
            if protocol not in KNOWN:
                problems.append(f"a Windows run (status {status}) left the protocol {protocol}")
            if status == "0":
                windows_runs["stored"] += 1
            elif status == "1":
                windows_runs["refused"] += 1
            else:
                problems.append(f"a Windows run ended with {status}")
        if len(windows_lines) != args.runs:
            problems.append(f"{len(windows_lines)} Windows runs reported, not {args.runs}")
        with open(os.path.join(folder, "tabelle.csv"), "rb") as table_file:
            table = table_file.read().decode("latin-1")
    try:
        rows = list(csv.reader(io.StringIO(table, newline=""), delimiter=";", strict=True))
    except csv.Error as error:
        rows = []
        problems.append(f"the table is no CSV: {error}")
    data_rows = rows[1:]
    torn = [row for row in data_rows if len(row) != 37 or row[36] != ""]
    successes = linux["stored"] + windows_runs["stored"]
    print(f"mixed_builds: Linux {linux['stored']} stored, {linux['refused']} refused; "
          f"Windows {windows_runs['stored']} stored, {windows_runs['refused']} refused; "
          f"{len(data_rows)} rows for {successes} successes, {len(torn)} torn")
    if len(data_rows) != successes:
        problems.append(f"{len(data_rows)} rows for {successes} runs that stored their row")
    if torn:
        problems.append(f"{len(torn)} torn rows, the first: {torn[0][:3]}")
    for problem in problems[:20]:
        print("FAILED:", problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
