#!/usr/bin/env python3
"""The downloads as users get them carry no test hooks.

downloads_test.py FILE...: each file is a release download (tar.gz, zip) or program. Every
file inside the archives, and each program given, is searched for the prefix of the test
variables, as 8-bit text and as UTF-16 (Windows programs keep wide strings). Prints one
line per file searched and a closing count; exits 1 when any holds it or a file is missing.
"""
import io
import sys
import tarfile
import zipfile

HOOK = "NIVRO_TEST_"
NEEDLES = [HOOK.encode("ascii"), HOOK.encode("utf-16-le")]


def members(path):
    """(name, bytes) of every file to search in `path`."""
    if path.endswith(".tar.gz"):
        with tarfile.open(path, "r:gz") as archive:
            for entry in archive.getmembers():
                if entry.isfile():
                    yield f"{path}!{entry.name}", archive.extractfile(entry).read()
    elif path.endswith(".zip"):
        with zipfile.ZipFile(path) as archive:
            for name in archive.namelist():
                if not name.endswith("/"):
                    yield f"{path}!{name}", archive.read(name)
    else:
        with open(path, "rb") as f:
            yield path, f.read()


def main(paths):
    passed = failed = 0
    for path in paths:
        try:
            found = list(members(path))
        except (OSError, tarfile.TarError, zipfile.BadZipFile) as error:
            print(f"FAIL {path}: {error}")
            failed += 1
            continue
        if not found:
            print(f"FAIL {path}: nothing in it")
            failed += 1
        for name, data in found:
            hits = [needle for needle in NEEDLES if needle in data]
            if hits:
                at = data.find(hits[0])
                context = data[max(0, at - 8):at + 60]
                print(f"FAIL {name}: holds {HOOK!r} ({'UTF-16' if hits[0] != NEEDLES[0] else '8-bit'}): {context!r}")
                failed += 1
            else:
                passed += 1
    print(f"downloads: {passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
