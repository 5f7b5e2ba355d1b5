#!/usr/bin/env python3
"""The deb-src entries of the machine's own apt sources: for every "deb" source configured in
/etc/apt (sources.list and sources.list.d, one-line and deb822 files), the same source for
source packages. So the sources come from the mirror or proxy that the machine uses, and no
archive address is written into the project.

    apt-source-lines.py OUT_FOLDER       writes OUT_FOLDER/sources.list (one-line entries) and
                                         OUT_FOLDER/deb-src.sources (deb822 entries)
    apt-source-lines.py --mirror SUITE   prints the address of the first source that serves SUITE
"""
import sys
from pathlib import Path

APT = Path("/etc/apt")


def one_line_entries():
    """The words of each one-line "deb" entry, options ("[...]") left out."""
    files = [APT / "sources.list"] + sorted((APT / "sources.list.d").glob("*.list"))
    for file in files:
        if not file.is_file():
            continue
        for line in file.read_text().splitlines():
            words = line.split("#", 1)[0].split()
            if words and words[0] == "deb":
                yield words


def one_line_sources():
    for words in one_line_entries():
        yield "deb-src " + " ".join(words[1:])


def deb822_stanzas():
    """The fields and the lines of each deb822 stanza that is on and has "deb"."""
    for file in sorted((APT / "sources.list.d").glob("*.sources")):
        for stanza in file.read_text().split("\n\n"):
            fields = {}
            lines = [line for line in stanza.splitlines() if not line.startswith("#")]
            for line in lines:
                name, _, value = line.partition(":")
                if not line.startswith((" ", "\t")) and value:
                    fields[name.strip().lower()] = value.strip()
            if "deb" in fields.get("types", "").split() and fields.get("enabled") != "no":
                yield fields, lines


def deb822_sources():
    for _, lines in deb822_stanzas():
        yield "\n".join("Types: deb-src" if line.lower().startswith("types:") else line
                        for line in lines)


def mirror(suite):
    for fields, _ in deb822_stanzas():
        if suite in fields.get("suites", "").split():
            return fields["uris"].split()[0]
    for words in one_line_entries():
        words = [w for w in words if not w.startswith("[") and not w.endswith("]")]
        if len(words) > 2 and words[2] == suite:
            return words[1]
    sys.exit(f"apt-source-lines: no apt source serves {suite}")


def main():
    if sys.argv[1] == "--mirror":
        print(mirror(sys.argv[2]))
        return
    out = Path(sys.argv[1])
    (out / "sources.list").write_text("".join(line + "\n" for line in one_line_sources()))
    (out / "deb-src.sources").write_text("\n\n".join(deb822_sources()) + "\n")


if __name__ == "__main__":
    main()
