#!/usr/bin/env python3
"""Watches the system calls of whole formrow runs, not the calls at the program's file layer:
the flushes must reach the kernel, in the order that makes a reported row durable. strace
names the file behind each descriptor (-y).

- Linux: a run on a new table flushes the table (fsync) and then its folder (fsync of a
  descriptor of the folder), both before it writes the protocol; a run on an existing table
  flushes the table before it writes the protocol.
- Windows under Wine (--runner): as far as Wine lets a test see it, FlushFileBuffers on the
  table becomes an fsync of the table in the Wine process, before the protocol is written.

    flush_calls.py --program FORMROW --sample MAIL [--runner COMMAND ...]
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

CALL = re.compile(r'^\d+\s+(fsync|fdatasync|pwrite64|write)\(\d+<([^>]*)>(?:, "([^"]{0,8}))?')


def calls_of_a_run(command, folder, log):
    subprocess.run(["strace", "-f", "-qq", "-y", "-e", "trace=fsync,fdatasync,pwrite64,write",
                    "-o", log] + command, cwd=folder, check=True,
                   # LeakSanitizer cannot run under ptrace; the sanitizer builds check leaks
                   # in their other tests.
                   env=dict(os.environ, WINEDEBUG="-all", ASAN_OPTIONS="detect_leaks=0"))
    events = []
    with open(log) as lines:
        for line in lines:
            found = CALL.match(line)
            if found:
                kind = "flush" if found.group(1) in ("fsync", "fdatasync") else "write"
                if kind == "write" and found.group(3) and found.group(3).startswith("mail.txt"):
                    kind = "protocol"  # the protocol's text, whoever else writes to the file
                if os.path.dirname(found.group(2)) == folder or found.group(2) == folder:
                    events.append((kind, os.path.relpath(found.group(2), folder)))
    return events


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--sample", required=True)
    parser.add_argument("--runner", nargs="*", default=[])
    args = parser.parse_args()
    command = args.runner + [os.path.abspath(args.program)]
    failures = []
    with tempfile.TemporaryDirectory() as scratch:
        folder = os.path.realpath(os.path.join(scratch, "run"))
        os.mkdir(folder)
        shutil.copy(args.sample, os.path.join(folder, "mail.txt"))
        for table in ("new table", "existing table"):
            events = calls_of_a_run(command, folder, os.path.join(scratch, "strace.log"))
            expected = ["tabelle.csv"]
            if table == "new table" and not args.runner:
                expected.append(".")
            protocol_written = ("protocol", "prot.txt") in events
            before_protocol = events[:events.index(("protocol", "prot.txt"))] \
                if protocol_written else events
            flushed = [name for kind, name in before_protocol
                       if kind == "flush" and name in ("tabelle.csv", ".")]
            if flushed != expected or not protocol_written:
                failures.append(f"{table}: flushed before the protocol {flushed}, expected "
                                f"{expected}; the calls: {events}")
            else:
                print(f"flush_calls: {table}: {' then '.join(expected)} flushed before "
                      f"prot.txt is written")
    for failure in failures:
        print("FAILED:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
