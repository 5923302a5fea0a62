#!/usr/bin/python3
"""The tree keeps the layout the README describes.

    layout_test.py SOURCE_DIR

- every C and C++ source and resource script is named in a CMake list (a file that is in no
  list is built by nothing, and its tests never run);
- core/ includes only core/ and the standard library; res/ only res/;
- shell/ and the neutral part of shell/platform/ include no backend's file, and no backend
  another backend's.
"""

import os
import re
import sys

ROOMS = ["bench", "core", "fuzz", "res", "shell", "tests", "tools"]
SOURCE = re.compile(r"\.(c|cpp|rc)$")
BACKENDS = ["linux", "qt", "win32"]
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)
# A source named in a CMake file: a token ending in .c, .cpp or .rc, variables in it standing
# for any name.
NAMED = re.compile(r"[\w${}./-]+\.(?:c|cpp|rc)\b")
ROOT_VARIABLES = ("${CMAKE_SOURCE_DIR}/", "${TOVIK_SOURCE_DIR}/", "${PROJECT_SOURCE_DIR}/")
# Sources that a script compiles itself, each with that script.
BUILT_BY_SCRIPT = {
    "bench/tls/pop3s_floor_client.c": "bench/tls/run",
    "bench/imap/picture_watch.c": "bench/imap/run",
}


def walk(root, rooms):
    for room in rooms:
        for folder, dirs, files in os.walk(os.path.join(root, room)):
            dirs[:] = sorted(d for d in dirs if not d.startswith("."))
            for name in sorted(files):
                yield os.path.relpath(os.path.join(folder, name), root)


def listed_patterns(root):
    patterns = []
    for path in all_cmake_files(root):
        folder = os.path.dirname(path)
        with open(os.path.join(root, path), encoding="utf-8") as f:
            text = f.read()
        for token in NAMED.findall(text):
            for prefix in ROOT_VARIABLES:
                if token.startswith(prefix):
                    token, base = token[len(prefix):], ""
                    break
            else:
                token = token.removeprefix("${CMAKE_CURRENT_SOURCE_DIR}/")
                base = folder
            parts = re.split(r"\$\{\w+\}", token)
            regex = r"[\w-]+".join(re.escape(p) for p in parts)
            patterns.append(re.compile(re.escape(base + "/") + regex if base else regex))
    return patterns


def all_cmake_files(root):
    yield "CMakeLists.txt"
    for path in walk(root, ROOMS + ["cmake"]):
        if os.path.basename(path) == "CMakeLists.txt" or path.endswith(".cmake"):
            yield path


def main():
    root = sys.argv[1]
    faults = []
    patterns = listed_patterns(root)
    for path in walk(root, ROOMS):
        if not SOURCE.search(path) or any(p.fullmatch(path) for p in patterns):
            continue
        script = BUILT_BY_SCRIPT.get(path)
        if script and os.path.basename(path) in open(os.path.join(root, script)).read():
            continue
        faults.append(f"{path}: in no CMake list (add it to its target's sources)")

    for path in walk(root, ROOMS):
        if not re.search(r"\.(c|cpp|h)$", path):
            continue
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            includes = INCLUDE.findall(f.read())
        room = path.split("/")[0]
        backend = path.split("/")[2] if path.startswith("shell/platform/") and \
            path.count("/") >= 3 else None
        for kind, name in includes:
            wrong = None
            if room == "core" and (kind == '"' and not name.startswith("core/")
                                   or kind == "<" and name.endswith(".h")):
                wrong = "core/ includes only core/ and the standard library"
            elif room == "res" and kind == '"' and not name.startswith("res/"):
                wrong = "res/ includes only res/"
            elif room == "shell" and kind == '"':
                other = next((b for b in BACKENDS
                              if name.startswith(f"shell/platform/{b}/") and b != backend), None)
                if other:
                    wrong = f"only the {other} backend includes its own files"
            if wrong:
                faults.append(f"{path}: includes {name}: {wrong}")

    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
