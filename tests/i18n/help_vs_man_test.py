#!/usr/bin/env python3
"""The help-versus-manual comparer on planted pairs: it names the option missing from
either side, and only that.

usage: help_vs_man_test.py
"""
import contextlib
import io
import os
import pathlib
import stat
import sys
import tempfile
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import help_vs_man  # noqa: E402

MAN = """prog(1)

# OPTIONS

Options take their value after an equals sign too (*--com=3*).

*--com* _N_
\tServe COM_N_.

*--socket* _PATH_
\tConnect as QEMU's *-chardev socket,server=on* wants.

*--help*
\tPrint the usage text.
"""

HELP = """Usage: prog [options]
  --com N          serve COMN
  --socket PATH    connect to PATH (QEMU's -chardev socket)
  --help           print this text
"""

LINE_HELP = """Usage: brovik-line COMMAND [OPTIONS]
brovik-line check [COMn | --device PATH] [-t SECONDS] [-e LIST [--expect-critical]]
                  [--view-only] [--json]
    'brovik-line check --help' tells more.
  -t, --timeout SECONDS  end within SECONDS
brovik-line log [-n N] [--file=PATH]
"""

LINE_MAN = """brovik-line(1)

# SYNOPSIS

*brovik-line check* [*COMn* | *--device* _PATH_] [*-t* _SECONDS_] [*-e* _LIST_ [*--expect-critical*]]

# OPTIONS

*-t*, *--timeout* _SECONDS_
\tEnd within _SECONDS_.

*--view-only*
\tJudge the window's view.

*--json*, *--file* _PATH_, *--help*
\tAs the help says; *-n* _N_ the last _N_ records.
"""


class Compare(unittest.TestCase):
    def test_pairs(self):
        cases = [
            ("the same options", HELP, MAN, []),
            ("an option the man page lacks", HELP + "  --pace   byte by byte\n", MAN,
             ["--pace: in the help but not in the manual page"]),
            ("an option the help lacks", HELP, MAN + "\n*--seed* _N_\n\tA seed.\n",
             ["--seed: in the manual page but not in the help"]),
            ("one missing from each side", HELP.replace("--socket", "--device"), MAN,
             ["--device: in the help but not in the manual page",
              "--socket: in the manual page but not in the help"]),
            ("a value after an equals sign", "  --com=N\n  --socket P\n  --help\n", MAN, []),
            ("single dashes, paths and dash runs are no long options",
             HELP + "  see /usr/x--y, a--b, ---- and -chardev\n", MAN, []),
            ("a short option beside a long one", HELP.replace("  --help", "  -h, --help"),
             MAN, []),
            # brovik-line's kind: options in a synopsis's brackets and quotes, and scdoc's
            # bold names beside their values and short forms.
            ("options in brackets and quotes", LINE_HELP, LINE_MAN, []),
            ("one taken from the help's synopsis",
             LINE_HELP.replace(" [--expect-critical]", ""), LINE_MAN,
             ["--expect-critical: in the manual page but not in the help"]),
            ("one taken from the manual's option list",
             LINE_HELP, LINE_MAN.replace("*--view-only*\n\tJudge the window's view.\n", ""),
             ["--view-only: in the help but not in the manual page"]),
        ]
        for name, help_text, man_text, faults in cases:
            with self.subTest(name):
                self.assertEqual(help_vs_man.compare(help_text, man_text), faults)


class Program(unittest.TestCase):
    """The comparer run on a program's real output, as the tests of the tools run it."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="help-vs-man-test-")
        self.addCleanup(self.dir.cleanup)
        self.root = pathlib.Path(self.dir.name)
        self.man = self.root / "prog.1.scd"
        self.man.write_text(MAN, encoding="utf-8")

    def program(self, script):
        path = self.root / "prog"
        path.write_text("#!/bin/sh\n" + script, encoding="utf-8")
        path.chmod(path.stat().st_mode | stat.S_IXUSR)
        return str(path)

    def run_main(self, *argv):
        out = io.StringIO()
        err = io.StringIO()
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
            code = help_vs_man.main(list(argv))
        return code, out.getvalue(), err.getvalue()

    def test_agreeing_pair_passes(self):
        prog = self.program(f"cat <<'EOF'\n{HELP}EOF\n")
        self.assertEqual(self.run_main(prog, str(self.man)), (0, "", ""))

    def test_planted_option_fails_naming_it(self):
        prog = self.program(f"cat <<'EOF'\n{HELP}  --pace   byte by byte\nEOF\n")
        code, out, _ = self.run_main(prog, str(self.man))
        self.assertEqual(code, 1)
        self.assertEqual(out, "--pace: in prog --help but not in prog.1.scd\n")

    def test_helps_of_several_commands_are_joined(self):
        prog = self.program('if [ "$1" = check ]; then echo "  --socket P"; '
                            'else echo "  --com N"; echo "  --help"; fi\n')
        self.assertEqual(self.run_main(prog, str(self.man), "--help-args=--help",
                                       "--help-args=check --help")[0], 0)

    def test_help_in_the_c_locale_with_its_own_home(self):
        prog = self.program('[ "$LC_ALL" = C ] && [ -z "$LANGUAGE" ] && '
                            '[ "$HOME" != "$REAL_HOME" ] || exit 3\n'
                            f"cat <<'EOF'\n{HELP}EOF\n")
        os.environ["REAL_HOME"] = os.environ.get("HOME", "")
        os.environ["LANGUAGE"] = "ru"
        self.addCleanup(os.environ.pop, "REAL_HOME")
        self.addCleanup(os.environ.pop, "LANGUAGE")
        self.assertEqual(self.run_main(prog, str(self.man))[0], 0)

    def test_a_failing_help_is_no_comparison(self):
        prog = self.program("echo broken >&2; exit 2\n")
        code, out, err = self.run_main(prog, str(self.man))
        self.assertEqual((code, out), (2, ""))
        self.assertIn("exited with 2: broken", err)


if __name__ == "__main__":
    unittest.main()
