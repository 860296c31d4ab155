#!/usr/bin/env python3
"""The include arrows of src/ point down only.

Folders, lowest first: base, platform, core, then the programs (harness, node, node-app,
setup). A file may include from its own folder and from folders below it; a program never
includes from another program (what two programs share belongs in core or platform). Inside
core, core/perm, node, node-app and harness, the rooms stack the same way (ROOMS below, highest first,
the files at the folder's root ranked among them), and a folder there that ROOMS does not
list is a finding. So core/perm, a library of its own on base and platform, includes nothing
else of core, and the node-app's supervisor never includes its window. No include cycle of
any length: a header with its source counted as one unit, every loop of units that reach
each other through includes is a finding.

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
# The rooms of a folder, highest first; ROOT stands for the files at the folder's root. In a
# program the root holds the entry and sits on top, except the files named in
# ROOT_VOCABULARY: those are the words every room of the program speaks (records,
# interfaces, the log) and sit below them all. In core, db is a library on top of the rest
# of core, the root files (home, settings, the log, the supervisor's state) sit above the
# protocol records of proto, and perm is a library of its own on base and platform alone,
# so that the worker takes the permission gate without the rest of core. Inside perm the gate
# sits on top of the confinement policy, the programs, git and the shell reader, in that
# order; the path facts at its root are words every room of it speaks.
ROOT = "(root)"
ROOMS = {
    "core": ["db", ROOT, "proto", "perm"],
    "core/perm": [ROOT, "confinement", "programs", "git", "shell"],
    "node": [ROOT, "commands", "session", "toolcalls", "runs", "state", "process", "record",
             "store", "link"],
    "node-app": [ROOT, "window", "supervisor"],
    "harness": [ROOT, "web", "agent", "mcp", "session", "provider", "tools", "perm"],
}
ROOT_VOCABULARY = {
    "harness": {"agent_api", "console", "log", "options", "settings"},
    "core/perm": {"paths"},
}
SOURCE_SUFFIXES = (".h", ".cc", ".inc")
# Include cycles still to be untangled, each as the set of its units; a cycle listed here
# that no longer exists as listed fails the check too, so the list only shrinks.
KNOWN_CYCLES = set()
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def rooms_folder(parts_a, parts_b):
    """The deepest folder of ROOMS (as a tuple of parts) that holds both files, or None."""
    best = None
    for depth in range(1, min(len(parts_a), len(parts_b))):
        folder = tuple(parts_a[:depth])
        if folder != tuple(parts_b[:depth]):
            break
        if "/".join(folder) in ROOMS:
            best = folder
    return best


def room_rank(folder, parts):
    """Higher is further up inside `folder`; None for a room that ROOMS does not list."""
    key = "/".join(folder)
    rooms = ROOMS[key]
    if len(parts) == len(folder) + 1:
        if unit(parts[-1]) in ROOT_VOCABULARY.get(key, ()):
            return -1
        room = ROOT
    else:
        room = parts[len(folder)]
    return len(rooms) - 1 - rooms.index(room) if room in rooms else None


def room_name(folder, parts):
    if len(parts) == len(folder) + 1:
        return f"src/{'/'.join(folder)}/ (root)"
    return f"src/{'/'.join(parts[:len(folder) + 1])}/"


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
    folder = rooms_folder(mine, theirs)
    if folder is None:
        return None
    a, b = room_rank(folder, mine), room_rank(folder, theirs)
    if a is not None and b is not None and b > a:
        key = "/".join(folder)
        return (f"{room_name(folder, mine)} sits below {room_name(folder, theirs)} in the "
                f"rooms of src/{key}/ ({', '.join(ROOMS[key])}, highest first)")
    return None


def unit(rel):
    return os.path.splitext(rel)[0]


def cycles(edges):
    """The strongly connected components of more than one unit (Tarjan, iterative), each as
    a sorted tuple of units, sorted."""
    index, low, on_stack, stack, found = {}, {}, set(), [], []
    nodes = sorted(set(edges) | {b for targets in edges.values() for b in targets})
    for start in nodes:
        if start in index:
            continue
        work = [(start, iter(sorted(edges.get(start, ()))))]
        index[start] = low[start] = len(index)
        stack.append(start)
        on_stack.add(start)
        while work:
            node, children = work[-1]
            child = next(children, None)
            if child is not None:
                if child not in index:
                    index[child] = low[child] = len(index)
                    stack.append(child)
                    on_stack.add(child)
                    work.append((child, iter(sorted(edges.get(child, ())))))
                elif child in on_stack:
                    low[node] = min(low[node], index[child])
                continue
            work.pop()
            if work:
                parent = work[-1][0]
                low[parent] = min(low[parent], low[node])
            if low[node] == index[node]:
                component = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    component.append(member)
                    if member == node:
                        break
                if len(component) > 1:
                    found.append(tuple(sorted(component)))
    return sorted(found)


def check(src, known=frozenset()):
    """(findings, number of includes looked at); `known` are cycles left as they are."""
    findings, seen, edges = [], 0, {}
    unplaced = sorted({rel.split(os.sep)[0] for rel in source_files(src)
                       if os.sep in rel and rel.split(os.sep)[0] not in FOLDER_RANK})
    for folder in unplaced:
        findings.append(f"src/{folder}/ has no place in the folder order ({FOLDER_ORDER}): "
                        f"give it one in FOLDER_RANK of this check")
    # A room without a rank would let its includes point anywhere inside its program.
    unranked = set()
    for rel in source_files(src):
        parts = rel.split(os.sep)
        for depth in range(1, len(parts) - 1):
            key = "/".join(parts[:depth])
            if key in ROOMS and parts[depth] not in ROOMS[key]:
                unranked.add((key, parts[depth]))
    for folder, room in sorted(unranked):
        findings.append(f"src/{folder}/{room}/ has no place in the rooms of src/{folder}/ "
                        f"({', '.join(ROOMS[folder])}, highest first): give it one in ROOMS "
                        f"of this check")
    for rel in source_files(src):
        for number, name, target in includes_of(src, rel):
            seen += 1
            fault = arrow_fault(rel, target)
            if fault:
                findings.append(f'src/{rel}:{number} includes "{name}": {fault}')
            if unit(rel) != unit(target):
                edges.setdefault(unit(rel), set()).add(unit(target))
    loops = cycles(edges)
    known = {tuple(sorted(c)) for c in known}
    for loop in sorted(known - set(loops)):
        findings.append(f"{', '.join(loop)} no longer form an include cycle as listed: "
                        f"take them off KNOWN_CYCLES in this check")
    for loop in loops:
        if loop in known:
            continue
        findings.append(f"include cycle: {' <-> '.join(loop)} reach each other through "
                        f"includes (move what they share into one of them or a file below "
                        f"them all)")
    return findings, seen


def self_check():
    files = {
        "base/a.h": '#include "platform/p.h"\n',
        "platform/p.h": '#include "base/b.h"\n',
        "base/b.h": "",
        "core/c.h": '#include "base/b.h"\n#include "platform/p.h"\n',
        "setup/s.cc": '#include "node-app/window/x.h"\n#include "core/c.h"\n',
        # Arrows the ranks allow, which must not be found: window -> supervisor, the
        # node-app's root -> both, core/db -> core's root -> core/proto, core/db -> core/perm.
        "node-app/window/x.h": "",
        "node-app/window/v.cc": '#include "node-app/supervisor/y.h"\n',
        "node-app/main.cc": '#include "node-app/window/x.h"\n#include "node-app/supervisor/y.h"\n',
        "node-app/supervisor/y.h": "",
        "node-app/supervisor/y.cc": '#include "node-app/supervisor/y.h"\n'
                                    '#include "node-app/window/x.h"\n',
        "core/settings.h": '#include "core/proto/r.h"\n',
        "core/proto/r.h": "",
        "core/db/d.cc": '#include "core/settings.h"\n#include "core/perm/g.h"\n',
        "core/perm/g.h": "",
        "core/perm/g.cc": '#include "core/perm/g.h"\n#include "core/settings.h"\n',
        "node/store/f.cc": '#include "node/runs/r.h"\n',
        "node/runs/r.h": '#include "node/store/f.h"\n',
        "node/store/f.h": "",
        "node/main.cc": '#include "node/runs/r.h"\n',
        "harness/tools/t.cc": '#include "harness/tools/u.h"\n#include "embedded/gen.h"\n',
        "harness/tools/t.h": "",
        "harness/tools/u.cc": '#include "harness/tools/t.h"\n',
        "harness/tools/u.h": "",
        "harness/agent/x.cc": '#include "harness/agent/y.h"\n',
        "harness/agent/y.cc": '#include "harness/agent/z.h"\n',
        "harness/agent/z.cc": '#include "harness/agent/x.h"\n#include "harness/log.h"\n',
        "harness/agent/x.h": "",
        "harness/agent/y.h": "",
        "harness/agent/z.h": "",
        "harness/log.h": "",
        "harness/main.cc": '#include "harness/web/v.h"\n',
        "harness/web/v.h": '#include "harness/agent/x.h"\n',
        "harness/tools/w.cc": '#include "harness/agent/x.h"\n#include "harness/main.h"\n',
        "harness/main.h": "",
        "extra/e.h": "",
        "node/spare/g.cc": '#include "node/commands/k.h"\n',
        "node/commands/k.h": "",
        # Rooms inside rooms: the gate's git room may use the shell reader and the shared
        # path facts, the shell reader neither git nor the gate, the path facts nothing.
        "core/perm/git/k.cc": '#include "core/perm/shell/s.h"\n#include "core/perm/paths.h"\n',
        "core/perm/git/k.h": "",
        "core/perm/shell/s.h": '#include "core/perm/git/k.h"\n',
        "core/perm/paths.h": '#include "core/perm/shell/t.h"\n',
        "core/perm/shell/t.h": "",
        "core/perm/spare/q.h": "",
    }
    expected = [
        'src/base/a.h:1 includes "platform/p.h": src/base/ sits below src/platform/',
        'src/node/store/f.cc:1 includes "node/runs/r.h": src/node/store/ sits below '
        'src/node/runs/',
        'src/setup/s.cc:1 includes "node-app/window/x.h": src/setup/ and src/node-app/ are '
        'separate programs',
        'src/node-app/supervisor/y.cc:2 includes "node-app/window/x.h": '
        'src/node-app/supervisor/ sits below src/node-app/window/',
        'src/core/perm/g.cc:2 includes "core/settings.h": src/core/perm/ sits below '
        'src/core/ (root)',
        "include cycle: harness/tools/t <-> harness/tools/u",
        "include cycle: node/runs/r <-> node/store/f",
        "include cycle: harness/agent/x <-> harness/agent/y <-> harness/agent/z",
        'src/harness/tools/w.cc:1 includes "harness/agent/x.h": src/harness/tools/ sits '
        'below src/harness/agent/',
        'src/harness/tools/w.cc:2 includes "harness/main.h": src/harness/tools/ sits below '
        'src/harness/ (root)',
        "src/extra/ has no place in the folder order",
        "src/node/spare/ has no place in the rooms of src/node/",
        'src/core/perm/shell/s.h:1 includes "core/perm/git/k.h": src/core/perm/shell/ sits '
        'below src/core/perm/git/',
        'src/core/perm/paths.h:1 includes "core/perm/shell/t.h": src/core/perm/ (root) sits '
        'below src/core/perm/shell/',
        "include cycle: core/perm/git/k <-> core/perm/shell/s",
        "src/core/perm/spare/ has no place in the rooms of src/core/perm/",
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
    findings, seen = check(sys.argv[1], KNOWN_CYCLES)
    if seen == 0:
        print(f"no quoted include found under {sys.argv[1]}: wrong folder?")
        return 1
    for line in findings:
        print(line)
    if findings:
        print(f"{len(findings)} include(s) against the layering, of {seen} looked at")
        return 1
    print(f"{seen} includes point down only; no include cycle of any length")
    return 0


if __name__ == "__main__":
    sys.exit(main())
