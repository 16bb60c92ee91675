"""Small threading helpers: a daemon worker pool and a periodic scheduler."""

import heapq
import itertools
import queue
import threading
import time


class WorkerPool:
    """Daemon threads that run submitted callables; nothing waits for them at exit."""

    def __init__(self, size, name="probe", on_error=None):
        self._q = queue.Queue()
        self.on_error = on_error
        self._threads = []
        for i in range(size):
            t = threading.Thread(target=self._loop, name="%s-%d" % (name, i), daemon=True)
            t.start()
            self._threads.append(t)

    def submit(self, fn, *args):
        self._q.put((fn, args))

    def pending(self):
        return self._q.qsize()

    def _loop(self):
        while True:
            fn, args = self._q.get()
            if fn is None:
                return
            try:
                fn(*args)
            except Exception as e:  # a failing job must not end the worker
                if self.on_error:
                    self.on_error(e)

    def close(self):
        for _ in self._threads:
            self._q.put((None, ()))


class Scheduler:
    """Runs jobs at monotonic times on one thread; a job returns its next delay or None.

    Jobs must be short: anything that waits goes to a worker pool.
    """

    def __init__(self, stop, on_error=None, clock=time.monotonic):
        self._stop = stop
        self._clock = clock
        self._heap = []
        self._seq = itertools.count()
        self._cond = threading.Condition()
        self.on_error = on_error
        self.paused = False
        self._thread = threading.Thread(target=self._loop, name="scheduler", daemon=True)

    def start(self):
        self._thread.start()

    def add(self, delay, fn, name=""):
        with self._cond:
            heapq.heappush(self._heap, (self._clock() + max(0.0, delay), next(self._seq), name, fn))
            self._cond.notify()

    def shift(self, seconds):
        """Move every pending job later, e.g. after a pause."""
        with self._cond:
            self._heap = [(t + seconds, s, n, f) for t, s, n, f in self._heap]
            heapq.heapify(self._heap)
            self._cond.notify()

    def wake(self):
        with self._cond:
            self._cond.notify()

    def _loop(self):
        while not self._stop.is_set():
            with self._cond:
                if self.paused or not self._heap:
                    self._cond.wait(0.25)
                    continue
                due, _, name, fn = self._heap[0]
                wait = due - self._clock()
                if wait > 0:
                    self._cond.wait(min(wait, 0.25))
                    continue
                heapq.heappop(self._heap)
            if self._stop.is_set():
                return
            try:
                nxt = fn()
            except Exception as e:  # a failing job is dropped, the others go on
                nxt = None
                if self.on_error:
                    self.on_error(e)
            if nxt is not None:
                self.add(nxt, fn, name)
