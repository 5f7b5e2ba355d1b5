#!/usr/bin/env python3
"""What a release says about itself: the notices of what is linked into its programs, the
Debian copyright file and changelog, the Static-Built-Using field, and the SBOM. One table of
the components drives all of it; each component's version is the one this build machine has
(Debian's package of it, or for a library built from its Debian source package, the version of
that source package), and a component counts only when its code is in the built program.

    release.py notices linux|windows           the third-party notices, as text
    release.py copyright                       usr/share/doc/formrow/copyright of the .deb
    release.py changelog MAINTAINER            the Debian changelog, from CHANGELOG.md
    release.py static-built-using              the .deb's Static-Built-Using field
    release.py sbom OUT PACKAGE...             an SPDX 2.3 JSON document of the release

Reads the built programs (build/linux/bin and build/windows/bin), build/sources/versions.txt
(the source packages that the build compiled; FORMROW_SOURCES_DIR names another folder) and
SOURCE_DATE_EPOCH (the release's time: the last commit's).
"""
import argparse
import datetime
import glob
import hashlib
import json
import os
import re
import subprocess
import sys
from pathlib import Path
from typing import NamedTuple

ROOT = Path(__file__).resolve().parent.parent
# The built programs (FORMROW_LINUX_BIN and FORMROW_WINDOWS_BIN name other folders).
LINUX_BIN = Path(os.environ.get("FORMROW_LINUX_BIN", ROOT / "build" / "linux" / "bin"))
WINDOWS_BIN = Path(os.environ.get("FORMROW_WINDOWS_BIN", ROOT / "build" / "windows" / "bin"))
SOURCES = Path(os.environ.get("FORMROW_SOURCES_DIR", ROOT / "build" / "sources"))

class Component(NamedTuple):
    """A piece of other software that is linked into a program of the release."""
    key: str              # this table's name for it (SBOM identifiers)
    description: str      # what it is, for the notices
    source: str           # its Debian source package
    version_from: str     # the Debian binary package that tells its version, or "build" for
                          # a library that the build compiled from its source package
    copyright: str        # its Debian copyright statement (relative: below the built sources)
    spdx_licence: str
    debian_licence: str   # the short name in Debian's copyright format ("" for none needed)
    system: str           # "linux" or "windows"
    symbol: str           # a symbol whose presence in a program says it is linked in


COMPONENTS = [
    Component("glibc", "the GNU C Library", "glibc", "libc6-dev", "/usr/share/doc/libc6/copyright",
     "LGPL-2.1-or-later", "LGPL-2.1+", "linux", "__libc_start_main"),
    Component("gcc-runtime", "the GCC runtime libraries (libstdc++, libgcc)", "gcc-12",
     "libstdc++-12-dev", "/usr/share/doc/gcc-12-base/copyright",
     "GPL-3.0-or-later WITH GCC-exception-3.1", "GPL-3+ with GCC-exception", "linux",
     "__cxa_throw"),
    Component("openssl", "OpenSSL (libcrypto, libssl)", "openssl", "libssl-dev",
     "/usr/share/doc/libssl-dev/copyright", "Apache-2.0", "Apache-2.0", "linux",
     "SHA256_Init"),
    Component("curl", "libcurl", "curl", "build", "src/curl-*/debian/copyright", "curl", "curl",
     "linux", "curl_easy_init"),
    Component("c-ares", "c-ares (libcurl's resolver of host names)", "c-ares", "libc-ares-dev",
     "/usr/share/doc/libc-ares-dev/copyright", "MIT", "Expat", "linux", "ares_init_options"),
    Component("curl-windows", "libcurl", "curl", "build", "src/curl-*/debian/copyright", "curl",
     "", "windows", "curl_easy_init"),
    Component("nlohmann-json", "JSON for Modern C++ (nlohmann/json)", "nlohmann-json3",
     "nlohmann-json3-dev", "/usr/share/doc/nlohmann-json3-dev/copyright", "MIT", "Expat", "linux",
     "_ZN8nlohmann16json_abi_v3_11_26detail11parse_errorD0Ev"),
    Component("nlohmann-json-windows", "JSON for Modern C++ (nlohmann/json)", "nlohmann-json3",
     "nlohmann-json3-dev", "/usr/share/doc/nlohmann-json3-dev/copyright", "MIT", "", "windows",
     "_ZN8nlohmann16json_abi_v3_11_26detail11parse_errorD0Ev"),
    Component("mingw-w64", "the MinGW-w64 runtime and winpthreads", "mingw-w64",
     "mingw-w64-x86-64-dev", "/usr/share/doc/mingw-w64-x86-64-dev/copyright", "NOASSERTION",
     "", "windows", "WinMainCRTStartup"),
    Component("gcc-mingw-w64-runtime", "the GCC runtime libraries (libstdc++, libgcc, libssp)",
     "gcc-mingw-w64", "g++-mingw-w64-x86-64-posix",
     "/usr/share/doc/g++-mingw-w64-x86-64-posix/copyright",
     "GPL-3.0-or-later WITH GCC-exception-3.1", "", "windows", "__cxa_throw"),
]

