#!/usr/bin/env python3
"""The guide's Exim route, word for word from docs/guide.md, in a Debian 12 root of its own
(Exim and Postfix exclude each other on one system) with Exim as Debian's packages configure
it: the delivering account and its folder made by the guide's commands, Exim's settings
changed by the guide's commands and checked with the guide's checks, for Debian's default
(non-split) configuration and for the split one; mails delivered through the account's
.forward and through procmail, one while the table is held (deferred, with formrow-deliver's
reason in Exim's log) and delivered once after "exim4 -qff"; a mail delivered twice gives one
row.

    exim_routes.py --bin FOLDER_WITH_THE_PROGRAMS --root FOLDER_FOR_THE_DEBIAN_12_ROOT

The root is made with debootstrap from the mirror of the machine's own apt sources, once; a
root that is there already is used again. Skipped (77) for anyone but root.
"""
import argparse
import shutil
import subprocess
import sys
import time
from pathlib import Path

PROJECT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(PROJECT / "tests" / "support"))
from guide_recipes import commands, recipe  # noqa: E402
from mail_servers import Scenario, check, form_mail, hold_table, main, rows  # noqa: E402

ACCOUNT = "formrow-exim"
OFFICE_ACCOUNT = "formrow-erika"
ADDRESS = f"{ACCOUNT}@localhost"
PACKAGES = "exim4-daemon-light,procmail,acl,adduser,ca-certificates"
# What stands for the office's own values in the guide's recipes; the folder and the programs
# stand where the guide has them, inside the root.
OWN = [("anmeldung@example.org", ADDRESS), ("anmeldung@example\\.org", ADDRESS.replace(".", "\\.")),
       ("anmeldung", ACCOUNT), ("erika", OFFICE_ACCOUNT)]


class Root:
    """The Debian 12 root, with /proc mounted while it is in use."""

    def __init__(self, path, bin_folder):
        self.path = path
        self.table = path / "srv/formulare"
        if not (path / "usr/sbin/exim4").exists() or not (path / "usr/sbin/update-ca-certificates").exists():
            shutil.rmtree(path, ignore_errors=True)
            mirror = subprocess.run([sys.executable, str(PROJECT / "scripts/apt-source-lines.py"),
                                     "--mirror", "bookworm"], capture_output=True, text=True,
                                    check=True).stdout.strip()
            made = subprocess.run(["debootstrap", "--variant=minbase", f"--include={PACKAGES}",
                                   "bookworm", str(path), mirror], capture_output=True, text=True)
            if made.returncode != 0:
                sys.exit("exim_routes: debootstrap failed: " + made.stdout[-2000:] + made.stderr)
        for program in ("formrow", "formrow-deliver"):
            shutil.copy2(bin_folder / program, path / "usr/bin" / program)
        subprocess.run(["mount", "-t", "proc", "proc", str(path / "proc")], check=True)

    def run(self, script, stdin=None):
        return subprocess.run(["chroot", str(self.path), "sh", "-e", "-c", script],
                              input=stdin, capture_output=True,
                              env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8"})

    def text(self, path):
        full = self.path / path.lstrip("/")
        return full.read_text(errors="replace") if full.exists() else ""

    def close(self):
        subprocess.run(["umount", str(self.path / "proc")], capture_output=True)


def deliver(root, mail):
    return root.run(f"exim4 -odi {ADDRESS}", stdin=mail)


def setup(root, failures):
    """The guide's commands: the account, its folder, the check, Exim's settings."""
    print("the guide's commands in the root:")
    root.run(f"userdel --remove {ACCOUNT} 2>/dev/null || true; groupdel {ACCOUNT} 2>/dev/null "
             f"|| true; userdel {OFFICE_ACCOUNT} 2>/dev/null || true; rm -rf /srv/formulare")
    root.run(f"useradd --no-create-home {OFFICE_ACCOUNT}")
    for name in ("delivering-account", "group-folder"):
        done = root.run(commands(name, values=OWN))
        check(name, done.returncode, 0, failures)
    done = root.run(commands("group-check", values=OWN))
    check("group-check", done.stdout.decode().strip(), "can write", failures)
    # The office's domain taken by Exim as its own, as Debian installs it (local only).
    domain_address = f"{ACCOUNT}@example.org"
    root.run("sed -i \"s/^dc_other_hostnames=.*/dc_other_hostnames=''/\" "
             "/etc/exim4/update-exim4.conf.conf && update-exim4.conf")  # as Debian has it
    said = root.run(f"exim4 -bt {domain_address}")
    check("before exim-domain: mail to the office's domain undeliverable",
          b"Mailing to remote domains not supported" in said.stdout + said.stderr, True,
          failures)
    done = root.run(commands("exim-domain", [("systemctl restart exim4", "true")], OWN))
    said = root.run(f"exim4 -bt {domain_address}").stdout.decode()
    check("exim-domain: the office's domain is Exim's own, its account's router",
          (done.returncode, "router = " in said and "undeliverable" not in said), (0, True),
          failures)
    # The office's authority into the system's store, as getmail6 and fetchmail read it.
    root.run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=office-authority "
             "-keyout /root/office-ca.key -out /root/office-ca.crt 2>/dev/null || true")
    done = root.run("cd /root && " + commands("system-ca", values=OWN))
    stored = root.text("/etc/ssl/certs/ca-certificates.crt")
    made = root.text("/root/office-ca.crt").strip()
    check("system-ca: the authority in the system's store",
          (done.returncode, bool(made) and made in stored), (0, True), failures)


