#!/usr/bin/env python3
"""The include arrows of src/ point down only.

Folders, lowest first: base, platform, core, then the programs (harness, node, node-app,
setup). A file may include from its own folder and from folders below it; a program never
includes from another program (what two programs share belongs in core or platform). Inside
node, the rooms stack the same way: commands, session, runs, store, link (lowest last).
Within one room, no two files (a header with its source counted as one) include each other.

Usage: include_layering.py SRC_DIR. Prints every finding and exits 1 when there is one.
Before looking at SRC_DIR it checks itself on a small tree with one fault of each kind, so
that a check which silently finds nothing cannot pass.
"""
import os
import re
import sys
import tempfile

FOLDER_RANK = {"base": 0, "platform": 1, "core": 2,
               "harness": 3, "node": 3, "node-app": 3, "setup": 3}
FOLDER_ORDER = "base, platform, core, then the programs harness, node, node-app, setup"
# Highest first; the files at node's root (the program entries) sit on top of them all.
NODE_ROOMS = ["commands", "session", "runs", "store", "link"]
SOURCE_SUFFIXES = (".h", ".cc", ".inc")
# Pairs that include each other and are still to be untangled; a pair found here that no
# longer exists fails the check too, so the list only shrinks.
KNOWN_PAIRS = {
    # UTF-8 appending on one side, white space and lower-casing tables on the other.
    ("base/unicode", "base/utf8"),
    # The agent's tool filter and the tool table that offers the filtered definitions.
    ("harness/agent/agent", "harness/agent/tool_table"),
}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def node_room_rank(parts):
    """Higher is further up; None for a file that is not in node."""
    if parts[0] != "node":
        return None
    if len(parts) == 2:
        return len(NODE_ROOMS)
    room = parts[1]
    return len(NODE_ROOMS) - 1 - NODE_ROOMS.index(room) if room in NODE_ROOMS else None


def source_files(src):
    for folder, _, names in os.walk(src):
        for name in sorted(names):
            if name.endswith(SOURCE_SUFFIXES):
                yield os.path.relpath(os.path.join(folder, name), src)


