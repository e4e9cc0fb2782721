#!/usr/bin/env python3
"""make_zip.py OUT.zip [--text] FILE [[--text] FILE]...: a ZIP file that any unzip, PKUNZIP
2.04g among them, unpacks: the files by their own names, with no folders,
deflated, in the order given, every time stamp SOURCE_DATE_EPOCH (in UTC),
and no extra fields, so that the same files always give the same bytes.
A FILE right after --text is plain text and gets CR LF line ends."""
import os
import sys
import time
import zipfile


def main(arguments):
    out, rest = arguments[0], arguments[1:]
    stamp = time.gmtime(int(os.environ.get("SOURCE_DATE_EPOCH", "315532800")))
    # ZIP holds local DOS time stamps from 1980 on.
    date_time = max(tuple(stamp[:6]), (1980, 1, 1, 0, 0, 0))
    text = False
    with zipfile.ZipFile(out, "w") as archive:
        for path in rest:
            if path == "--text":
                text = True
                continue
            with open(path, "rb") as source:
                data = source.read()
            if text:
                data = data.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")
                text = False
            member = zipfile.ZipInfo(os.path.basename(path), date_time)
            member.create_system = 0           # made on DOS: no Unix modes
            member.external_attr = 0x20        # the DOS archive bit
            member.compress_type = zipfile.ZIP_DEFLATED
            archive.writestr(member, data, compresslevel=9)


if __name__ == "__main__":
    main(sys.argv[1:])
