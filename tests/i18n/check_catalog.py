#!/usr/bin/env python3
"""The message catalogs against the sources.

usage: check_catalog.py SOURCE_DIR --cmake CMAKE --xgettext XGETTEXT --msgfmt MSGFMT
                        --msgcmp MSGCMP --version VERSION

Fails, naming each fault, when po/brovik.pot is not what po/pot.cmake makes of the
sources now; when a source under src/ or tools/ has messages but is missing from
po/POTFILES; when a catalog of po/LINGUAS does not compile with msgfmt --check, has
untranslated or fuzzy messages, lacks a message of the template, or a translation
that loses, adds or renames a {1}-style place of its message.
"""
import argparse
import pathlib
import re
import subprocess
import sys
import tempfile

MARKED = re.compile(r'\b[NP]?_\(\s*"')
PLACE = re.compile(r"\{[1-9]\}")


def run(argv, **kwargs):
    return subprocess.run(argv, capture_output=True, text=True, timeout=120, **kwargs)


def template_without_date(text):
    return [line for line in text.splitlines() if not line.startswith('"POT-Creation-Date:')]


def read_po(path):
    """The entries of a catalog: (msgid, msgid_plural, [msgstr...], fuzzy)."""
    entries, cur, field, fuzzy = [], None, None, False

    def unquote(s):
        escapes = {"n": "\n", "t": "\t", '"': '"', "\\": "\\"}
        return re.sub(r'\\(.)', lambda m: escapes.get(m.group(1), m.group(0)), s[1:-1])

    for line in path.read_text(encoding="utf-8").splitlines():
        if line.startswith("#,"):
            fuzzy = "fuzzy" in line
        elif line.startswith("msgid "):
            cur = {"id": unquote(line[6:]), "plural": None, "str": [], "fuzzy": fuzzy}
            entries.append(cur)
            field, fuzzy = "id", False
        elif line.startswith("msgid_plural "):
            cur["plural"], field = unquote(line[13:]), "plural"
        elif line.startswith("msgstr"):
            cur["str"].append(unquote(line.split(" ", 1)[1]))
            field = "str"
        elif line.startswith('"') and cur is not None:
            if field == "str":
                cur["str"][-1] += unquote(line)
            else:
                cur[field] += unquote(line)
    return [e for e in entries if e["id"]]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("source", type=pathlib.Path)
    for tool in ("cmake", "xgettext", "msgfmt", "msgcmp", "version"):
        parser.add_argument("--" + tool, required=True)
    args = parser.parse_args()
    po = args.source / "po"
    faults = []

    listed = {line.strip() for line in (po / "POTFILES").read_text().splitlines()
              if line.strip() and not line.startswith("#")}
    for top in ("src", "tools"):
        for path in sorted((args.source / top).rglob("*")):
            if path.suffix not in (".cpp", ".h") or path.name == "language.h":
                continue
            name = path.relative_to(args.source).as_posix()
            if MARKED.search(path.read_text(encoding="utf-8")) and name not in listed:
                faults.append(f"{name} has messages but is not in po/POTFILES")

    with tempfile.TemporaryDirectory(prefix="brovik-pot-") as tmp:
        fresh = pathlib.Path(tmp) / "brovik.pot"
        made = run([args.cmake, f"-DXGETTEXT={args.xgettext}", f"-DSOURCE_DIR={args.source}",
                    f"-DOUTPUT={fresh}", f"-DVERSION={args.version}", "-P",
                    str(po / "pot.cmake")])
        if made.returncode != 0:
            faults.append("xgettext failed: " + made.stderr.strip())
        elif template_without_date(fresh.read_text(encoding="utf-8")) != \
                template_without_date((po / "brovik.pot").read_text(encoding="utf-8")):
            faults.append("po/brovik.pot is out of date with the sources: "
                          "cmake --build build --target brovik_pot")

        for language in (po / "LINGUAS").read_text().split():
            catalog = po / f"{language}.po"
            compiled = run([args.msgfmt, "--check", "--statistics", "-o", "/dev/null",
                            str(catalog)], env={"LC_ALL": "C"})
            said = compiled.stderr.strip()
            if compiled.returncode != 0:
                faults.append(f"{catalog.name} does not compile: {said}")
            elif "untranslated" in said or "fuzzy" in said:
                faults.append(f"{catalog.name} is not complete: {said}")
            if fresh.exists():
                compared = run([args.msgcmp, str(catalog), str(fresh)], env={"LC_ALL": "C"})
                if compared.returncode != 0:
                    faults.append(f"{catalog.name} lacks messages of the sources: "
                                  + compared.stderr.strip()[:2000])
            for entry in read_po(catalog):
                if entry["fuzzy"]:
                    continue  # said above
                places = set(PLACE.findall(entry["id"])) | set(PLACE.findall(entry["plural"] or ""))
                for text in entry["str"]:
                    if text and set(PLACE.findall(text)) != places:
                        faults.append(f"{catalog.name}: the places of {entry['id'][:60]!r} "
                                      f"are {sorted(places)}, the translation has "
                                      f"{sorted(set(PLACE.findall(text)))}")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
