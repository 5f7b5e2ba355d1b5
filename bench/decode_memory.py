#!/usr/bin/env python3
"""Peak memory of formrow-deliver against the size of the mail, for the worst shapes a mail's
structure can take: Content-Types split into RFC 2231 sections, many parameters, many parts,
deep nesting, long header lines, and a large attachment before the text. Each mail is
delivered into a fresh folder; the peak is the largest resident set of the delivery and its
decoding process and formrow, as the benchmark's timer measures it (build/linux/bin/timer),
and each mail is delivered once more under the guide's memory limit (an address space of
256 MB), which must answer 0. Then inputs of any size (1 GB of NULs, 300 MB after one header
line, a 2 GB sparse file that the office takes): each within the bound of what a delivery
decodes (64 MB) and a small constant.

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
        return int(done.stdout.strip().splitlines()[-1].split()[3])  # after what it said


def peak_of_input(timer, program, scratch, make_input, arguments, status):
    """The peak resident memory (KiB) of formrow-deliver on an input that make_input writes at
    the path given (sparse where it can be), with these arguments ("FOLDER" the folder), which
    must answer status."""
    folders = [scratch / "a", scratch / "b"]
    for folder in folders:
        folder.mkdir()
    source = make_input(scratch, folders[0])
    words = " ".join(f"'{folders[0]}'" if word == "FOLDER" else word for word in arguments)
    # Through a shell that answers 0 for the status expected (the timer takes any other for a
    # failure); its peak is the largest of its own and its children's.
    line = [timer, "1"] + (["--input", str(source)] if source else []) + [
        str(folders[0]), "/bin/sh", "-c", f"'{program}' {words}; [ $? -eq {status} ]"]
    done = subprocess.run(line + ["--", str(folders[1]), "/bin/true"], capture_output=True,
                          text=True, check=True)
    return int(done.stdout.strip().splitlines()[-1].split()[3])


def nul_stream(scratch, folder):
    """1 GB of NULs: a header line that never ends (a sparse file reads as NULs)."""
    path = scratch / "nuls"
    with open(path, "wb") as f:
        f.truncate(1 << 30)
    return path


def after_one_header_line(scratch, folder):
    """300 MB of text after one header line, without a line end."""
    path = scratch / "long"
    with open(path, "wb") as f:
        f.write(b"Subject: ")
        chunk = b"x" * (1 << 20)
        for _ in range(300):
            f.write(chunk)
    return path


def sparse_kept(scratch, folder):
    """A 2 GB sparse file in the folder of kept mails, which the office then takes."""
    kept = folder / "nicht-eingetragen"
    kept.mkdir()
    with open(kept / "sparse.eml", "wb") as f:
        f.truncate(2 << 30)
    return None


INPUTS = [("1 GB of NULs on standard input: kept as too large", nul_stream, ["FOLDER"], 0),
          ("300 MB after one header line: kept as too large", after_one_header_line,
           ["FOLDER"], 0),
          ("a 2 GB sparse file taken (--take): refused, 65", sparse_kept,
           ["--take", "FOLDER", "nicht-eingetragen/sparse.eml"], 65)]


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
    # Inputs of any size: memory within the bound a delivery decodes (64 MB) and a constant.
    print()
    print("| input | peak MB |")
    print("|---|---|")
    for what, make_input, arguments, status in INPUTS:
        with tempfile.TemporaryDirectory() as scratch:
            most = peak_of_input(args.timer, args.deliver, Path(scratch), make_input, arguments,
                                 status)
        failed = failed or most > (64 + 16) << 10
        print(f"| {what} | {most / 1024:.1f} |", flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
