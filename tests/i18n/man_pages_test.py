#!/usr/bin/env python3
"""The manual pages in other languages kept in step with the English ones.

usage: man_pages_test.py SOURCE_DIR

For every page man/<program>.1.scd and every language of po/LINGUAS, the page
man/<language>/<program>.1.scd exists, names the same program, and mentions every
option that the English page mentions (--long, -s and Qt's -name alike).
"""
import pathlib
import re
import sys

OPTION = re.compile(r"(?<![\w/.\-])(--?[A-Za-z][\w-]*)")


def options(text):
    return set(OPTION.findall(text))


def main():
    source = pathlib.Path(sys.argv[1])
    languages = (source / "po" / "LINGUAS").read_text().split()
    faults = []
    english_pages = sorted((source / "man").glob("*.1.scd"))
    if not english_pages:
        faults.append("no English pages in man/")
    for english in english_pages:
        program = english.name.removesuffix(".1.scd")
        wanted = options(english.read_text(encoding="utf-8"))
        for language in languages:
            page = source / "man" / language / english.name
            if not page.exists():
                faults.append(f"man/{language}/{english.name} is missing")
                continue
            text = page.read_text(encoding="utf-8")
            if not text.startswith(f"{program}(1)\n"):
                faults.append(f"man/{language}/{english.name} is not the page of {program}(1)")
            for option in sorted(wanted - options(text)):
                faults.append(f"man/{language}/{english.name} does not mention {option}, "
                              f"which man/{english.name} does")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
