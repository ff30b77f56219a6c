#!/usr/bin/env python3
"""Checks that the layers of brovik include only what lies below them.

Every source file under src/ and tools/ belongs to one layer, by the table below; a
file may include project headers of its own layer and of the layers before it, never of
a layer after it. Exits 1 and names each offending include, 0 when all hold.
"""
import pathlib
import re
import sys

# Layers bottom up; each entry names files (relative to src/) or whole folders.
LAYERS = [
    ("state", ["link/link_state.h", "link/link_state.cpp", "link/port_error.h",
               "link/frames.h", "link/frames.cpp", "link/thresholds.h",
               "link/line.h", "link/line_view.h", "link/line_view.cpp",
               "link/line_view_recorder.h", "link/line_view_recorder.cpp"]),
    ("log", ["log/"]),
    ("port layer", ["port/port_layer.h", "port/posix_port.h", "port/posix_port.cpp",
                    "port/termios_settings.h", "port/termios_settings.cpp",
                    "port/port_map.h", "port/port_map.cpp",
                    "port/user_dirs.h", "port/user_dirs.cpp",
                    "port/signal_pipe.h", "port/signal_pipe.cpp",
                    "port/std_streams.h", "port/std_streams.cpp",
                    "port/line_status.h", "port/line_status.cpp",
                    "port/holders.h", "port/holders.cpp",
                    "port/line_device.h", "port/line_device.cpp",
                    "port/line_view_listener.h", "port/line_view_listener.cpp",
                    "port/line_view_service.h", "port/line_view_service.cpp",
                    "port/line_view_client.h", "port/line_view_client.cpp"]),
    ("port operations", ["port/"]),
    ("poll cycle", ["link/"]),
    ("window and entry", ["ui/", "app/"]),
]
# Plain C++ layers: no Qt header may appear in them.
PLAIN = {"state", "log", "port layer", "port operations", "poll cycle"}


def layer_of(rel):
    for index, (_, members) in enumerate(LAYERS):
        for m in members:
            if rel == m:
                return index
    for index, (_, members) in enumerate(LAYERS):
        for m in members:
            if m.endswith("/") and rel.startswith(m):
                return index
    return None


def main():
    src = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "src")
    include = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)
    faults = []
    files = 0
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".h", ".cpp"):
            continue
        rel = path.relative_to(src).as_posix()
        own = layer_of(rel)
        if own is None:
            faults.append(f"{rel}: belongs to no layer")
            continue
        files += 1
        for kind, name in include.findall(path.read_text(encoding="utf-8")):
            if kind == "<" and LAYERS[own][0] in PLAIN and name.startswith("Q"):
                faults.append(f"{rel} ({LAYERS[own][0]}) includes the Qt header <{name}>")
            if kind != '"':
                continue
            other = layer_of(name)
            if other is not None and other > own:
                faults.append(f"{rel} ({LAYERS[own][0]}) includes {name} ({LAYERS[other][0]})")
    for f in faults:
        print(f)
    print(f"{files} files checked, {len(faults)} faults")
    return 1 if faults or files == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