PROGRAMS = {"linux": [LINUX_BIN / "formrow", LINUX_BIN / "formrow-deliver",
                      LINUX_BIN / "formrow-fetch"],
            "windows": [WINDOWS_BIN / "formrow.exe", WINDOWS_BIN / "formrow-fetch.exe"]}

def mit_licence():
    """The licence's own text, as LICENSE holds it after its title and copyright line."""
    text = (ROOT / "LICENSE").read_text()
    return text[text.index("Permission is hereby granted"):].rstrip()


def project_version():
    text = (ROOT / "CMakeLists.txt").read_text()
    return re.search(r"project\(formrow VERSION ([0-9.]+)", text).group(1)


def release_time():
    epoch = int(os.environ.get("SOURCE_DATE_EPOCH", "0"))
    return datetime.datetime.fromtimestamp(epoch, datetime.timezone.utc)


def built_versions():
    versions = {}
    for line in (SOURCES / "versions.txt").read_text().splitlines():
        package, version, folder = line.split()
        versions[package] = (version, SOURCES / folder)
    return versions


def version_of(component):
    if component.version_from == "build":
        return built_versions()[component.source][0]
    return subprocess.run(["dpkg-query", "-W", "-f", "${source:Version}", component.version_from],
                          capture_output=True, text=True, check=True).stdout.strip()


def statement_of(component):
    path = component.copyright
    if not path.startswith("/"):
        path = glob.glob(str(SOURCES / path))[0]
    return Path(path).read_text(errors="replace").rstrip() + "\n"


def linked(component, program):
    symbols = subprocess.run(["nm", str(program)], capture_output=True, text=True).stdout
    return re.search(r"\s" + re.escape(component.symbol) + r"$", symbols, re.M) is not None


def components_of(system):
    found = []
    for component in COMPONENTS:
        if component.system != system:
            continue
        programs = [p.name for p in PROGRAMS[system] if p.exists() and linked(component, p)]
        if programs:
            found.append((component, programs))
    return found


def notices(system):
    lines = [f"formrow {project_version()}: notices of the software built into its programs",
             "",
             "formrow's programs are linked statically: they carry parts of the following",
             "free software inside them. Each part's copyright statement and licence follow,",
             "as Debian, whose packages the programs were built from, ships them. The full",
             "texts of the GNU licences they name are at the end.",
             ""]
    for component, programs in components_of(system):
        lines += ["=" * 78,
                  f"{component.description}: Debian source package {component.source} {version_of(component)},",
                  f"in {', '.join(programs)}",
                  "=" * 78, "", statement_of(component)]
    for licence in ("LGPL-2.1", "GPL-3", "Apache-2.0"):
        lines += ["=" * 78, f"The {licence} licence (/usr/share/common-licenses/{licence})",
                  "=" * 78, "", Path(f"/usr/share/common-licenses/{licence}").read_text()]
    return "\n".join(lines)


def dep5_text(text):
    """A text as the continuation lines of a field of Debian's copyright format."""
    return "\n".join(" " + line if line.strip() else " ." for line in text.rstrip().splitlines())


