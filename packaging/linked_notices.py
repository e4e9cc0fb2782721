#!/usr/bin/env python3
"""linked_notices.py COPYRIGHT FOLDER... [--except FOLDER...]: the paragraphs of a Debian
machine-readable copyright file (DEP-5) that cover the files of FOLDERs (and the file's
own "Files: *" paragraph), and the stand-alone License paragraphs they name, in the
file's order, but those of the folders after --except.

No packaging tool picks a copyright file's paragraphs by path: the Windows ZIP's
NOTICES.TXT carries those of the parts of MinGW-w64 that are linked into its programs,
and nothing of the rest."""
import sys


def paragraphs(text):
    """The file's paragraphs, each a list of lines, blank lines between them."""
    found, lines = [], []
    for line in text.splitlines():
        if line.strip():
            lines.append(line)
        elif lines:
            found.append(lines)
            lines = []
    if lines:
        found.append(lines)
    return found


def field(paragraph, name):
    """The first line of a field's value, and its other lines, or None."""
    for at, line in enumerate(paragraph):
        if line.lower().startswith(name.lower() + ":"):
            rest = []
            for more in paragraph[at + 1:]:
                if not more.startswith((" ", "\t")):
                    break
                rest.append(more)
            return line.split(":", 1)[1].strip(), rest
    return None


def files_of(paragraph):
    value = field(paragraph, "Files")
    if value is None:
        return None
    first, rest = value
    return " ".join([first] + [line.strip() for line in rest]).split()


def covers(patterns, folders, excepted):
    for pattern in patterns:
        if pattern == "*":
            return True
        if any(pattern.startswith(folder) for folder in folders) and not any(
                pattern.startswith(folder) for folder in excepted):
            return True
    return False


def main(arguments):
    copyright_file, rest = arguments[0], arguments[1:]
    folders = rest[:rest.index("--except")] if "--except" in rest else rest
    excepted = rest[rest.index("--except") + 1:] if "--except" in rest else []
    with open(copyright_file, encoding="utf-8") as source:
        all_paragraphs = paragraphs(source.read())
    kept = [p for p in all_paragraphs if files_of(p) is not None and covers(files_of(p), folders, excepted)]
    named = set()
    for paragraph in kept:
        licence = field(paragraph, "License")
        if licence is not None:
            for part in licence[0].replace(" or ", " and ").split(" and "):
                named.add(part.strip())
    for paragraph in all_paragraphs:
        licence = field(paragraph, "License")
        alone = files_of(paragraph) is None and licence is not None and field(paragraph, "Format") is None
        if paragraph in kept or (alone and licence[0] in named):
            print("\n".join(paragraph))
            print()


if __name__ == "__main__":
    main(sys.argv[1:])
