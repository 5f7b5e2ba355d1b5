#!/usr/bin/env python3
"""The recipes of the office's guide (docs/guide.md), as the route tests take them: each
recipe is a fenced code block between the lines `<!-- recipe NAME -->` and `<!-- /recipe -->`,
so that the text and the tests cannot drift apart. A test takes a recipe word for word, as the
raw text holds it (the guide is installed as a text file and copied from a terminal: a recipe
whose lines began with a list's blanks would give Postfix's files a continuation line), and
puts in only what stands for the office's own values (the server, the folder, the account,
paths). The fence stands at the start of its line; the block is taken as it stands, its
lines' first blanks and all.

    guide_recipes.py --check TEST_FILE...   fails when a recipe of the guide is used by none of
                                            the test files, or a test file names one the guide
                                            lacks
    guide_recipes.py --get NAME [OLD NEW]...  prints the recipe with each OLD put in as NEW
"""
import re
import sys
from pathlib import Path

GUIDE = Path(__file__).resolve().parents[2] / "docs" / "guide.md"
MARKED = re.compile(r"^<!-- recipe ([a-z0-9-]+) -->\n(.*?)^<!-- /recipe -->\n", re.M | re.S)
FENCED = re.compile(r"```\n(.*?)^```\n", re.M | re.S)


def recipes():
    """Every recipe of the guide: its name and its text, as the raw text holds it. A recipe that
    is no fenced block at the start of its lines is an error of the guide."""
    found = {}
    for name, block in MARKED.findall(GUIDE.read_text()):
        fenced = FENCED.fullmatch(block)
        if fenced is None:
            sys.exit(f"guide_recipes: the recipe {name} is no fenced block at the lines' start")
        found[name] = fenced.group(1)
    return found


def recipe(name, replacements=(), values=()):
    """The recipe's text with each (old, new) of replacements put in, in their order: every old
    text must occur in it, a replacement that no longer matches is a recipe that changed. Then
    each (old, new) of values, the office's own values, wherever they stand in it."""
    text = recipes()[name]
    for old, new in replacements:
        if old not in text:
            sys.exit(f"guide_recipes: the recipe {name} no longer holds {old!r}")
        text = text.replace(old, new)
    for old, new in values:
        text = text.replace(old, new)
    return text


def commands(name, replacements=(), values=()):
    """A recipe of shell commands, as one script, sudo left out (the tests run as root)."""
    return re.sub(r"(^|\s)sudo ", r"\1", recipe(name, replacements, values), flags=re.M)


def check(test_files):
    known = set(recipes())
    tests = "\n".join(Path(test_file).read_text() for test_file in test_files)
    # A recipe is named in a test as a word of its own: recipe("NAME"), --get NAME.
    named = set(re.findall(r"(?:recipe|commands)\(\s*[\"']([a-z0-9-]+)[\"']|--get ([a-z0-9-]+)",
                           tests))
    named = {a or b for a, b in named}
    used = {name for name in known
            if re.search(r"(?<![a-z0-9-])" + re.escape(name) + r"(?![a-z0-9-])", tests)}
    unused, unknown = sorted(known - used), sorted(named - known)
    for name in unused:
        print(f"guide_recipes: the guide's recipe {name} is run by no test")
    for name in unknown:
        print(f"guide_recipes: a test names the recipe {name}, which the guide lacks")
    print(f"guide_recipes: {len(known)} recipes in the guide, {len(used)} run by tests")
    return 1 if unused or unknown else 0


if __name__ == "__main__":
    if len(sys.argv) > 2 and sys.argv[1] == "--check":
        sys.exit(check(sys.argv[2:]))
    if len(sys.argv) > 2 and sys.argv[1] == "--get" and len(sys.argv) % 2 == 1:
        pairs = list(zip(sys.argv[3::2], sys.argv[4::2]))
        sys.stdout.write(recipe(sys.argv[2], pairs))
        sys.exit(0)
    for name, text in recipes().items():
        print(f"--- {name}\n{text}")
