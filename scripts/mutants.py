#!/usr/bin/env python3
"""Mutation check: do the tests fail when a guarded step is taken out?

Copies the project to a scratch folder for each worker (two: one for each core, in
build/mutants), builds the Linux tests there once (from the compiler cache that the linux
preset's build filled: the copies build in seconds), then each worker takes the next mutant
of scripts/mutants.txt, changes its one line, builds again, runs the Linux tests (the test
scripts stop at their first failed check) and puts the line back. The tests that start mail
servers make accounts and servers of their own run, so the two workers' runs of them go side
by side. A mutant is caught when a test fails, and survives when all pass. Ends with exit status 1
when a mutant survives, and with 2 when a mutant no longer matches the sources (its line is
gone or occurs twice) or does not build: an error of the list, which must be mended with the
change that made it stale.

    scripts/mutants.py [--list FILE] [--only TEXT] [--workers N]

--only: run just the mutants whose description holds TEXT.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
# Tests that time, repeat or only measure: they judge no behaviour; formrow-deliver's limits,
# which take minutes (a lock wait of a minute, a mail of 200 MB); and the mail routes, which
# start mail servers; the sources' format, which a mutant's edit may break without any fault.
SKIPPED_TESTS = ("row_bench_once|bench_run_once|valgrind_run|deliver_limits_tests|mail_routes|"
                 "exim_routes|guide_recipes|fetch_mailbox|fetch_office|code_format")
TEST_TIMEOUT_SECONDS = 30  # a test that waits forever fails after this
# Mutants tested at once, each in a copy of its own: three on two cores, since most of a
# mutant's time is its tests waiting on mail servers and on bounds, not the processor.
WORKERS = 3
# A mutant that names its tests runs those alone, and they may take longer: a wait of a minute
# that a mutant makes endless is caught when this passes.
NAMED_TESTS_TIMEOUT_SECONDS = 240


class Mutant:
    def __init__(self, what, path, original, replacement, tests=None):
        self.what = what
        self.path = path
        self.original = original
        self.replacement = replacement
        self.tests = tests  # CTest's names of the tests that catch it, when not its part's


def read_mutants(list_file):
    mutants, block = [], []
    lines = Path(list_file).read_text().splitlines() + [""]
    for line in lines:
        if line.strip() == "" or line.startswith("#"):
            if block:
                mutants.append(parse_block(block))
                block = []
            continue
        block.append(line)
    return mutants


def parse_block(block):
    if (len(block) not in (4, 5) or not block[0].startswith("@ ") or
            not block[2].startswith("- ") or not block[3].startswith("+") or
            (len(block) == 5 and not block[4].startswith("tests "))):
        sys.exit("mutants: a mutant is '@ what', the file, '- line', '+ line' and perhaps "
                 "'tests NAME|NAME': " + repr(block))
    return Mutant(block[0][2:], block[1], block[2][2:], block[3][2:],
                  block[4][6:] if len(block) == 5 else None)


def matching_line(text, mutant):
    """The index of the one line that the mutant changes, or an error message."""
    lines = text.split("\n")
    found = [i for i, line in enumerate(lines) if line.strip() == mutant.original]
    if len(found) != 1:
        return None, f"its line occurs {len(found)} times in {mutant.path}: {mutant.original}"
    return found[0], None


def mutated(text, mutant):
    index, _ = matching_line(text, mutant)
    lines = text.split("\n")
    indentation = lines[index][: len(lines[index]) - len(lines[index].lstrip())]
    lines[index] = indentation + mutant.replacement if mutant.replacement else ""
    return "\n".join(lines)


def run(command, cwd, quiet=True):
    return subprocess.run(command, cwd=cwd, stdout=subprocess.DEVNULL if quiet else None,
                          stderr=subprocess.STDOUT if quiet else None).returncode


def copy_project(scratch):
    files = subprocess.run(["git", "ls-files", "-co", "--exclude-standard"], cwd=ROOT,
                           check=True, capture_output=True, text=True).stdout.split("\n")
    for name in filter(None, files):
        source = ROOT / name
        if source.is_file():
            (scratch / name).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(source, scratch / name)


# The tests that can catch a change, by where the changed file is: a file of formrow-deliver
# alone is reached by its tests only (formrow's own tests never run it); a change anywhere
# else runs every Linux test.
TESTS_OF = [("src/deliver/",
             "mail_decoding_tests|delivery_steps_tests|deliver_tests|deliver_by_procmail|deliver_log"),
            ("src/mail/", "mail_decoding_tests|deliver_tests|deliver_by_procmail"),
            ("src/fetch/", "fetch_tests|fetch_mailbox|fetch_office$")]


def part_of(path):
    """The part of the project that a file belongs to: a prefix of TESTS_OF, or "" for the rest."""
    return next((prefix for prefix, _ in TESTS_OF if path.startswith(prefix)), "")


def selection(part, named=None):
    """CTest's options that pick the tests of a change to this part (or the tests named)."""
    if named:
        return ["-R", "^(" + named + ")$", "--timeout", str(NAMED_TESTS_TIMEOUT_SECONDS)]
    # The tests of the part, or every test but those that judge no code.
    tests = dict(TESTS_OF).get(part)
    return ["-R", tests] if tests else ["-E", SKIPPED_TESTS]