def settings(root, split, failures):
    print(f"Exim's settings, {'split' if split else 'default (non-split)'} configuration:")
    if not split:  # before the settings: the check finds nothing (Exim prints no_log_…)
        root.run("cd /etc/exim4 && sed -i '/^  log_defer_output$/d' exim4.conf.template "
                 "conf.d/transport/30_exim4-config_address_pipe "
                 "conf.d/transport/30_exim4-config_procmail_pipe && update-exim4.conf")
        said = root.run(commands("exim-check", values=OWN)).stdout.decode()
        check("before the settings: no log_defer_output", said.count("log_defer_output"), 0,
              failures)
    root.run(f"sed -i \"s/^dc_use_split_config=.*/dc_use_split_config='{str(split).lower()}'/\" "
             "/etc/exim4/update-exim4.conf.conf && update-exim4.conf")
    # No service manager in the root: each exim4 -odi reads the configuration afresh.
    done = root.run(commands("exim-settings", [("systemctl restart exim4", "true")], OWN))
    check("exim-settings", done.returncode, 0, failures)
    if done.returncode != 0:
        print(done.stderr.decode())
    said = root.run(commands("exim-check", values=OWN)).stdout.decode()
    check("log_defer_output on both transports",
          [line for line in said.splitlines() if "log_defer_output" in line],
          ["log_defer_output"] * 2, failures)
    check("the retry rule of the address",
          f"Retry rule: {ADDRESS}  *  F,2h,15m; G,16h,1h,1.5; F,2w,6h;" in said, True, failures)


def route(root, name, phase, failures):
    """Two mails, then one while the table is held (deferred, the reason logged), delivered by
    exim4 -qff once the table is free; a mail delivered twice."""
    print(f"Exim through {name}:")
    home = Path("/home") / ACCOUNT
    for path in (".forward", ".procmailrc"):
        (root.path / str(home).lstrip("/") / path).unlink(missing_ok=True)
    if name == ".forward":
        target, text = ".forward", recipe("exim-forward", values=OWN)
    else:
        target, text = ".procmailrc", recipe("procmailrc", values=OWN)
    root.run(f"cat > {home}/{target} && chown {ACCOUNT}: {home}/{target} && "
             f"chmod 644 {home}/{target}", stdin=text.encode())
    router = "userforward" if name == ".forward" else "procmail"
    transport = "address_pipe" if name == ".forward" else "procmail_pipe"
    said = root.run(f"exim4 -bt {ADDRESS}").stdout.decode()
    check(f"Exim delivers by {transport}", f"transport = {transport}" in said, True, failures)
    before = len(rows(root.table))
    logged = len(root.text("/var/log/exim4/mainlog").splitlines())
    label = f"{router}-{phase}"
    for number in (1, 2):
        deliver(root, form_mail(f"exim-{label}", number, ADDRESS))
    check("rows of two mails", len(rows(root.table)) - before, 2, failures)
    lock = hold_table(root.table)
    deliver(root, form_mail(f"exim-{label}", 3, ADDRESS))
    log = root.text("/var/log/exim4/mainlog").splitlines()[logged:]
    reason = [line for line in log if "transport output: formrow-deliver:" in line and
              "the table is held" in line]
    check("the reason in Exim's log", len(reason), 1, failures)
    print("    " + "\n    ".join(line for line in log if "defer" in line))
    check("rows while the table is held", len(rows(root.table)) - before, 2, failures)
    lock.unlink()
    root.run("exim4 -qff")
    time.sleep(0.5)
    check("rows after exim4 -qff", len(rows(root.table)) - before, 3, failures)
    deliver(root, form_mail(f"exim-{label}", 2, ADDRESS))
    check("rows after a mail came twice", len(rows(root.table)) - before, 3, failures)
    modes = root.run("stat -c %a /srv/formulare/tabelle.csv").stdout.decode().strip()
    check("the table readable and writable for the group", modes[1:2] in ("6", "7"), True,
          failures)


def exim_routes(servers):
    """The root made (or taken again), the guide's commands and settings, each route."""
    root = Root(servers.args.root.resolve(), servers.args.bin.resolve())
    failures = servers.failures
    try:
        setup(root, failures)
        settings(root, False, failures)
        route(root, ".forward", "default", failures)
        route(root, "procmail", "default", failures)
        settings(root, True, failures)
        route(root, ".forward", "split", failures)
    finally:
        root.close()


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True, type=Path)
    parser.add_argument("--root", required=True, type=Path)
    sys.exit(main([Scenario("exim", exim_routes, needs=("debootstrap",))], parser))
