#!/usr/bin/env python3
"""soak-replay as a process: per-poll reads on stdin, the poll cycle's records out.

Usage: replay_test.py SOAK_REPLAY. Exit status 0 when every case held, 1 otherwise.
"""
import subprocess
import sys

REPLY = "10 02 04 00 00 10 03"

# name, arguments, the lines on stdin, exit status, stdout (or a text stderr must hold)
CASES = [
    ("an answer at once establishes the link", [], [REPLY], 0, "1 LinkEstablished\n"),
    ("the second silent poll loses the link, once", [], [REPLY, "", "", ""], 0,
     "1 LinkEstablished\n3 LinkLost\n"),
    ("a garbled trailer counts as silence", [], [REPLY, "10 02 04 00 00 10 04", ""], 0,
     "1 LinkEstablished\n3 LinkLost\n"),
    ("the 120th answer establishes it again", [], [REPLY] * 121, 0,
     "1 LinkEstablished\n120 LinkEstablished\n"),
    ("silence from Start is a line problem on the 126th poll", [], [""] * 127, 0,
     "126 LineProblem\n"),
    ("bytes without blanks, in either case", [], ["100204fF3f1003", ""], 0,
     "1 LinkEstablished\n"),
    ("a blank inside a byte", [], [REPLY, "1 0"], 1, "line 2"),
    ("a digit that is not hexadecimal", [], ["zz"], 1, "line 1"),
    ("half a byte at the end", [], [REPLY, "100"], 1, "line 2"),
    ("an argument", ["3"], [], 2, "Usage"),
    ("help", ["--help"], [], 0, "Usage: soak-replay"),
]


def main():
    replay = sys.argv[1]
    failed = 0
    for name, args, lines, status, text in CASES:
        stdin = "".join(line + "\n" for line in lines)
        result = subprocess.run([replay, *args], input=stdin, capture_output=True, text=True,
                                timeout=30)
        if status == 0 and not args:
            held = result.returncode == 0 and result.stdout == text
        else:
            held = result.returncode == status and text in result.stdout + result.stderr
        if not held:
            failed += 1
            print(f"FAIL {name}: exit {result.returncode} (expected {status}), "
                  f"stdout {result.stdout!r}, stderr {result.stderr!r}; expected {text!r}")
    print(f"{len(CASES) - failed} of {len(CASES)} cases held")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
