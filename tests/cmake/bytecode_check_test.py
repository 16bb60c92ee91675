"""The build's bytecode check: which modules it passes and which it names, on a small package made
fresh for each case."""
import os
import py_compile
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "cmake", "bytecode_check.py")
TIMESTAMP = py_compile.PycInvalidationMode.TIMESTAMP
CHECKED = py_compile.PycInvalidationMode.CHECKED_HASH
UNCHECKED = py_compile.PycInvalidationMode.UNCHECKED_HASH


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def compiled(path, mode):
    py_compile.compile(path, doraise=True, invalidation_mode=mode)


def edited(path):
    """The source changed after it was compiled: other bytes, another size, a later time."""
    write(path, "VALUE = 'changed'\n")
    st = os.stat(path)
    os.utime(path, (st.st_atime, st.st_mtime + 10))


def foreign_magic(path):
    cached = py_compile.importlib.util.cache_from_source(path)
    with open(cached, "r+b") as f:
        f.write(b"\x00\x00\r\n")


def truncated(path):
    cached = py_compile.importlib.util.cache_from_source(path)
    with open(cached, "r+b") as f:
        f.truncate(10)


class BytecodeCheck(unittest.TestCase):
    def run_check(self, root, *extra):
        return subprocess.run([sys.executable, CHECK, root, *extra], capture_output=True, text=True, timeout=120)

    def test_cases(self):
        # (case, how the module is compiled, what happens after, whether the check passes)
        cases = [
            ("timestamp bytecode, source untouched", TIMESTAMP, None, True),
            ("checked hash, source untouched", CHECKED, None, True),
            ("no bytecode", None, None, False),
            ("timestamp bytecode, source edited", TIMESTAMP, edited, False),
            ("checked hash, source edited", CHECKED, edited, False),
            ("unchecked hash, source edited (loaded as it stands)", UNCHECKED, edited, True),
            ("another interpreter's magic number", CHECKED, foreign_magic, False),
            ("a header cut short", CHECKED, truncated, False),
        ]
        for case, mode, after, passes in cases:
            with self.subTest(case), tempfile.TemporaryDirectory() as root:
                module = os.path.join(root, "pkg", "sub", "mod.py")
                write(os.path.join(root, "pkg", "__init__.py"), "")
                compiled(os.path.join(root, "pkg", "__init__.py"), CHECKED)
                write(module, "VALUE = 1\n")
                if mode is not None:
                    compiled(module, mode)
                if after:
                    after(module)
                result = self.run_check(root)
                self.assertEqual(result.returncode == 0, passes, result.stderr)
                if not passes:
                    self.assertIn(module, result.stderr)
                    self.assertIn("1 of 2 modules", result.stderr)

    def test_only_importable_modules_count(self):
        with tempfile.TemporaryDirectory() as root:
            # Never imported by name: a folder and a file whose names are no identifiers.
            write(os.path.join(root, "config-3.11-x86_64", "python-config.py"), "")
            write(os.path.join(root, "pkg", "build-helper.py"), "")
            write(os.path.join(root, "pkg", "data.txt"), "")
            write(os.path.join(root, "pkg", "mod.py"), "")
            compiled(os.path.join(root, "pkg", "mod.py"), CHECKED)
            self.assertEqual(self.run_check(root).returncode, 0)
            write(os.path.join(root, "pkg", "new.py"), "")
            result = self.run_check(root)
            self.assertEqual(result.returncode, 1)
            self.assertIn("new.py: no bytecode", result.stderr)

    def test_a_missing_folder_fails(self):
        with tempfile.TemporaryDirectory() as root:
            result = self.run_check(os.path.join(root, "absent"))
            self.assertEqual(result.returncode, 1)
            self.assertIn("no such folder", result.stderr)


if __name__ == "__main__":
    unittest.main()
