#!/usr/bin/env python3
"""Checks that the layers of brovik include and link only what lies below them.

usage: check_layers.py TARGETS ROOT

TARGETS is the build's description of its targets under src/ and tools/ (written by
tests/layers/CMakeLists.txt at configure time): for each target its folder, its sources,
the targets and libraries it links and its include folders. ROOT is the source tree.

A file and a target sit on the layer whose folder holds them (the deepest such folder);
a file or target under src/ or tools/ that no layer's folder holds is a fault, and so is
a file that no target lists (a header not listed goes with the .cpp of the same name
beside it) and a target that lists a file outside its own folder. A file may include,
and a target may link, what lies on its own layer or on a lower one; the window and
entry and the tools stand side by side at the top and do not reach into each other.
Only the window and entry may include or link Qt. Exits 1 and names
each fault, 0 when all hold.
"""
import pathlib
import re
import sys

# The layers bottom up: (name, rank, folders relative to the source tree). Layers of the
# same rank stand beside each other.
LAYERS = [
    ("state", 1, ["src/link/state"]),
    ("log", 2, ["src/log"]),
    ("process", 3, ["src/port/process"]),
    ("port map", 4, ["src/port/map"]),
    ("serial port", 5, ["src/port/serial"]),
    ("view socket", 6, ["src/port/view"]),
    ("port operations", 7, ["src/link/ops"]),
    ("poll cycle", 8, ["src/link/cycle"]),
    ("window and entry", 9, ["src/ui", "src/app"]),
    ("tools", 9, ["tools"]),
]
# The only layer that may use Qt.
QT_LAYER = "window and entry"
CHECKED = ("src", "tools")
SOURCE_SUFFIXES = (".h", ".cpp", ".c")

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)
GENEX = re.compile(r"^\$<(?:BUILD_INTERFACE|LINK_ONLY):(.*)>$")


class Target:
    def __init__(self, name):
        self.name = name
        self.dir = None
        self.sources = []
        self.links = []
        self.includes = []


def read_targets(path):
    """Reads the lines "<key>\\t<value>"; a "target" line starts the next target."""
    targets = {}
    current = None
    for line in pathlib.Path(path).read_text(encoding="utf-8").splitlines():
        if not line.strip():
            continue
        key, _, value = line.partition("\t")
        if key == "target":
            current = targets.setdefault(value, Target(value))
        elif current is None:
            raise ValueError(f"{path}: '{key}' before the first target")
        elif key == "dir":
            current.dir = pathlib.Path(value)
        elif key == "source":
            current.sources.append(value)
        elif key == "link":  # a PUBLIC link comes twice: as a link and as an interface link
            if value not in current.links:
                current.links.append(value)
        elif key == "include":
            current.includes.append(value)
        else:
            raise ValueError(f"{path}: unknown key '{key}'")
    return targets


def plain(item):
    """An entry of a list property without the generator expressions that only wrap it."""
    m = GENEX.match(item)
    return m.group(1) if m else item


def is_qt(link):
    return link.startswith(("Qt6::", "Qt::", "Qt5::"))


def inside(path, folder):
    return path == folder or folder in path.parents


def layer_of(path, root):
    """The index in LAYERS of the layer whose folder holds path (the deepest), or None."""
    best, depth = None, -1
    for index, (_, _, where) in enumerate(LAYERS):
        for w in where:
            folder = root / w
            if inside(path, folder) and len(folder.parts) > depth:
                best, depth = index, len(folder.parts)
    return best


def allowed(own, other):
    """May something on layer own use something on layer other?"""
    return own == other or LAYERS[other][1] < LAYERS[own][1]


def check(targets_file, root):
    root = pathlib.Path(root).resolve()
    targets = read_targets(targets_file)
    faults = []

    # The targets and the files on the layers of their folders.
    target_layer = {}
    listed = set()
    for t in targets.values():
        if t.dir is None:
            faults.append(f"target {t.name}: no folder in the description")
            continue
        t.dir = t.dir.resolve()
        layer = layer_of(t.dir, root)
        if layer is None:
            faults.append(f"target {t.name} ({t.dir.relative_to(root)}): belongs to no layer")
            continue
        target_layer[t.name] = layer
        for s in t.sources:
            path = (t.dir / plain(s)).resolve()
            if path.suffix not in SOURCE_SUFFIXES or not any(
                    inside(path, root / top) for top in CHECKED):
                continue  # generated, or not C/C++
            if not inside(path, t.dir):
                faults.append(f"target {t.name} lists {path.relative_to(root)}, outside its folder")
            listed.add(path)

    file_layer = {}  # path -> layer index
    files = []
    for top in CHECKED:
        for path in sorted((root / top).rglob("*")):
            if path.suffix not in SOURCE_SUFFIXES or not path.is_file():
                continue
            path = path.resolve()
            rel = path.relative_to(root)
            layer = layer_of(path, root)
            if layer is None:
                faults.append(f"{rel}: in no layer's folder")
                continue
            file_layer[path] = layer
            if path not in listed and not (path.suffix == ".h" and any(
                    path.with_suffix(s) in listed for s in (".cpp", ".c"))):
                faults.append(f"{rel}: belongs to no target")
                continue
            files.append(path)

    # Where quoted and bracketed includes are looked for: the build's include folders.
    include_dirs = []
    for t in targets.values():
        for i in t.includes:
            d = pathlib.Path(plain(i))
            if d.is_absolute() and d.is_dir() and d.resolve() not in include_dirs:
                include_dirs.append(d.resolve())

    def resolve(including, kind, name):
        folders = ([including.parent] if kind == '"' else []) + include_dirs
        for folder in folders:
            candidate = (folder / name).resolve()
            if candidate in file_layer:
                return candidate
        return None

    for path in files:
        own = file_layer[path]
        own_name = LAYERS[own][0]
        rel = path.relative_to(root)
        for kind, name in INCLUDE.findall(path.read_text(encoding="utf-8")):
            if kind == "<" and own_name != QT_LAYER and name.startswith("Q"):
                faults.append(f"{rel} ({own_name}) includes the Qt header <{name}>")
                continue
            found = resolve(path, kind, name)
            if found is None:
                continue  # a system or generated header
            other = file_layer[found]
            if not allowed(own, other):
                faults.append(f"{rel} ({own_name}) includes {name} ({LAYERS[other][0]})")

    for t in targets.values():
        if t.name not in target_layer:
            continue
        own = target_layer[t.name]
        own_name = LAYERS[own][0]
        for link in map(plain, t.links):
            if is_qt(link) and own_name != QT_LAYER:
                faults.append(f"target {t.name} ({own_name}) links {link}")
            elif link in target_layer and not allowed(own, target_layer[link]):
                faults.append(f"target {t.name} ({own_name}) links {link} "
                              f"({LAYERS[target_layer[link]][0]})")
    return files, faults


def main(argv):
    if len(argv) != 3:
        print("usage: check_layers.py TARGETS ROOT", file=sys.stderr)
        return 2
    files, faults = check(argv[1], argv[2])
    for f in faults:
        print(f)
    print(f"{len(files)} files checked, {len(faults)} faults")
    return 1 if faults or not files else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
