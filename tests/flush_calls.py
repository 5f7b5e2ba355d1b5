#!/usr/bin/env python3
"""Watches the system calls of whole formrow runs, not the calls at the program's file layer:
that the flushes reach the operating system, in the order that makes a reported row durable.

- Linux (strace): a run on a new table flushes the table (fsync of its descriptor) and then
  its folder (fsync of a descriptor of "."), both before the protocol is written; a run on an
  existing table flushes the table before the protocol is written.
- Windows under Wine (its server's trace, WINEDEBUG=+server): both runs flush the handle that
  the table was opened with (the "flush" request that FlushFileBuffers makes) before the
  protocol is written. What Wine then does on the Linux side is Wine's.

    flush_calls.py --program FORMROW --sample MAIL [--wine-run WINE_RUN_SH PREFIX]
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile


def linux_calls(program, folder):
    log = os.path.join(folder, "..", "strace.log")
    subprocess.run(["strace", "-f", "-qq", "-e", "trace=openat,fsync,fdatasync,pwrite64,write",
                    "-o", log, program], cwd=folder, check=True)
    with open(log) as lines:
        calls = [line.split(None, 1)[1] for line in lines if " " in line]
    descriptors = {}
    events = []
    for call in calls:
        opened = re.match(r'openat\(AT_FDCWD, "([^"]*)", .*\) = (\d+)', call)
        if opened:
            descriptors[opened.group(2)] = opened.group(1)
            continue
        flushed = re.match(r'f(?:data)?sync\((\d+)\)\s+= 0', call)
        if flushed:
            events.append(("flush", descriptors.get(flushed.group(1))))
            continue
        written = re.match(r'p?write(?:64)?\((\d+),', call)
        if written:
            events.append(("write", descriptors.get(written.group(1))))
    return events


def wine_calls(wine_run, prefix, program, folder):
    environment = dict(os.environ, WINEDEBUG="+server")
    result = subprocess.run([wine_run, prefix, program], cwd=folder, env=environment,
                            stderr=subprocess.PIPE, stdout=subprocess.DEVNULL)
    trace = result.stderr.decode("latin-1").splitlines()
    handles = {}
    events = []
    pending = {}
    for line in trace:
        request = re.match(r"(\w+): create_file\( .*filename=\"[^\"]*?([^\\\\\"]+)\"", line)
        if request:
            pending[request.group(1)] = request.group(2)
            continue
        reply = re.match(r"(\w+): create_file\(\) = 0 \{ handle=(\w+) \}", line)
        if reply and reply.group(1) in pending:
            handles[reply.group(2)] = pending.pop(reply.group(1))
            continue
        flushed = re.match(r"\w+: flush\( async=\{handle=(\w+),", line)
        if flushed:
            events.append(("flush", handles.get(flushed.group(1))))
            continue
        written = re.match(r"\w+: write\( async=\{handle=(\w+),", line)
        if written:
            events.append(("write", handles.get(written.group(1))))
    return events, result.returncode


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--sample", required=True)
    parser.add_argument("--wine-run", nargs=2, metavar=("WINE_RUN_SH", "PREFIX"))
    args = parser.parse_args()
    args.program = os.path.abspath(args.program)
    failures = []
    with tempfile.TemporaryDirectory() as scratch:
        folder = os.path.join(scratch, "run")
        os.mkdir(folder)
        shutil.copy(args.sample, os.path.join(folder, "mail.txt"))
        for table in ("new table", "existing table"):
            if args.wine_run:
                events, _ = wine_calls(args.wine_run[0], args.wine_run[1], args.program, folder)
                expected = [("flush", "tabelle.csv")]
            else:
                events = linux_calls(args.program, folder)
                expected = [("flush", "tabelle.csv")] + ([("flush", ".")] if table == "new table" else [])
            flushes_before_protocol = []
            for kind, name in events:
                if kind == "write" and name == "prot.txt":
                    break
                if kind == "flush":
                    flushes_before_protocol.append((kind, name))
            protocol_written = ("write", "prot.txt") in events
            if flushes_before_protocol != expected or not protocol_written:
                failures.append(f"{table}: flushes before the protocol {flushes_before_protocol}, "
                                f"expected {expected}; all calls seen: {events}")
            else:
                print(f"flush_calls: {table}: {', '.join(n for _, n in expected)} flushed before "
                      f"prot.txt is written")
    for failure in failures:
        print("FAILED:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
