#!/usr/bin/env python3
"""The layer check on a small tree of its own: one clean tree, and one planted fault at a
time, each of which the check must name."""
import pathlib
import sys
import tempfile
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import check_layers  # noqa: E402

# A tree with one target on each layer, each file including the layer below it. Some
# headers are listed by no target: they go with the .cpp beside them.
FILES = {
    "src/link/state/frames.h": "#pragma once\n#include <cstdint>\n",
    "src/link/state/frames.cpp": '#include "link/state/frames.h"\n',
    "src/log/event_log.cpp": "#include <string>\n",
    "src/log/event_log.h": "#pragma once\n",
    "src/port/process/diagnostics.cpp": '#include "log/event_log.h"\n',
    "src/port/process/diagnostics.h": "#pragma once\n",
    "src/port/map/port_map.cpp": '#include "port/process/diagnostics.h"\n',
    "src/port/map/port_map.h": "#pragma once\n",
    "src/port/serial/posix_port.cpp": '#include "link/state/frames.h"\n'
                                      '#include "port/map/port_map.h"\n',
    "src/port/serial/posix_port.h": "#pragma once\n",
    "src/port/view/listener.cpp": '#include "port/serial/posix_port.h"\n',
    "src/port/view/listener.h": "#pragma once\n",
    "src/link/ops/port_ops.cpp": '#include "port/serial/posix_port.h"\n',
    "src/link/ops/port_ops.h": "#pragma once\n",
    "src/link/cycle/monitor.cpp": '#include "link/ops/port_ops.h"\n',
    "src/link/cycle/monitor.h": "#pragma once\n",
    "src/ui/tform1.cpp": '#include <QWidget>\n#include "link/cycle/monitor.h"\n',
    "tools/line/main.cpp": '#include "cli.h"\n#include "port/view/listener.h"\n',
    "tools/line/cli.h": "#pragma once\n",
}
TARGETS = [  # name, folder, sources, links
    ("brovik_state", "src/link/state", ["frames.cpp", "frames.h"], []),
    ("brovik_log", "src/log", ["event_log.cpp"], []),
    ("brovik_process", "src/port/process", ["diagnostics.cpp"], ["brovik_log"]),
    ("brovik_portmap", "src/port/map", ["port_map.cpp"], ["brovik_process"]),
    ("brovik_serial", "src/port/serial", ["posix_port.cpp", "posix_port.h"],
     ["brovik_state", "brovik_portmap"]),
    ("brovik_viewsocket", "src/port/view", ["listener.cpp"], ["brovik_serial"]),
    ("brovik_portops", "src/link/ops", ["port_ops.cpp"], ["brovik_serial"]),
    ("brovik_cycle", "src/link/cycle", ["monitor.cpp", "monitor.h"], ["brovik_portops"]),
    ("brovik_ui", "src/ui", ["tform1.cpp"], ["brovik_cycle", "Qt6::Widgets"]),
    ("line", "tools/line", ["main.cpp", "cli.h"], ["brovik_viewsocket"]),
]

# (what is planted, files changed or added, targets' links added, the fault named)
PLANTED = [
    ("an include of a higher layer",
     {"src/port/serial/posix_port.h": '#include "link/ops/port_ops.h"\n'}, {},
     "src/port/serial/posix_port.h (serial port) includes link/ops/port_ops.h "
     "(port operations)"),
    ("an include of a higher room of the port layer",
     {"src/port/map/port_map.h": '#include "port/serial/posix_port.h"\n'}, {},
     "src/port/map/port_map.h (port map) includes port/serial/posix_port.h (serial port)"),
    ("an include two layers up", {"src/link/state/frames.cpp": '#include "link/cycle/monitor.h"\n'},
     {}, "src/link/state/frames.cpp (state) includes link/cycle/monitor.h (poll cycle)"),
    ("a bracketed include of a higher layer",
     {"src/log/event_log.h": "#include <link/ops/port_ops.h>\n"}, {},
     "src/log/event_log.h (log) includes link/ops/port_ops.h (port operations)"),
    ("the window included by a tool", {"tools/line/cli.h": '#include "link/cycle/monitor.h"\n'
                                       '#include "ui/tform1.h"\n', "src/ui/tform1.h": ""},
     {}, "tools/line/cli.h (tools) includes ui/tform1.h (window and entry)"),
    ("a Qt header below the window", {"src/link/cycle/monitor.h": "#include <QTimer>\n"},
     {}, "src/link/cycle/monitor.h (poll cycle) includes the Qt header <QTimer>"),
    ("a Qt header in a tool", {"tools/line/main.cpp": "#include <QCoreApplication>\n"},
     {}, "tools/line/main.cpp (tools) includes the Qt header <QCoreApplication>"),
    ("a file that no target lists", {"src/port/serial/stray.cpp": ""},
     {}, "src/port/serial/stray.cpp: belongs to no target"),
    ("a file that no layer's folder holds", {"src/port/loose.cpp": ""},
     {}, "src/port/loose.cpp: in no layer's folder"),
    ("a link to a higher layer", {}, {"brovik_state": ["brovik_log"]},
     "target brovik_state (state) links brovik_log (log)"),
    ("a link from the port layer to the poll cycle", {}, {"brovik_serial": ["brovik_cycle"]},
     "target brovik_serial (serial port) links brovik_cycle (poll cycle)"),
    ("a tool linking the window", {}, {"line": ["brovik_ui"]},
     "target line (tools) links brovik_ui (window and entry)"),
    ("a tool linking Qt", {}, {"line": ["Qt6::Core"]}, "target line (tools) links Qt6::Core"),
    ("the window linking a tool", {}, {"brovik_ui": ["line"]},
     "target brovik_ui (window and entry) links line (tools)"),
]


def build_tree(root, files, links):
    for rel, text in {**FILES, **files}.items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text, encoding="utf-8")
    lines = []
    for name, folder, sources, own_links in TARGETS:
        lines += [f"target\t{name}", f"dir\t{root / folder}", f"include\t{root / 'src'}"]
        lines += [f"source\t{s}" for s in sources]
        lines += [f"link\t{link}" for link in own_links + links.get(name, [])]
    (root / "targets.txt").write_text("\n".join(lines) + "\n", encoding="utf-8")
    return root / "targets.txt"


class LayerCheckTest(unittest.TestCase):
    def run_check(self, files=None, links=None):
        with tempfile.TemporaryDirectory() as tmp:
            root = pathlib.Path(tmp)
            targets = build_tree(root, files or {}, links or {})
            return check_layers.check(targets, root)

    def test_a_clean_tree_passes(self):
        files, faults = self.run_check()
        self.assertEqual(faults, [])
        self.assertEqual(len(files), len(FILES))

    def test_each_planted_fault_is_named(self):
        for what, files, links, fault in PLANTED:
            with self.subTest(what):
                _, faults = self.run_check(files, links)
                self.assertEqual(faults, [fault])

    def test_a_target_in_a_folder_of_no_layer_is_named(self):
        with tempfile.TemporaryDirectory() as tmp:
            root = pathlib.Path(tmp)
            targets = build_tree(root, {}, {})
            (root / "src/extra").mkdir()
            with open(targets, "a", encoding="utf-8") as f:
                f.write(f"target\textra\ndir\t{root / 'src/extra'}\n")
            _, faults = check_layers.check(targets, root)
        self.assertEqual(faults, ["target extra (src/extra): belongs to no layer"])



if __name__ == "__main__":
    unittest.main()