def programs_of_tests(build, part, named=None):
    """The build's programs that the selected tests run, as CTest lists their commands: only
    these are built again for a mutant (linking the others, formrow-fetch with libcurl and
    OpenSSL among them, would cost time and judge nothing). formrow is always among them:
    the delivery and the fetch start it."""
    listed = subprocess.run(["ctest", "--test-dir", str(build), "--show-only=json-v1"]
                            + selection(part, named)[:2], check=True, capture_output=True,
                            text=True)
    programs = {"formrow"}
    for test in json.loads(listed.stdout)["tests"]:
        programs.update(Path(word).name for word in test.get("command", [])
                        if Path(word).parent == build / "bin")
    return sorted(programs)


def builds(build, targets):
    return run(["cmake", "--build", str(build), "--target"] + targets, cwd=build) == 0


def tests_pass(build, part="", named=None, jobs=None):
    # Without the times of earlier runs, CTest starts the tests in the order they are declared,
    # the quick unit tests first, and stops at the first that fails: most mutants are caught
    # in a second. With those times, it would start the slowest first.
    (build / "Testing" / "Temporary" / "CTestCostData.txt").unlink(missing_ok=True)
    # A test program stops at its first failing test, and a test script at its first failing
    # check, too: one failure is all it takes.
    command = ["ctest", "--test-dir", str(build), "--stop-on-failure", "-j",
               str(jobs or os.cpu_count() or 2), "--timeout", str(TEST_TIMEOUT_SECONDS)] + \
        selection(part, named)
    return subprocess.run(command, cwd=build, stdout=subprocess.DEVNULL,
                          stderr=subprocess.STDOUT,
                          env=dict(os.environ, GTEST_FAIL_FAST="1",
                                   FORMROW_FAIL_FAST="1")).returncode == 0


