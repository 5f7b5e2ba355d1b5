#!/usr/bin/env python3
"""Reads every table NAME.csv of a folder as the README tells readers to: Python's csv module,
';' as separator, newline='' (strict, so that an open quote or a stray byte after a closing
quote is an error, not a guess). Each must give the header row, then rows of 36 values and the
empty one after the last ';', except at most one torn row, and end with a whole row; no record
is empty (a line end doubled). NAME.txt
says where the table comes from.

    check_tables.py FOLDER
"""
import csv
import io
import sys
from pathlib import Path

COLUMNS = ("Mail;Name;Alter;Anzahl;FG;SuMf;BiMf;Abhol;Nacht;PLZ;Ort;Tel;Eink;Erfa;Text;"
           "1mo;1di;1mi;1do;1fr;1sa;1so;2mo;2di;2mi;2do;2fr;2sa;2so;"
           "3mo;3di;3mi;3do;3fr;3sa;3so").split(";")


def fault(table):
    text = table.read_bytes().decode("latin-1")  # every byte one character
    try:
        rows = list(csv.reader(io.StringIO(text, newline=""), delimiter=";", strict=True))
    except csv.Error as error:
        return f"not CSV: {error}"
    if not rows or rows[0] != COLUMNS:
        return f"no header: {rows[:1]}"
    if [] in rows:
        return f"an empty record after row {rows.index([])}"
    whole = [len(row) == 37 and row[36] == "" for row in rows[1:]]
    if whole.count(False) > 1:
        return f"{whole.count(False)} rows are not whole"
    if len(whole) < 1 or not whole[-1]:
        return "the last row is not whole"
    return None


def main():
    folder = Path(sys.argv[1])
    tables = sorted(folder.glob("*.csv"))
    failed = 0
    for table in tables:
        problem = fault(table)
        if problem:
            failed += 1
            where = table.with_suffix(".txt").read_text()
            print(f"FAIL {table.name} ({where}): {problem}")
    if failed == 0 and tables:
        print(f"check_tables: {len(tables)} tables all read: the header, whole rows, at most one "
              f"torn row each, a whole row last")
    return 1 if failed or not tables else 0


if __name__ == "__main__":
    sys.exit(main())
