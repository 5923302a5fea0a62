#!/usr/bin/env python3
"""The manifest and the version resource, read back from the built programs with wrestool,
no debugging sections in them (objdump), and none of the C++ runtime's streams, locales or
file system library (their type names, which come with their code): what a shipped program
carries.

    resources_test.py VERSION WRESTOOL OBJDUMP EXE[:visual-styles] ...

Each program must carry one manifest (asInvoker, per-monitor v2 DPI awareness, Windows 10/11
among the supported systems; the common controls 6 exactly where asked for) and a version
resource whose numbers and texts are the project's version, "Tovik" and the file's own name.
"""
import os
import struct
import subprocess
import sys
import xml.etree.ElementTree as ET

ASM1 = "urn:schemas-microsoft-com:asm.v1"
ASM3 = "urn:schemas-microsoft-com:asm.v3"
COMPAT = "urn:schemas-microsoft-com:compatibility.v1"
WIN10 = "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)


def resource(wrestool, exe, kind):
    out = subprocess.run([wrestool, "-x", "--raw", "-t", kind, exe], capture_output=True,
                         timeout=30)
    return out.stdout


def version_nodes(data, at=0):
    """One VS_VERSIONINFO-shaped node at `at`: (key, value, children, end)."""
    length, value_length, kind = struct.unpack_from("<HHH", data, at)
    end = at + length
    pos = at + 6
    key_end = pos
    while data[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = data[pos:key_end].decode("utf-16-le")
    pos = (key_end + 2 + 3) & ~3
    size = value_length * 2 if kind == 1 else value_length
    value = data[pos:pos + size]
    if kind == 1:
        value = value.decode("utf-16-le").rstrip("\0")
    pos = (pos + size + 3) & ~3
    children = []
    while pos < end:
        child = version_nodes(data, pos)
        children.append(child)
        pos = (child[3] + 3) & ~3
    return key, value, children, end


def check_version(name, data, version):
    check(data, f"{name}: no version resource")
    if not data:
        return
    key, fixed, children, _ = version_nodes(data)
    check(key == "VS_VERSION_INFO", f"{name}: version resource key {key!r}")
    signature, _, ms, ls, pms, pls = struct.unpack_from("<6I", fixed)
    check(signature == 0xFEEF04BD, f"{name}: no fixed file info")
    numbers = [ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF]
    wanted = [int(p) for p in version.split(".")] + [0] * (4 - len(version.split(".")))
    check(numbers == wanted, f"{name}: file version {numbers}, wanted {wanted}")
    check((pms, pls) == (ms, ls), f"{name}: product version differs from the file version")
    strings = {}
    for child in children:
        if child[0] == "StringFileInfo":
            for table in child[2]:
                strings.update({k: v for k, v, _, _ in table[2]})
    expected = {"ProductName": "Tovik", "FileVersion": version, "ProductVersion": version,
                "OriginalFilename": name, "CompanyName": ""}
    for k, v in expected.items():
        check(strings.get(k) == v, f"{name}: {k} is {strings.get(k)!r}, wanted {v!r}")
    check(strings.get("FileDescription", "").startswith("Tovik "),
          f"{name}: FileDescription {strings.get('FileDescription')!r}")


def check_manifest(name, data, visual_styles):
    check(data, f"{name}: no manifest")
    if not data:
        return
    root = ET.fromstring(data)
    levels = [e.get("level") for e in root.iter(f"{{{ASM3}}}requestedExecutionLevel")]
    check(levels == ["asInvoker"], f"{name}: execution level {levels}")
    oses = [e.get("Id") for e in root.iter(f"{{{COMPAT}}}supportedOS")]
    check(WIN10 in oses, f"{name}: Windows 10/11 not among the supported systems {oses}")
    awareness = [e.text.replace(" ", "").split(",") for e in root.iter()
                 if e.tag.endswith("}dpiAwareness")]
    check(awareness and awareness[0][0] == "PerMonitorV2",
          f"{name}: DPI awareness {awareness}, wanted PerMonitorV2 first")
    aware = [e.text for e in root.iter() if e.tag.endswith("}dpiAware")]
    check(aware == ["true/pm"], f"{name}: dpiAware for older systems {aware}")
    controls = [e.get("version") for e in root.iter(f"{{{ASM1}}}assemblyIdentity")
                if e.get("name") == "Microsoft.Windows.Common-Controls"]
    check(controls == (["6.0.0.0"] if visual_styles else []),
          f"{name}: common controls {controls}")


def main():
    version, wrestool, objdump, programs = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
    for arg in programs:
        exe, _, flag = arg.partition(":")
        name = os.path.basename(exe)
        sections = subprocess.run([objdump, "-h", exe], capture_output=True, text=True,
                                  timeout=30).stdout
        check(".debug_" not in sections, f"{name}: ships with debugging sections")
        with open(exe, "rb") as f:
            image = f.read()
        for library, type_name in (("iostreams", b"St8ios_base"), ("locales", b"NSt6locale5facetE"),
                                   ("std::filesystem", b"NSt10filesystem")):
            check(type_name not in image, f"{name}: links {library}")
        check_manifest(name, resource(wrestool, exe, "24"), flag == "visual-styles")
        check_version(name, resource(wrestool, exe, "16"), version)
    for f in failures:
        print("resources: FAIL:", f)
    if not failures:
        print("resources: manifest and version of", ", ".join(os.path.basename(a.split(":")[0])
                                                               for a in programs))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
