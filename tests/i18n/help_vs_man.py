#!/usr/bin/env python3
"""A program's help and its manual page kept from drifting: the same long options.

usage: help_vs_man.py PROGRAM MAN_PAGE [--help-args ARGS]...

Runs PROGRAM with ARGS (default "--help"; give --help-args several times for the
helps of several commands, e.g. "--help-args=--help --help-args='check --help'") in
the C locale, with a temporary HOME, collects every long option (--name) its output
names, and compares them with the long options that MAN_PAGE (an scdoc source) names.
Prints each option missing from either side and exits 1 when there is any, 0 when
both name the same set, 2 when the help could not be had.
"""
import argparse
import os
import pathlib
import re
import shlex
import subprocess
import sys
import tempfile

# A long option: two dashes and a letter, not inside a word or a path ("a--b", "/x--y")
# and not a longer run of dashes; "--name=value" counts as --name.
LONG_OPTION = re.compile(r"(?<![\w/.\-])(--[A-Za-z][\w-]*)")


def long_options(text):
    """The long options a text names (help output or scdoc source alike)."""
    return {option.rstrip("-") for option in LONG_OPTION.findall(text)}


def compare(help_text, man_text, help_name="the help", man_name="the manual page"):
    """The faults, one line per option that one side names and the other does not."""
    in_help = long_options(help_text)
    in_man = long_options(man_text)
    faults = [f"{option}: in {help_name} but not in {man_name}"
              for option in sorted(in_help - in_man)]
    faults += [f"{option}: in {man_name} but not in {help_name}"
               for option in sorted(in_man - in_help)]
    return faults


def help_text(program, args):
    """The program's help in the C locale, or raises RuntimeError saying why not."""
    if os.sep in program:
        program = os.path.abspath(program)  # it runs in the temporary home
    with tempfile.TemporaryDirectory(prefix="help-vs-man-") as home:
        env = {key: value for key, value in os.environ.items()
               if not key.startswith("LC_") and key not in ("LANG", "LANGUAGE")}
        env.update(LC_ALL="C", HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"))
        try:
            run = subprocess.run([program, *args], env=env, cwd=home, capture_output=True,
                                 timeout=30, check=False)
        except (OSError, subprocess.TimeoutExpired) as error:
            raise RuntimeError(f"{program} {shlex.join(args)}: {error}") from error
    if run.returncode != 0:
        raise RuntimeError(f"{program} {shlex.join(args)} exited with {run.returncode}: "
                           f"{run.stderr.decode(errors='replace').strip()}")
    return run.stdout.decode("utf-8", errors="replace")


def main(argv=None):
    parser = argparse.ArgumentParser(description="Compare a program's help with its man page.")
    parser.add_argument("program")
    parser.add_argument("man_page", type=pathlib.Path)
    parser.add_argument("--help-args", action="append", metavar="ARGS",
                        help='the arguments that print a help (default "--help"); repeatable')
    options = parser.parse_args(argv)
    name = pathlib.Path(options.program).name
    try:
        helps = "\n".join(help_text(options.program, shlex.split(args))
                          for args in options.help_args or ["--help"])
        man = options.man_page.read_text(encoding="utf-8")
    except (RuntimeError, OSError) as error:
        print(f"help_vs_man: {error}", file=sys.stderr)
        return 2
    faults = compare(helps, man, f"{name} --help", options.man_page.name)
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
