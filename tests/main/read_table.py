#!/usr/bin/env python3
"""Reads a table that formrow wrote with a CSV reader that is not formrow's own.

Runs the formrow program once per mail below, in one fresh folder, then reads tabelle.csv
with Python's csv module (';' as separator, newline='') and checks the header and every
row's 36 values against the values written down here, by hand: guarded, quoted and
multi-line values included. Bytes are decoded as Latin-1, which maps every byte to one
character, so that the comparison is byte for byte.

    read_table.py --program FORMROW [--runner COMMAND ...]

--runner: what starts the program, e.g. Wine with its prefix for the Windows build.
"""
import argparse
import csv
import subprocess
import sys
import tempfile
from pathlib import Path

COLUMNS = ("Mail;Name;Alter;Anzahl;FG;SuMf;BiMf;Abhol;Nacht;PLZ;Ort;Tel;Eink;Erfa;Text;"
           "1mo;1di;1mi;1do;1fr;1sa;1so;2mo;2di;2mi;2do;2fr;2sa;2so;"
           "3mo;3di;3mi;3do;3fr;3sa;3so").split(";")

# The row of a mail that holds none of the labels and phrases.
NOTHING_FOUND = {name: "-" for name in COLUMNS}
NOTHING_FOUND.update({"Mail": "", "Name": "", "Alter": "", "Anzahl": "", "PLZ": "| ",
                      "Ort": "", "Tel": "T ", "Text": "nEnde     0 nStart    7 "})

FILLER = b"." * 40 + b"\r\n"  # keeps every label clear of the end of the mail


def expected(values=None):
    """The 36 values of a row: those given, and for the rest what an empty mail gives."""
    row = dict(NOTHING_FOUND, **(values or {}))
    return [row[name] for name in COLUMNS]


CASES = [
    ("the sample mail", None, expected({
        "Mail": "jutta.boehm@example.org", "Name": "Jutta B\xf6hm", "Alter": "34",
        "Anzahl": "2", "FG": "X", "SuMf": "X", "Abhol": "X", "Nacht": "X", "PLZ": "| 48143",
        "Ort": "M\xfcnster", "Tel": "T 0251 123456", "Eink": "J", "Erfa": "J",
        "Text": 'Wir kommen mit dem Zug; Ankunft gegen 17 Uhr.||'
                'Bitte "vegetarisch" fuer beide.||||',
        "1mo": "J", "1di": "J", "2fr": "J", "3so": "J"})),
    ("formulas, quotes, separators and a line end inside a value",
     b'E-Mail : =HYPERLINK("http://x")\r\n'
     b"Name :  =1+1\r\n"
     b"Aantal Pers. : -3\r\n"
     b"Postcode : 1;2\r\n"
     b"Place | Plaats : line one\nline two\r\n"
     b"Phone | Telefoon : @x\r\n"
     b'Text : +a"b;c\r\nDatenschutz |\r\n' + FILLER,
     expected({"Mail": "'=HYPERLINK(\"http://x\")", "Name": "' =1+1", "Anzahl": "'-3",
               "PLZ": "| 1;2", "Ort": "line one\nline two", "Tel": "T @x",
               "Text": "'+a\"b;c||"})),
    ("formulas behind spaces and a TAB",
     b"Name :    @SUM(A1)\r\nPlace | Plaats : \t=x\r\nText :   -x\r\nDatenschutz |\r\n" + FILLER,
     expected({"Name": "'   @SUM(A1)", "Ort": "'\t=x", "Text": "'  -x||"})),
    ("spaces and formula bytes that are no formula",
     b"Name :    \r\nPlace | Plaats :  x=1\r\n" + FILLER,
     expected({"Name": "   ", "Ort": " x=1"})),
    ("Windows-1252 bytes",
     b"Name : \x84Anf\xfchrung\x93 \x80 5\r\nInteressiert | ja\r\n" + FILLER,
     expected({"Name": "\x84Anf\xfchrung\x93 \x80 5", "Eink": "J"})),
    ("an empty mail", b"", expected()),
]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--runner", nargs="*", default=[])
    args = parser.parse_args()
    sample = (Path(__file__).resolve().parents[2] / "sample" / "mail.txt").read_bytes()

    with tempfile.TemporaryDirectory() as folder:
        for what, mail, _ in CASES:
            (Path(folder) / "mail.txt").write_bytes(sample if mail is None else mail)
            status = subprocess.run(args.runner + [args.program], cwd=folder).returncode
            if status != 0:
                sys.exit(f"read_table: formrow ended with {status} on {what}")
        with open(Path(folder) / "tabelle.csv", newline="", encoding="latin-1") as table:
            rows = list(csv.reader(table, delimiter=";"))

    failures = []
    if rows[0] != COLUMNS:
        failures.append(f"header: {rows[0]}")
    if len(rows) != 1 + len(CASES):
        failures.append(f"{len(rows) - 1} data rows for {len(CASES)} mails")
    for (what, _, values), row in zip(CASES, rows[1:]):
        # A data row ends with ";": the reader sees a 37th field, and it is empty.
        if len(row) != 37 or row[36] != "":
            failures.append(f"{what}: {len(row)} fields, the last {row[-1]!r}")
        for name, want, got in zip(COLUMNS, values, row):
            if want != got:
                failures.append(f"{what}: {name} is {got!r}, expected {want!r}")
    for failure in failures:
        print("read_table: " + failure)
    if failures:
        sys.exit(1)
    print(f"read_table: {len(rows) - 1} rows of 36 values read back as written "
          f"({', '.join(what for what, _, _ in CASES)})")


if __name__ == "__main__":
    main()
