#!/usr/bin/env python3
"""Peak memory of formrow-deliver against the size of the mail, for the worst shapes a mail's
structure can take: Content-Types split into RFC 2231 sections, many parameters, many parts,
deep nesting, long header lines, and a large attachment before the text. Each mail is
delivered into a fresh folder; the peak is the largest resident set of the delivery and its
decoding process and formrow, as the benchmark's timer measures it (build/linux/bin/timer),
and each mail is delivered once more under the guide's memory limit (an address space of
256 MB), which must answer 0.

    bench/decode_memory.py [--deliver build/linux/bin/formrow-deliver] [--sizes 5,25,50]
"""
import argparse
import resource
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
TEXT = b"--b\nContent-Type: text/plain\n\nName : Speicher\nText : x\nDatenschutz | ja\n--b--\n"
HEAD = b"Subject: shape\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=b\n\n"


def repeated(unit, size):
    return HEAD + unit * max(1, (size - len(HEAD)) // len(unit)) + TEXT


def continuations(size):
    sections = b"".join(b";\n name*%d*=utf-8''%%41%%42%%43" % n for n in range(2000))
    return repeated(b"--b\nContent-Type: application/octet-stream" + sections + b"\n\n", size)


def parameters(size):
    params = b"".join(b";\n p%d=\"%s\"" % (n, b"v" * 20) for n in range(1500))
    return repeated(b"--b\nContent-Type: application/octet-stream" + params + b"\n\n", size)


def parts(size):
    return repeated(b"--b\nContent-Type: image/gif\n\n", size)


def nesting(size):
    depth, mail = 0, bytearray(b"Subject: deep\nContent-Type: multipart/mixed; boundary=n0\n\n")
    while len(mail) < size - 200:
        depth += 1
        mail += b"--n%d\nContent-Type: multipart/mixed; boundary=n%d\n\n" % (depth - 1, depth)
    mail += b"--n%d\nContent-Type: text/plain\n\nName : Tief\n" % depth
    return bytes(mail)


def long_header(size):
    fold = b"\n\t" + b"x" * 70
    return (b"Subject: lang" + fold * (size // len(fold)) + b"\n\nName : Lang\n")


def attachment(size):
    line = b"A" * 76 + b"\n"
    return HEAD + b"--b\nContent-Type: application/octet-stream\n" \
        b"Content-Transfer-Encoding: base64\n\n" + line * (size // len(line)) + TEXT


SHAPES = [continuations, parameters, parts, nesting, long_header, attachment]


def answer_under_limit(program, mail, limit):
    """The exit status of one delivery into a fresh folder, its address space limited."""
    with tempfile.TemporaryDirectory() as folder, tempfile.TemporaryFile() as spool:
        spool.write(mail)
        spool.seek(0)
        return subprocess.run([program, folder], stdin=spool, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL,
                              preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_AS,
                                                                    (limit, limit))).returncode


def peak(timer, program, mail):
    """The peak resident memory (KiB) of one delivery into a fresh folder, with its decoding
    and formrow: taken by the timer, which starts it from a process of its own. A process that
    this script forked would start with this script's resident memory, which holds the mail,
    as its peak (Linux keeps the peak across exec)."""
    with tempfile.TemporaryDirectory() as scratch:
        mail_file = Path(scratch) / "mail.eml"
        mail_file.write_bytes(mail)
        folders = [Path(scratch) / "a", Path(scratch) / "b"]
        for folder in folders:
            folder.mkdir()
        done = subprocess.run([timer, "1", "--input", str(mail_file), str(folders[0]), program,
                               str(folders[0]), "--", str(folders[1]), "/bin/true"],
                              capture_output=True, text=True, check=True)
        return int(done.stdout.split()[3])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--deliver", default=str(ROOT / "build" / "linux" / "bin" / "formrow-deliver"))
    parser.add_argument("--sizes", default="5,25,50")
    parser.add_argument("--timer", default=str(ROOT / "build" / "linux" / "bin" / "timer"))
    args = parser.parse_args()
    sizes = [int(s) << 20 for s in args.sizes.split(",")]
    print("| shape | mail MB | peak MB | peak / mail | under 256 MB |")
    print("|---|---|---|---|---|")
    failed = False
    for shape in SHAPES:
        for size in sizes:
            mail = shape(size)
            most = peak(args.timer, args.deliver, mail)
            limited = answer_under_limit(args.deliver, mail, 256 << 20)
            failed = failed or limited != 0
            mb = len(mail) / (1 << 20)
            print(f"| {shape.__name__} | {mb:.1f} | {most / 1024:.1f} | {most / 1024 / mb:.2f} | "
                  f"{'0' if limited == 0 else f'answered {limited}'} |", flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
