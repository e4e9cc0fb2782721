#!/usr/bin/env python3
"""normalize_archive.py [--field NAME=VALUE]... ARCHIVE...: rewrites each .deb or .tar.xz that
CPack made in the one
form its contents give, whatever the file system it was built on, the order in which a
folder listed its entries, the umask or the user: members in the order of their names (a
folder before what it holds), owned by root, folders and programs 0755 and other files 0644,
every time stamp SOURCE_DATE_EPOCH, and a .deb's Installed-Size counted from its files
instead of its folders' sizes on the disk, which differ from one file system to another.
Each --field goes into a .deb's control file (before its Description), as Built-Using.

normalize_archive.py --source OUT.tar.gz FOLDER < TAR: the source tarball, from the tar
archive `git archive` writes of a commit (its files under FOLDER/), in the same canonical
form, with FOLDER/SOURCE_DATE_EPOCH added: a release built from the unpacked tarball takes
its time stamp from there."""
import gzip
import io
import lzma
import os
import sys
import tarfile

EPOCH = int(os.environ.get("SOURCE_DATE_EPOCH", "0"))


def read_tar(data):
    """The members of a tar archive (compressed or not), each with its bytes."""
    with tarfile.open(fileobj=io.BytesIO(data), mode="r:*") as source:
        return [(member, source.extractfile(member).read() if member.isfile() else None)
                for member in source.getmembers()]


def write_tar(members):
    """A tar archive of `members` in canonical form."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=tarfile.GNU_FORMAT) as archive:
        for member, data in sorted(members, key=lambda item: item[0].name.rstrip("/").split("/")):
            member.uid = member.gid = 0
            member.uname = member.gname = "root"
            member.mtime = EPOCH
            if member.isdir() or (member.isfile() and member.mode & 0o111):
                member.mode = 0o755
            elif member.isfile():
                member.mode = 0o644
            archive.addfile(member, io.BytesIO(data) if data is not None else None)
    return out.getvalue()


def xz(data):
    return lzma.compress(data, format=lzma.FORMAT_XZ, preset=9)


def installed_kib(members):
    """What the files take once installed, in KiB, each file rounded up and
    every other entry (a folder, a link) counted as 1, as dpkg-gencontrol
    counts: the same on every file system."""
    return sum((member.size + 1023) // 1024 if member.isfile() else 1 for member, _ in members)


def read_ar(data):
    if not data.startswith(b"!<arch>\n"):
        raise SystemExit("normalize_archive.py: not an ar archive")
    at, members = 8, []
    while at < len(data):
        header = data[at:at + 60]
        name = header[:16].decode().strip().rstrip("/")
        size = int(header[48:58].decode().strip())
        members.append((name, data[at + 60:at + 60 + size]))
        at += 60 + size + (size % 2)
    return members


def write_ar(members):
    out = bytearray(b"!<arch>\n")
    for name, data in members:
        out += b"%-16s%-12d%-6d%-6d%-8s%-10d`\n" % (name.encode(), EPOCH, 0, 0, b"100644", len(data))
        out += data + (b"\n" if len(data) % 2 else b"")
    return bytes(out)


def with_fields(lines, fields):
    """The control file's lines with `fields` put in place, before the Description."""
    names = {name for name, _ in fields}
    kept = [line for line in lines if line.split(":", 1)[0] not in names]
    at = next((i for i, line in enumerate(kept) if line.startswith("Description:")), len(kept))
    return kept[:at] + [f"{name}: {value}" for name, value in fields] + kept[at:]


def normalize_deb(path, fields):
    with open(path, "rb") as source:
        parts = dict(read_ar(source.read()))
    control_name = next(name for name in parts if name.startswith("control.tar"))
    data_name = next(name for name in parts if name.startswith("data.tar"))
    files = read_tar(parts[data_name])
    control = []
    for member, data in read_tar(parts[control_name]):
        name = member.name.lstrip("./")
        if name == "control":
            lines = [f"Installed-Size: {installed_kib(files)}" if line.startswith("Installed-Size:")
                     else line for line in data.decode().splitlines()]
            lines = with_fields(lines, fields)
            data = ("\n".join(lines) + "\n").encode()
        elif name == "md5sums":
            data = ("\n".join(sorted(data.decode().splitlines())) + "\n").encode()
        if data is not None:
            member.size = len(data)
        control.append((member, data))
    deb = write_ar([("debian-binary", parts["debian-binary"]),
                    ("control.tar.gz", gzip.compress(write_tar(control), compresslevel=9, mtime=0)),
                    ("data.tar.xz", xz(write_tar(files)))])
    with open(path, "wb") as out:
        out.write(deb)


def normalize_tar_xz(path):
    with open(path, "rb") as source:
        members = read_tar(source.read())
    with open(path, "wb") as out:
        out.write(xz(write_tar(members)))


def make_source_tarball(out, folder):
    members = read_tar(sys.stdin.buffer.read())
    stamp = f"{EPOCH}\n".encode()
    member = tarfile.TarInfo(f"{folder}/SOURCE_DATE_EPOCH")
    member.size = len(stamp)
    members = [(m, d) for m, d in members if m.type != tarfile.XGLTYPE] + [(member, stamp)]
    open(out, "wb").write(gzip.compress(write_tar(members), compresslevel=9, mtime=0))


def main(paths):
    if paths[:1] == ["--source"]:
        make_source_tarball(paths[1], paths[2])
        return
    fields = []
    while paths[:1] == ["--field"]:
        name, value = paths[1].split("=", 1)
        fields.append((name, value))
        paths = paths[2:]
    for path in paths:
        if path.endswith(".deb"):
            normalize_deb(path, fields)
        elif path.endswith(".tar.xz"):
            normalize_tar_xz(path)
        else:
            raise SystemExit(f"normalize_archive.py: {path}: neither a .deb nor a .tar.xz")


if __name__ == "__main__":
    main(sys.argv[1:])
