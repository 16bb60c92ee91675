"""The fake package stands in for the capture tool only: `python -m airgauge.manage` runs the real
management tool from the source tree, so a test host's upload sweeps and marker runs behave as in
the program."""
import os
import runpy
import sys

REAL = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "..", "analysis"))
sys.path.insert(0, REAL)
for name in [n for n in sys.modules if n == "airgauge" or n.startswith("airgauge.")]:
    del sys.modules[name]
runpy.run_module("airgauge.manage", run_name="__main__", alter_sys=True)