def copyright_file():
    year = release_time().year
    parts = [f"""Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: formrow
Upstream-Contact: the formrow developers
Comment: formrow, formrow-deliver and formrow-fetch are linked statically. They carry parts
 of the Debian source packages named in the package's Static-Built-Using field; their
 copyright statements follow, each in the Comment of a paragraph of its own, as Debian ships
 them.

Files: *
Copyright: {year} the formrow developers
License: Expat
"""]
    for component, programs in components_of("linux"):
        parts.append(f"""Files: embedded/{component.source}/*
Copyright: see the statement below
License: {component.debian_licence}
Comment: {component.description}, Debian source package {component.source} {version_of(component)}, in
 {', '.join(programs)}. Its copyright statement, as Debian ships it:
 .
{dep5_text(statement_of(component))}
""")
    parts.append("License: Expat\n" + dep5_text(mit_licence()) + "\n")
    parts.append("License: LGPL-2.1+\n On Debian systems, the complete text of the GNU Lesser General"
                 " Public License\n version 2.1 can be found in"
                 " '/usr/share/common-licenses/LGPL-2.1'.\n")
    parts.append("License: GPL-3+ with GCC-exception\n The GCC runtime libraries are under the GNU"
                 " General Public License version 3\n or later with the GCC Runtime Library"
                 " Exception 3.1 (see the statement\n above). On Debian systems, the complete text"
                 " of the GPL version 3 can be found in\n '/usr/share/common-licenses/GPL-3'.\n")
    parts.append("License: Apache-2.0\n On Debian systems, the complete text of the Apache License"
                 " version 2.0\n can be found in '/usr/share/common-licenses/Apache-2.0'.\n")
    parts.append("License: curl\n See the statement of libcurl above, which holds the licence's"
                 " full text.\n")
    return "\n".join(parts)


def version_time(day, clock):
    """When a version was written down, as its heading in CHANGELOG.md says: Debian wants every
    entry later than the one before, also on one day. Taken from the file alone, so that a
    release made from an export without git history is the same as one made from the clone."""
    when = datetime.datetime.strptime(f"{day} {clock or '12:00:00'}", "%Y-%m-%d %H:%M:%S")
    return when.replace(tzinfo=datetime.timezone.utc)


def changelog(maintainer):
    """CHANGELOG.md as a Debian changelog: one entry per version, newest first."""
    text = (ROOT / "CHANGELOG.md").read_text()
    entries = []
    for match in re.finditer(r"^## ([0-9.]+) \(([0-9-]+)(?: ([0-9:]+) UTC)?\)\n(.*?)(?=^## |\Z)",
                             text, re.M | re.S):
        version, day, clock, body = match.groups()
        items, current = [], None
        for line in body.splitlines():
            if line.startswith("- "):
                current = [line[2:].strip()]
                items.append(current)
            elif line.startswith("  ") and current is not None:
                current.append(line.strip())
            elif line.strip():
                current = [line.strip()]
                items.append(current)
        bullets = []
        for item in items:
            words, line = " ".join(item).replace("`", "").split(), "  *"
            for word in words:
                if len(line) + 1 + len(word) > 78:
                    bullets.append(line)
                    line = "   "
                line += " " + word
            bullets.append(line)
        when = version_time(day, clock)
        entries.append(f"formrow ({version}) unstable; urgency=medium\n\n" + "\n".join(bullets) +
                       f"\n\n -- {maintainer}  {when.strftime('%a, %d %b %Y %H:%M:%S +0000')}\n")
    return "\n".join(entries)


def static_built_using():
    return ", ".join(f"{c.source} (= {version_of(c)})" for c, _ in components_of("linux"))


