#!/usr/bin/env python3
"""Fails when an #include crosses the layers the other way: each folder of the product may
include only its own headers and those of the folders listed for it below (ARCHITECTURE.md)."""
import pathlib
import re
import sys

# Folder -> the folders whose headers it may include, besides its own.
ALLOWED = {
    "base": [],
    "ports": ["base"],
    "images": ["base", "ports"],
    "scripted": ["base", "ports", "images"],
    "services/gstreamer": ["base", "ports", "images", "scripted"],
    "services/linux": ["base", "ports"],
    "services/contacts": ["base", "ports", "scripted"],
    "host": ["base", "ports", "scripted", "services/gstreamer", "services/contacts"],
    "core": ["base", "ports", "host"],
    "plugins": ["base", "ports", "images", "core"],
    # The example plugins and the list that adds them to the demo's program.
    "examples": ["base", "ports", "core", "app"],
    # Loaded into WebKit's web process: nothing of the host but the lane's frames.
    "backends/webprocess": ["base"],
    "backends/jsc": ["base", "ports", "scripted", "host", "core"],
    "backends/gtk": ["base", "ports", "images", "scripted", "services/gstreamer",
                     "services/linux", "services/contacts", "host", "core"],
    "app": ["base", "ports", "images", "scripted", "services/gstreamer", "services/linux",
            "services/contacts", "host", "core", "plugins", "backends/jsc", "backends/gtk"],
}
# Headers that name a library no plugin may see, even through another folder's header.
FORBIDDEN_IN_PLUGINS = re.compile(r"<(gtk/|webkit/|jsc/|gst/|sqlite3\.h|libebook|libedata|glib-object\.h)")
INCLUDE = re.compile(r'^\s*#\s*include\s+([<"])([^">]+)[">]', re.MULTILINE)


def folder_of(path: str):
    """The layer a project path belongs to, or None for paths outside the product."""
    for name in sorted(ALLOWED, key=len, reverse=True):
        if path == name or path.startswith(name + "/"):
            return name
    return None


def main() -> int:
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
    faults = []
    for source in sorted(root.rglob("*")):
        if source.suffix not in (".h", ".cpp", ".in") or "build" in source.relative_to(root).parts[0]:
            continue
        relative = source.relative_to(root).as_posix()
        layer = folder_of(relative)
        if layer is None:
            continue
        for kind, target in INCLUDE.findall(source.read_text(encoding="utf-8", errors="replace")):
            if kind == "<":
                if layer == "plugins" and FORBIDDEN_IN_PLUGINS.match("<" + target):
                    faults.append(f"{relative}: a plugin includes <{target}>")
                continue
            included = folder_of(target)
            if included is None or included == layer or included in ALLOWED[layer]:
                continue
            faults.append(f"{relative}: {layer}/ may not include \"{target}\"")
    for fault in faults:
        print(fault)
    print(f"{len(faults)} include(s) against the layers" if faults else "every include goes down")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
