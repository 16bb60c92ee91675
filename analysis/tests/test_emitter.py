"""Standard output when the host stops reading: nobody who emits waits, memory stays bounded,
and the host learns how much it missed."""

import contextlib
import json
import os
import select
import threading
import unittest

from airgauge.output import Emitter


class StalledHostTest(unittest.TestCase):
    def setUp(self):
        r, w = os.pipe()
        self.reader = os.fdopen(r, "rb")
        self.writer = os.fdopen(w, "wb")
        self.addCleanup(self.reader.close)
        self.addCleanup(self.close_writer)

    def close_writer(self):
        with contextlib.suppress(OSError):
            self.writer.close()

    def test_emitters_never_wait_for_a_stalled_reader_and_the_loss_is_reported(self):
        em = Emitter(self.writer, limit=8)
        pad = "x" * 1000   # 200 such lines are far more than a pipe buffer holds
        done = threading.Event()

        def probe_thread():
            for i in range(200):
                em.emit({"event": "probe", "n": i, "pad": pad})
            done.set()
        threading.Thread(target=probe_thread, daemon=True).start()
        self.assertTrue(done.wait(5), "an emit blocked on the stalled pipe")
        self.assertGreater(em.dropped, 100)
        self.assertLessEqual(len(em._lines), 8 + 1)            # the queue stays bounded
        # The closing line waits for room once the host reads again, and is never dropped.
        closer = threading.Thread(target=em.emit, args=({"event": "complete"},), kwargs={"final": True})
        closer.start()
        lines = []
        buf = b""
        while not lines or lines[-1].get("event") != "complete":
            if not select.select([self.reader], [], [], 5)[0]:
                self.fail("the closing line never came: %r" % lines[-1:])
            buf += os.read(self.reader.fileno(), 65536)
            *whole, buf = buf.split(b"\n")
            lines += [json.loads(l) for l in whole]
        closer.join(5)
        probes = [e["n"] for e in lines if e["event"] == "probe"]
        self.assertEqual(probes, sorted(probes))               # order kept
        self.assertEqual(probes[:5], [0, 1, 2, 3, 4])         # what was written first arrives first
        dropped = [e for e in lines if e["event"] == "output_dropped"]
        self.assertEqual(sum(e["dropped"] for e in dropped), em.dropped)
        self.assertEqual(len(probes) + em.dropped, 200)        # every line either arrives or is counted
        self.assertEqual(lines[-1]["event"], "complete")

    def test_a_reader_that_is_gone_runs_the_callback_once(self):
        calls = []
        em = Emitter(self.writer, on_broken=lambda: calls.append(1))
        self.reader.close()
        for i in range(3):
            em.emit({"event": "status", "n": i})
        em.flush(5)
        em.emit({"event": "status"})
        em.flush(5)
        self.assertTrue(em.broken)
        self.assertEqual(calls, [1])
        self.assertFalse(em.emit({"event": "status"}))


if __name__ == "__main__":
    unittest.main()