def sbom(out, packages):
    version = project_version()
    created = release_time().strftime("%Y-%m-%dT%H:%M:%SZ")
    hashes = {Path(p).name: hashlib.sha256(Path(p).read_bytes()).hexdigest() for p in packages}
    namespace_hash = hashlib.sha256("".join(sorted(hashes.values())).encode()).hexdigest()[:16]
    elements, relationships = [], []

    def package(spdx_id, name, package_version, supplier, licence, comment, **extra):
        element = {"SPDXID": spdx_id, "name": name, "versionInfo": package_version,
                   "supplier": supplier, "downloadLocation": "NOASSERTION",
                   "filesAnalyzed": False, "licenseConcluded": licence,
                   "licenseDeclared": licence, "copyrightText": "NOASSERTION",
                   "comment": comment}
        element.update(extra)
        elements.append(element)

    package("SPDXRef-formrow", "formrow", version, "Organization: the formrow developers", "MIT",
            "formrow, formrow-deliver and formrow-fetch (Linux), formrow.exe and "
            "formrow-fetch.exe (Windows)")
    relationships.append({"spdxElementId": "SPDXRef-DOCUMENT", "relationshipType": "DESCRIBES",
                          "relatedSpdxElement": "SPDXRef-formrow"})
    for name, digest in sorted(hashes.items()):
        spdx_id = "SPDXRef-Package-" + re.sub(r"[^A-Za-z0-9.-]", "-", name)
        package(spdx_id, name, version, "Organization: the formrow developers", "MIT",
                "a release package of formrow",
                checksums=[{"algorithm": "SHA256", "checksumValue": digest}],
                packageFileName=name)
        relationships.append({"spdxElementId": spdx_id, "relationshipType": "CONTAINS",
                              "relatedSpdxElement": "SPDXRef-formrow"})
    for system in ("linux", "windows"):
        for program in PROGRAMS[system]:
            if not program.exists():
                continue
            program_id = "SPDXRef-Program-" + program.name.replace(".", "-")
            package(program_id, program.name, version, "Organization: the formrow developers",
                    "MIT", f"the {system} program, linked statically",
                    primaryPackagePurpose="APPLICATION")
            relationships.append({"spdxElementId": "SPDXRef-formrow",
                                  "relationshipType": "CONTAINS",
                                  "relatedSpdxElement": program_id})
        for component, programs in components_of(system):
            component_id = "SPDXRef-Component-" + component.key
            package(component_id, component.source, version_of(component), "Organization: Debian",
                    component.spdx_licence, f"{component.description}, from Debian's source package "
                    f"{component.source}", primaryPackagePurpose="LIBRARY",
                    externalRefs=[{"referenceCategory": "PACKAGE-MANAGER",
                                   "referenceType": "purl",
                                   "referenceLocator": f"pkg:deb/debian/{component.source}@"
                                                       f"{version_of(component)}?arch=source"}])
            for name in programs:
                relationships.append({"spdxElementId": "SPDXRef-Program-" +
                                      name.replace(".", "-"),
                                      "relationshipType": "STATIC_LINK",
                                      "relatedSpdxElement": component_id})
    document = {
        "spdxVersion": "SPDX-2.3",
        "dataLicense": "CC0-1.0",
        "SPDXID": "SPDXRef-DOCUMENT",
        "name": f"formrow-{version}",
        "documentNamespace": f"https://formrow.example.org/spdx/formrow-{version}-{namespace_hash}",
        "creationInfo": {"created": created, "creators": ["Tool: formrow scripts/release.py"]},
        "packages": elements,
        "relationships": relationships,
    }
    Path(out).write_text(json.dumps(document, indent=2, sort_keys=True) + "\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    commands = parser.add_subparsers(dest="command", required=True)
    notices_command = commands.add_parser("notices", help="the third-party notices, as text")
    notices_command.add_argument("system", choices=["linux", "windows"])
    commands.add_parser("copyright", help="usr/share/doc/formrow/copyright of the .deb")
    changelog_command = commands.add_parser("changelog", help="the Debian changelog")
    changelog_command.add_argument("maintainer")
    commands.add_parser("static-built-using", help="the .deb's Static-Built-Using field")
    sbom_command = commands.add_parser("sbom", help="an SPDX 2.3 JSON document of the release")
    sbom_command.add_argument("out")
    sbom_command.add_argument("packages", nargs="+")
    args = parser.parse_args()
    if args.command == "notices":
        sys.stdout.write(notices(args.system))
    elif args.command == "copyright":
        sys.stdout.write(copyright_file())
    elif args.command == "changelog":
        sys.stdout.write(changelog(args.maintainer))
    elif args.command == "static-built-using":
        print(static_built_using())
    else:
        sbom(args.out, args.packages)


if __name__ == "__main__":
    main()