def configure_and_build(scratch):
    copy_project(scratch)
    # libcurl and the source packages as built for the project, not once more, and its
    # compiler cache.
    (scratch / "build").mkdir()
    for shared in ("curl", "sources", "ccache"):
        (ROOT / "build" / shared).mkdir(parents=True, exist_ok=True)
        (scratch / "build" / shared).symlink_to(ROOT / "build" / shared)
    build = scratch / "build" / "linux"
    # The linux preset, as the project's build: laid out alike, its objects come from the
    # compiler cache (paths below the copy are hashed relative to it, as the project's are).
    # Fewer rounds of the two-runs-at-once test: every mutant runs it.
    if run(["cmake", "--preset", "linux", "-DFORMROW_CONCURRENT_ROUNDS=100",
            "-DFORMROW_TEST_SOURCE_DIR=" + str(ROOT)], cwd=scratch) != 0 or \
            run(["cmake", "--build", str(build)], cwd=scratch) != 0:
        return None
    return build


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--list", default=str(ROOT / "scripts" / "mutants.txt"))
    parser.add_argument("--only", default="")
    parser.add_argument("--workers", type=int, default=WORKERS)
    args = parser.parse_args()
    listed = read_mutants(args.list)
    mutants = [m for m in listed if args.only in m.what]

    stale = []
    for mutant in listed:
        path = ROOT / mutant.path
        problem = (f"no file {mutant.path}" if not path.is_file()
                   else matching_line(path.read_text(), mutant)[1])
        if problem:
            stale.append(f"{mutant.what}: {problem}")
    if stale:
        print("mutants: the list does not match the sources:\n  " + "\n  ".join(stale))
        return 2
    if not mutants:
        print(f"mutants: all {len(listed)} match the sources; none is selected")
        return 0

    started = time.monotonic()
    workers = max(1, min(args.workers, len(mutants)))
    scratch_root = ROOT / "build" / "mutants"
    shutil.rmtree(scratch_root, ignore_errors=True)
    try:
        # Each worker mutates, builds and tests a copy of its own.
        scratches = [scratch_root / str(n) for n in range(workers)]
        with ThreadPoolExecutor(workers) as pool:
            builds_made = list(pool.map(configure_and_build, scratches))
        if None in builds_made:
            print("mutants: the unchanged project does not build")
            return 2
        if not tests_pass(builds_made[0]):
            print("mutants: the tests fail on the unchanged project")
            return 2
        print(f"mutants: {workers} copies built and the tests pass on them "
              f"({(time.monotonic() - started) / 60:.1f} minutes)", flush=True)

        # The programs to build again, by the part of the project a mutant changes.
        build = builds_made[0]
        parts = [prefix for prefix, _ in TESTS_OF] + [""]
        targets = {part: programs_of_tests(build, part) for part in parts}
        for mutant in mutants:  # what the tests it names run, besides its part's
            if mutant.tests:
                targets[mutant.tests] = sorted(set(targets[part_of(mutant.path)]) |
                                               set(programs_of_tests(build, "", mutant.tests)))
        survived, broken = [], []
        # The slow first (those that name their tests wait for minutes, formrow-fetch's start
        # mail servers), so that no long one is left to a worker alone at the end.
        waiting = sorted(enumerate(mutants, 1),
                         key=lambda taken: (not taken[1].tests,
                                            part_of(taken[1].path) != "src/fetch/"))
        said = threading.Lock()

        def next_mutant():
            with said:
                return waiting.pop(0) if waiting else None

        def work(scratch):
            build_here = scratch / "build" / "linux"
            while True:
                taken = next_mutant()
                if taken is None:
                    return
                number, mutant = taken
                path = scratch / mutant.path
                original = path.read_text()
                path.write_text(mutated(original, mutant))
                began = time.monotonic()
                part = part_of(mutant.path)
                built = builds(build_here, targets[mutant.tests or part])
                tested = time.monotonic()
                if not built:
                    verdict = "DOES NOT BUILD"
                elif tests_pass(build_here, part, mutant.tests, jobs=1):
                    verdict = "SURVIVED"
                else:
                    verdict = "caught"
                path.write_text(original)
                with said:
                    (broken if verdict == "DOES NOT BUILD" else
                     survived if verdict == "SURVIVED" else []).append(mutant.what)
                    print(f"mutants: {number:3}/{len(mutants)} {verdict:>14}: {mutant.what} "
                          f"(build {tested - began:.1f} s, tests "
                          f"{time.monotonic() - tested:.1f} s)", flush=True)

        with ThreadPoolExecutor(workers) as pool:
            list(pool.map(work, scratches))
    finally:
        shutil.rmtree(scratch_root, ignore_errors=True)

    minutes = (time.monotonic() - started) / 60
    print(f"mutants: {len(mutants)} mutants, {len(mutants) - len(survived) - len(broken)} caught, "
          f"{len(survived)} survived, {len(broken)} did not build ({minutes:.1f} minutes, "
          f"{workers} at once)")
    for what in survived:
        print(f"mutants: survived: {what}")
    if broken:
        return 2
    return 1 if survived else 0


if __name__ == "__main__":
    sys.exit(main())
