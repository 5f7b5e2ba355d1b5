#!/usr/bin/env python3
"""The kill walk: distinct mails, each delivery ended at a random moment as a mail system,
systemd or an operator ends one, then delivered again as the mail system does, until it is
answered 0. Counts the mails whose row is in the table twice (doubled) or not at all (lost).

Four ways of ending: SIGKILL to formrow-deliver alone, SIGKILL to its process group, SIGTERM
to it alone, SIGTERM to its group. The moment is drawn from 0 to twice the time an undisturbed
delivery takes, so that every step of a delivery is hit.

    bench/kill_walk.py [--deliver build/linux/bin/formrow-deliver] [--mails 300] [--seed 1]
"""
import argparse
import os
import random
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
WAYS = [("SIGKILL alone", signal.SIGKILL, False), ("SIGKILL to the group", signal.SIGKILL, True),
        ("SIGTERM alone", signal.SIGTERM, False), ("SIGTERM to the group", signal.SIGTERM, True)]


def mail(number, way):
    return (f"From: form@example.org\nMessage-ID: <walk-{way}-{number}@example.org>\n"
            f"Subject: Anmeldung {number}\n\nE-Mail : walker{number}@example.org\n"
            f"Name : Walker {way} {number}\nText : Nummer {number}\nDatenschutz | ja\n").encode()


def start(program, folder, data):
    spool = tempfile.TemporaryFile()
    spool.write(data)
    spool.seek(0)
    return subprocess.Popen([program, folder], stdin=spool, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, start_new_session=True)


def deliver(program, folder, data):
    return start(program, folder, data).wait()


def walk(program, mails, rng):
    results = []
    for way_number, (name, number, group) in enumerate(WAYS):
        with tempfile.TemporaryDirectory() as folder:
            started = time.monotonic()
            for n in range(5):
                deliver(program, folder, mail(10000 + n, way_number))
            typical = (time.monotonic() - started) / 5
            for n in range(mails):
                child = start(program, folder, mail(n, way_number))
                time.sleep(rng.uniform(0, 2 * typical))
                try:
                    os.killpg(child.pid, number) if group else child.send_signal(number)
                except ProcessLookupError:
                    pass
                child.wait()
                for _ in range(20):
                    if deliver(program, folder, mail(n, way_number)) == 0:
                        break
                    time.sleep(0.05)
            time.sleep(0.5)  # orphans of the last kill end
            table = Path(folder, "tabelle.csv").read_bytes().decode("cp1252")
            counts = [table.count(f"Walker {way_number} {n};") for n in range(mails)]
            results.append((name, sum(1 for c in counts if c > 1), sum(1 for c in counts if c == 0)))
    return results


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--deliver", default=str(ROOT / "build" / "linux" / "bin" / "formrow-deliver"))
    parser.add_argument("--mails", type=int, default=300)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    rng = random.Random(args.seed)
    print(f"{args.mails} mails per way, {args.deliver}")
    print("| ended by | doubled | lost |")
    print("|---|---|---|")
    bad = 0
    for name, doubled, lost in walk(args.deliver, args.mails, rng):
        print(f"| {name} | {doubled} | {lost} |", flush=True)
        bad += doubled + lost
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
