#!/usr/bin/env python3
"""Writes src/app/agent_layout.ld: the functions the agent runs from its start
to its first client's reply and a second of idling, placed together at the
head of its code.

On this kernel a fault on a file mapping maps the 64 KiB around it, so the
agent's resident code is every 64 KiB of its text that it touches once; with
those functions spread over the whole text, all of it was resident. The list
comes from two starts of the agent under callgrind (bench/service
--layout-profile: the first with an update check due, the second not),
matched to input sections through the link map the build
writes (agent.map). Functions renamed since are simply not found by the
linker: the layout then degrades, it never breaks the build. Run it again
after large changes to the agent's start or admission:

    bench/agent_layout.py BUILD_DIR        # a Release build with benchmarks

Needs valgrind (Debian package valgrind) and binutils' nm.
"""
import bisect
import os
import re
import subprocess
import sys
import tempfile

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUTPUT = os.path.join(SOURCE, "src", "app", "agent_layout.ld")
AGENT = "Tavio Files Companion.app/Contents/MacOS/Tavio Files Companion"
# Run on the real processor but not under valgrind, which lacks its
# instructions: the digests' SHA-256 with the SHA extensions.
ALSO_HOT = ["_nettle_sha256_compress_sha_ni"]
CLONE_SUFFIX = re.compile(r"(\.(lto_priv|isra|constprop|part|cold|localalias)(\.\d+)?)+$")


def executed_functions(callgrind_file):
    """Demangled names of the functions that ran in the agent's own object."""
    objects, names, current, ran = {}, {}, None, set()
    with open(callgrind_file) as f:
        for line in f:
            line = line.rstrip("\n")
            m = re.match(r"^(ob|cob)=\((\d+)\)(?: (.*))?$", line)
            if m:
                if m[3]:
                    objects[m[2]] = m[3]
                if m[1] == "ob":
                    current = objects.get(m[2])
                continue
            m = re.match(r"^(fn|cfn)=\((\d+)\)(?: (.*))?$", line)
            if m:
                if m[3]:
                    names[m[2]] = m[3]
                # Code the layout placed in its own section is of an object
                # valgrind names "???"; only names the agent defines count.
                if m[1] == "fn" and current and current.endswith(("/Contents/MacOS/Tavio Files Companion", "???")):
                    ran.add(re.sub(r"'\d+$", "", names[m[2]]))
    return ran


def symbol_addresses(binary, ran):
    """Addresses of the functions that ran, by their demangled names."""
    def table(*flags):
        out = subprocess.run(["nm", *flags, binary], check=True, capture_output=True, text=True).stdout
        for line in out.splitlines():
            m = re.match(r"^([0-9a-f]+) [tTwW] (.*)$", line)
            if m:
                yield int(m[1], 16), m[2]

    addresses = {address for address, name in table("-C") if name in ran}
    addresses |= {address for address, name in table() if name in ALSO_HOT}
    return addresses


def input_sections(map_file):
    """(start, size, section, source) of each input section of the output .text."""
    sections, current, inside = [], None, False
    with open(map_file) as f:
        for line in f:
            line = line.rstrip("\n")
            if re.match(r"^\.text(\.\S+)?\s", line) or line in (".text", ".text.agent_hot"):
                inside = True
                continue
            if inside and re.match(r"^\.\S", line):
                inside = line.startswith(".text")
                continue
            if not inside:
                continue
            m = re.match(r"^ (\.text\S*)(?:\s+(0x[0-9a-f]+)\s+(0x[0-9a-f]+)\s+(\S.*))?$", line)
            if m:
                current = m[1]
                if m[2]:
                    sections.append((int(m[2], 16), int(m[3], 16), current, m[4]))
                continue
            m = re.match(r"^\s+(0x[0-9a-f]+)\s+(0x[0-9a-f]+)\s+(\S.*)$", line)
            if m and current:
                sections.append((int(m[1], 16), int(m[2], 16), current, m[3]))
    return sorted(s for s in sections if s[1] > 0)


def patterns(addresses, sections):
    starts = [s[0] for s in sections]
    functions, members = set(), set()
    for address in addresses:
        i = bisect.bisect_right(starts, address) - 1
        if i < 0 or not sections[i][0] <= address < sections[i][0] + sections[i][1]:
            continue
        _, _, section, source = sections[i]
        if section.startswith((".text.startup", ".text.unlikely", ".text.hot", ".text.exit")):
            continue  # the default script already groups these at the head of .text
        if section.startswith(".text."):
            functions.add(CLONE_SUFFIX.sub("", section[len(".text."):]))
            continue
        # An archive member built without a section per function.
        m = re.match(r".*/(lib[^/()]+\.a)\(([^()]+)\)$", source)
        if m:
            members.add((m[1], m[2]))
    return sorted(functions), sorted(members)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: bench/agent_layout.py BUILD_DIR")
    build = os.path.abspath(sys.argv[1])
    with tempfile.TemporaryDirectory() as scratch:
        profile = os.path.join(scratch, "callgrind.out")
        subprocess.run([os.path.join(build, "bench", "service"), "--layout-profile", profile], check=True,
                       stdout=subprocess.DEVNULL)
        ran = executed_functions(profile + ".1") | executed_functions(profile + ".2")
    addresses = symbol_addresses(os.path.join(build, AGENT), ran)
    functions, members = patterns(addresses, input_sections(os.path.join(build, "agent.map")))
    lines = [
        "/* Written by bench/agent_layout.py: the functions the agent runs to its",
        "   first client's reply, together at the head of its code, so that the",
        "   64 KiB windows the kernel maps around each fault are few. */",
        "SECTIONS",
        "{",
        "  .text.agent_hot :",
        "  {",
    ]
    # The start's own code: static initialisers, main, the C runtime's entry.
    lines += ["    *(.text.startup .text.startup.*)", "    *crt1.o(.text .text.*)", "    *crti.o(.text .text.*)",
              "    *crtbeginS.o(.text .text.*)"]
    # What admits a client, whole, whatever was renamed since the profile:
    # the connection, the signature checks and the queues (almost all of it
    # runs anyway).
    for space in ("3xpc", "8codesign", "8dispatch"):
        lines += [f"    *(.text._ZN9companion{space}* .text._ZNK9companion{space}*)"]
    lines += [f"    *(.text.{name} .text.{name}.*)" for name in functions]
    lines += [f"    *{archive}:{member}(.text .text.*)" for archive, member in members]
    lines += ["  }", "}", "INSERT BEFORE .text;", ""]
    with open(OUTPUT, "w") as f:
        f.write("\n".join(lines))
    print(f"{OUTPUT}: {len(functions)} functions, {len(members)} archive members ({len(ran)} ran)")


if __name__ == "__main__":
    main()
