"""Scripted stand-in for the launch check: check.json in FAKE_HELPER_DIR gives what it prints."""
import json
import os
import sys
import time


def verify_chromium_launch():
    with open(os.path.join(os.environ["FAKE_HELPER_DIR"], "check.json"), encoding="utf-8") as f:
        check = json.load(f)
    with open(os.path.join(os.environ["FAKE_HELPER_DIR"], "check_pid"), "w") as f:
        f.write(str(os.getpid()))
    sys.stdout.write(check.get("stdout", ""))
    sys.stdout.flush()
    time.sleep(check.get("sleep", 0))
    os._exit(check.get("exit", 0))
