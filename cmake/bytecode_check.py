"""Fails (exit 1, naming each one) when a module under the given folders has no bytecode that this
interpreter would load as it stands: no cached file under its own cache tag, another interpreter's
magic number, or one that no longer matches its source. Run with the interpreter that will import
the modules. Without it every start where bytecode cannot be written (PYTHONDONTWRITEBYTECODE, a
folder the user may not write to) compiles each module again.

  python3 bytecode_check.py FOLDER... [--runtime]

--runtime also checks the interpreter's own libraries (its standard library and site-packages).
Only importable modules count: a file or folder whose name is no identifier (a script such as
config-3.11-x86_64-linux-gnu/python-config.py) is never imported by name."""
import importlib.util
import os
import sys
import sysconfig

FLAG_HASH = 0b01
FLAG_CHECK_SOURCE = 0b10


def modules(root):
    for folder, subfolders, files in os.walk(root):
        subfolders[:] = sorted(d for d in subfolders if d.isidentifier())
        for name in sorted(files):
            if name.endswith(".py") and name[:-3].isidentifier():
                yield os.path.join(folder, name)


def fault(source):
    """Why the module's bytecode would not be loaded, or None when it would."""
    try:
        cached = importlib.util.cache_from_source(source)
    except NotImplementedError:
        return "this interpreter has no cache tag"
    try:
        with open(cached, "rb") as f:
            header = f.read(16)
    except OSError:
        return "no bytecode"
    if len(header) < 16 or header[:4] != importlib.util.MAGIC_NUMBER:
        return "bytecode of another interpreter"
    flags = int.from_bytes(header[4:8], "little")
    try:
        if flags & FLAG_HASH:
            if not flags & FLAG_CHECK_SOURCE:
                return None
            with open(source, "rb") as f:
                return None if importlib.util.source_hash(f.read()) == header[8:16] else "stale bytecode"
        st = os.stat(source)
    except OSError as e:
        return "unreadable source (%s)" % e.strerror
    mtime = int.from_bytes(header[8:12], "little")
    size = int.from_bytes(header[12:16], "little")
    if mtime != int(st.st_mtime) & 0xFFFFFFFF or size != st.st_size & 0xFFFFFFFF:
        return "stale bytecode"
    return None


def main(argv):
    roots = [a for a in argv if a != "--runtime"]
    if "--runtime" in argv:
        paths = sysconfig.get_paths()
        roots += sorted({paths["stdlib"], paths["purelib"]} - set(roots))
    if not roots:
        print(__doc__, file=sys.stderr)
        return 2
    bad = []
    count = 0
    for root in roots:
        if not os.path.isdir(root):
            bad.append((root, "no such folder"))
            continue
        for source in modules(root):
            count += 1
            why = fault(source)
            if why:
                bad.append((source, why))
    for source, why in bad:
        print("%s: %s" % (source, why), file=sys.stderr)
    if bad:
        print("%d of %d modules would be compiled at every start" % (len(bad), count), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
