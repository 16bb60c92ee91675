"""Scripted stand-in for the analysis package (host tests only)."""
import os
import time

_mode = os.environ.get("FAKE_IMPORT", "")
if _mode == "fail":
    import airgauge_missing_dependency  # noqa: F401  (raises ModuleNotFoundError)
elif _mode == "silent_fail":
    os._exit(3)
elif _mode == "hang":
    if os.environ.get("FAKE_TOOL_DIR"):
        with open(os.path.join(os.environ["FAKE_TOOL_DIR"], "import_pid"), "w") as f:
            f.write(str(os.getpid()))
    time.sleep(3600)
