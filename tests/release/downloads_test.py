#!/usr/bin/env python3
"""The downloads as users get them: no test hooks, and the engine the build was given.

downloads_test.py [--engine FILE --licence FILE --version X.Y.Z [--windows-engine FILE]]
                  [--without LIST]... FILE...

Each FILE is a release download (tar.gz, zip, the installer .exe) or program. Every file
inside the archives and the installer, and each program given, is searched for the prefix
of the test variables, as 8-bit text and as UTF-16 (Windows programs keep wide strings);
the engine itself is not ours and is compared instead. With --engine, every download must
hold that engine byte for byte in the program folder (--windows-engine for the Windows
ones, else the same file), the licence text given, and a notice naming the engine, its
version and where its corresponding source is. Each --without LIST names the downloads a
build without an engine makes (its downloads.txt): each must say so in its name. Prints
one line per check and a closing count; exits 1 when any fails.
"""
import argparse
import io
import lzma
import os
import re
import struct
import sys
import tarfile
import zipfile

HOOK = "NIVRO_TEST_"
NEEDLES = [HOOK.encode("ascii"), HOOK.encode("utf-16-le")]
WITHOUT = "-without-engine"


def nsis_payload(path):
    """The installer's files, as one decompressed block (a solid LZMA stream after its header)."""
    with open(path, "rb") as f:
        data = f.read()
    at = data.find(b"\xef\xbe\xad\xdeNullsoftInst")
    if at < 4:
        raise ValueError("no NSIS header")
    stream = data[at + 24:]
    props, dict_size = stream[0], struct.unpack("<I", stream[1:5])[0]
    lc, rest = props % 9, props // 9
    decoder = lzma.LZMADecompressor(format=lzma.FORMAT_RAW, filters=[
        {"id": lzma.FILTER_LZMA1, "dict_size": dict_size, "lc": lc, "lp": rest % 5, "pb": rest // 5}])
    try:
        return decoder.decompress(stream[5:])
    except lzma.LZMAError:
        # The stream ends without an end marker; what came before is whole.
        return b""


def members(path):
    """{name: bytes} of every file in `path`: an archive's members, an installer's block or a program."""
    if path.endswith(".tar.gz"):
        with tarfile.open(path, "r:gz") as archive:
            return {entry.name: archive.extractfile(entry).read() for entry in archive.getmembers() if entry.isfile()}
    if path.endswith(".zip"):
        with zipfile.ZipFile(path) as archive:
            return {name: archive.read(name) for name in archive.namelist() if not name.endswith("/")}
    if os.path.basename(path).startswith("nivro-") and "-setup-" in os.path.basename(path):
        return {"(installer)": nsis_payload(path)}
    with open(path, "rb") as f:
        return {"": f.read()}


def stored(block, content):
    """Whether the installer's block holds `content` as one stored file (its length, then its bytes)."""
    return struct.pack("<I", len(content)) + content in block


class Checks:
    def __init__(self):
        self.passed = self.failed = 0

    def check(self, ok, what):
        if ok:
            self.passed += 1
        else:
            self.failed += 1
            print(f"FAIL {what}")


def check_engine(checks, path, found, engine, licence, version):
    """The engine, its licence and its notice in the download at `path`."""
    windows = not path.endswith(".tar.gz")
    if "(installer)" in found:
        block = found["(installer)"]
        checks.check(len(block) > len(engine), f"{path}: the installer's files could be read")
        checks.check(stored(block, engine), f"{path}: holds the engine given")
        checks.check(stored(block, licence), f"{path}: holds the engine's licence")
        notice = re.search("The tunnel engine sing-box\r?\n.*?его исходный код этой версии: [^\r\n]+".encode(),
                           block, re.S)
        checks.check(notice is not None, f"{path}: holds the engine's notice")
        texts = [notice.group(0)] if notice else []
    else:
        engine_name = "sing-box.exe" if windows else "sing-box"
        folder = {n.split("/", 1)[1] if "/" in n else n: data for n, data in found.items()}
        place = engine_name if windows else "bin/" + engine_name
        licences = "licenses/" if windows else "share/licenses/nivro/"
        checks.check(folder.get(place) == engine, f"{path}: {place} is the engine given")
        checks.check(folder.get(licences + "GPL-3.0-sing-box.txt") == licence, f"{path}: the engine's licence")
        checks.check(not any(n.endswith("sing-box.exe.txt") for n in folder), f"{path}: no note asking for the engine")
        notice = folder.get(licences + "sing-box-NOTICE.txt")
        checks.check(notice is not None, f"{path}: the engine's notice")
        texts = [notice] if notice else []
        if not windows:
            readme = folder.get("README.txt", b"").decode("utf-8", "replace")
            checks.check(f"sing-box {version}" in readme and "put it there" not in readme,
                         f"{path}: README.txt names the engine that ships")
    for text in texts:
        text = text.decode("utf-8", "replace")
        checks.check("sing-box" in text and f"version {version}" in text and "GPL-3.0-or-later" in text,
                     f"{path}: the notice names the engine, its version and its licence")
        checks.check(re.search(r"corresponding source of this version of sing-box is at:\s+\S+", text) is not None,
                     f"{path}: the notice says where the corresponding source is")


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("--engine")
    parser.add_argument("--windows-engine")
    parser.add_argument("--licence")
    parser.add_argument("--version")
    parser.add_argument("--without", action="append", default=[])
    parser.add_argument("files", nargs="*")
    args = parser.parse_args(argv)
    checks = Checks()
    given = {}
    if args.engine:
        with open(args.engine, "rb") as f:
            given["linux"] = f.read()
        with open(args.windows_engine or args.engine, "rb") as f:
            given["windows"] = f.read()
        with open(args.licence, "rb") as f:
            licence = f.read()

    for path in args.files:
        try:
            found = members(path)
        except (OSError, ValueError, tarfile.TarError, zipfile.BadZipFile) as error:
            checks.check(False, f"{path}: {error}")
            continue
        checks.check(bool(found), f"{path}: nothing in it")
        engine = given.get("linux" if path.endswith(".tar.gz") else "windows")
        for name, data in found.items():
            if engine is not None and data == engine:
                continue
            if engine is not None and engine in data:
                data = data.replace(engine, b"")
            hits = [needle for needle in NEEDLES if needle in data]
            where = f"{path}!{name}" if name else path
            if hits:
                at = data.find(hits[0])
                kind = "UTF-16" if hits[0] != NEEDLES[0] else "8-bit"
                checks.check(False, f"{where}: holds {HOOK!r} ({kind}): {data[max(0, at - 8):at + 60]!r}")
            else:
                checks.passed += 1
        is_download = path.endswith((".tar.gz", ".zip")) or "(installer)" in found
        if engine is not None and is_download:
            checks.check(WITHOUT not in os.path.basename(path), f"{path}: named as one without the engine")
            check_engine(checks, path, found, engine, licence, args.version)

    for listing in args.without:
        try:
            with open(listing, encoding="utf-8") as f:
                names = [line.strip() for line in f if line.strip()]
        except OSError as error:
            checks.check(False, f"{listing}: {error}")
            continue
        checks.check(bool(names), f"{listing}: names no download")
        for name in names:
            checks.check(os.path.basename(name).endswith((WITHOUT + ".tar.gz", WITHOUT + ".zip", WITHOUT + ".exe")),
                         f"{name}: a download without the engine says so in its name")

    print(f"downloads: {checks.passed} passed, {checks.failed} failed")
    return 1 if checks.failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