def includes_of(src, rel):
    """(line number, include text, resolved path relative to src) for each quoted include
    that names a file of src; generated headers (the embedded files, the Unicode tables)
    are not in src and are left out."""
    found = []
    with open(os.path.join(src, rel), encoding="utf-8", errors="replace") as text:
        for number, line in enumerate(text, 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            name = match.group(1)
            beside = os.path.normpath(os.path.join(os.path.dirname(rel), name))
            if os.path.isfile(os.path.join(src, name)):
                found.append((number, name, os.path.normpath(name)))
            elif os.path.isfile(os.path.join(src, beside)):
                found.append((number, name, beside))
    return found


def arrow_fault(rel, target):
    """The sentence for an include that points up or across, or None."""
    mine, theirs = rel.split(os.sep), target.split(os.sep)
    if len(mine) < 2 or len(theirs) < 2:
        return None
    own, other = mine[0], theirs[0]
    if own not in FOLDER_RANK or other not in FOLDER_RANK:
        return None
    if own != other:
        if FOLDER_RANK[other] > FOLDER_RANK[own]:
            return (f"src/{own}/ sits below src/{other}/ in the folder order "
                    f"({FOLDER_ORDER})")
        if FOLDER_RANK[other] == FOLDER_RANK[own]:
            return (f"src/{own}/ and src/{other}/ are separate programs: what both use "
                    f"belongs in core or platform")
        return None
    a, b = node_room_rank(mine), node_room_rank(theirs)
    if a is not None and b is not None and b > a:
        return (f"src/{'/'.join(mine[:-1])}/ sits below src/{'/'.join(theirs[:-1])}/ in "
                f"the node's rooms (commands, session, runs, store, link)")
    return None


def unit(rel):
    return os.path.splitext(rel)[0]


def mutual_pairs(edges):
    """Each pair of units of one room that include each other, as (a, b) with a < b."""
    return sorted((a, b) for a, targets in edges.items() for b in targets
                  if a < b and a in edges.get(b, ()))


def check(src, known=frozenset()):
    """(findings, number of includes looked at); `known` are pairs left as they are."""
    findings, seen, edges = [], 0, {}
    unplaced = sorted({rel.split(os.sep)[0] for rel in source_files(src)
                       if os.sep in rel and rel.split(os.sep)[0] not in FOLDER_RANK})
    for folder in unplaced:
        findings.append(f"src/{folder}/ has no place in the folder order ({FOLDER_ORDER}): "
                        f"give it one in FOLDER_RANK of this check")
    for rel in source_files(src):
        for number, name, target in includes_of(src, rel):
            seen += 1
            fault = arrow_fault(rel, target)
            if fault:
                findings.append(f'src/{rel}:{number} includes "{name}": {fault}')
            if os.path.dirname(rel) == os.path.dirname(target) and unit(rel) != unit(target):
                edges.setdefault(unit(rel), set()).add(unit(target))
    pairs = mutual_pairs(edges)
    for a, b in sorted(set(known) - set(pairs)):
        findings.append(f"{a} and {b} no longer include each other: take them off "
                        f"KNOWN_PAIRS in this check")
    for a, b in pairs:
        if (a, b) in known:
            continue
        findings.append(f"src/{os.path.dirname(a)}/: {os.path.basename(a)} and "
                        f"{os.path.basename(b)} include each other (an include cycle in one "
                        f"room; move what they share into one of them or a file below both)")
    return findings, seen


def self_check():
    files = {
        "base/a.h": '#include "platform/p.h"\n',
        "platform/p.h": '#include "base/b.h"\n',
        "base/b.h": "",
        "core/c.h": '#include "base/b.h"\n#include "platform/p.h"\n',
        "setup/s.cc": '#include "node-app/w/x.h"\n#include "core/c.h"\n',
        "node-app/w/x.h": "",
        "node/store/f.cc": '#include "node/runs/r.h"\n',
        "node/runs/r.h": '#include "node/store/f.h"\n',
        "node/store/f.h": "",
        "node/main.cc": '#include "node/runs/r.h"\n',
        "harness/tools/t.cc": '#include "harness/tools/u.h"\n#include "embedded/gen.h"\n',
        "harness/tools/t.h": "",
        "harness/tools/u.cc": '#include "harness/tools/t.h"\n',
        "harness/tools/u.h": "",
        "extra/e.h": "",
    }
    expected = [
        'src/base/a.h:1 includes "platform/p.h": src/base/ sits below src/platform/',
        'src/node/store/f.cc:1 includes "node/runs/r.h": src/node/store/ sits below '
        'src/node/runs/',
        'src/setup/s.cc:1 includes "node-app/w/x.h": src/setup/ and src/node-app/ are '
        'separate programs',
        "src/harness/tools/: t and u include each other",
        "src/extra/ has no place in the folder order",
    ]
    with tempfile.TemporaryDirectory() as root:
        for rel, text in files.items():
            os.makedirs(os.path.join(root, os.path.dirname(rel)), exist_ok=True)
            with open(os.path.join(root, rel), "w", encoding="utf-8") as out:
                out.write(text)
        findings, _ = check(root)
    missing = [e for e in expected if not any(f.startswith(e) for f in findings)]
    if missing or len(findings) != len(expected):
        print("the layering check misjudges its own sample tree:")
        for line in findings:
            print("  found:    " + line)
        for line in missing:
            print("  expected: " + line)
        return False
    return True


def main():
    if len(sys.argv) != 2 or not os.path.isdir(sys.argv[1]):
        print("usage: include_layering.py SRC_DIR")
        return 2
    if not self_check():
        return 1
    findings, seen = check(sys.argv[1], KNOWN_PAIRS)
    if seen == 0:
        print(f"no quoted include found under {sys.argv[1]}: wrong folder?")
        return 1
    for line in findings:
        print(line)
    if findings:
        print(f"{len(findings)} include(s) against the layering, of {seen} looked at")
        return 1
    print(f"{seen} includes point down only; no include cycle inside a room")
    return 0


if __name__ == "__main__":
    sys.exit(main())
