#!/usr/bin/python3
"""The worker's CPU per step of a long session, on the path a user's job takes: the real
worker, headless, streaming from tests/peers/fake_provider.py over HTTP, with the default
compaction. Every step the model asks to read a file of 300 bytes; the worker checks its
budget, sends the whole history, reads the streamed reply, runs the tool and records the
step.

The fake provider runs inside this script and reads the worker's CPU clock (all its
threads, those that ended included) as each request arrives. The cost of a step once the
session has taken N steps is the CPU between request N + 1 and request N + 41, over 40. It
is printed for N = 800 beside N = 10 (the reference), medians over several jobs, with the
load.

Usage: bench/worker_steps.py [build folder] [jobs] [anthropic|openai]
       (build-release, 5, anthropic: the wire format the worker speaks)
"""
import ctypes
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..")
sys.path.insert(0, os.path.join(ROOT, "tests", "peers"))
import fake_provider  # noqa: E402

WINDOW = 40
MARKS = (10, 800)

LIBC = ctypes.CDLL(None, use_errno=True)


class Timespec(ctypes.Structure):
    _fields_ = [("tv_sec", ctypes.c_long), ("tv_nsec", ctypes.c_long)]


def cpu_clock(pid):
    """The CPU clock of a whole process (every thread, ended ones included)."""
    clock = ctypes.c_int()
    if LIBC.clock_getcpuclockid(pid, ctypes.byref(clock)) != 0:
        sys.exit(f"worker_steps: no CPU clock for process {pid}")
    return clock.value


def cpu_seconds(clock):
    t = Timespec()
    if LIBC.clock_gettime(clock, ctypes.byref(t)) != 0:
        return None
    return t.tv_sec + t.tv_nsec / 1e9


class Sampler:
    """The worker's CPU clock read at each request's arrival."""

    def __init__(self):
        self.worker = None
        self.clock = None
        self.samples = []
        self.lock = threading.Lock()

    def sample(self):
        with self.lock:
            if self.worker is None:  # not known yet: the request still counts
                self.samples.append(None)
                return
            if self.clock is None:
                self.clock = cpu_clock(self.worker)
            self.samples.append(cpu_seconds(self.clock))


SAMPLER = Sampler()


class SampledHandler(fake_provider.Handler):
    def serve(self, method, raw):
        SAMPLER.sample()
        with fake_provider.STATE_LOCK:
            fake_provider.RECORDS.clear()  # a long job would keep every body
        super().serve(method, raw)


def one_job(worker, work, port, steps, wire="anthropic"):
    """Per-step CPU milliseconds after each of MARKS steps, in one job."""
    call = {"type": "tool_use", "id": "call", "name": "read", "input": {"path": "notes.txt"}}
    with fake_provider.STATE_LOCK:
        fake_provider.QUEUE.clear()
        fake_provider.QUEUE.append({"content": [call], "times": steps})
        fake_provider.DEFAULT[0] = {"content": [{"type": "text", "text": "Read them all."}]}
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": work,
           "KELM_CONFIG": os.path.join(work, "none.json"), "KELM_MAX_STEPS": "100000",
           "ANTHROPIC_API_KEY": "bench-key", "ANTHROPIC_BASE_URL": f"http://127.0.0.1:{port}",
           "OPENAI_API_KEY": "bench-key", "OPENAI_BASE_URL": f"http://127.0.0.1:{port}/v1"}
    ws = os.path.join(work, "ws")
    shutil.rmtree(os.path.join(ws, ".kelmharness"), ignore_errors=True)
    child = subprocess.Popen([worker, "--json", "--root", ws, "--provider", wire,
                              "--model", "bench", "--prompt", "Read notes.txt again and again."],
                             env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    with SAMPLER.lock:
        SAMPLER.worker, SAMPLER.clock, SAMPLER.samples = child.pid, None, []
    if child.wait() != 0:
        sys.exit(f"worker_steps: the worker exited with {child.returncode}")
    with SAMPLER.lock:
        samples, SAMPLER.worker = SAMPLER.samples, None
    if len(samples) < max(MARKS) + WINDOW + 1:
        sys.exit(f"worker_steps: only {len(samples)} requests arrived")
    return {n: (samples[n + WINDOW] - samples[n]) / WINDOW * 1e3 for n in MARKS}


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build-release")
    jobs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    wire = sys.argv[3] if len(sys.argv) > 3 else "anthropic"
    worker = os.path.join(build, "bin", "velmora-worker")
    if not os.access(worker, os.X_OK):
        sys.exit(f"worker_steps: {worker} is missing: build it first (scripts/build)")
    server = fake_provider.Server(("127.0.0.1", 0), SampledHandler)
    threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True).start()
    work = tempfile.mkdtemp(prefix="velmora-steps-")
    try:
        os.mkdir(os.path.join(work, "ws"))
        with open(os.path.join(work, "ws", "notes.txt"), "w") as f:
            f.write(("x" * 59 + "\n") * 5)
        per_step = {n: [] for n in MARKS}
        for _ in range(jobs):
            for n, ms in one_job(worker, work, server.server_address[1], max(MARKS) + WINDOW,
                                  wire).items():
                per_step[n].append(ms)
        with open("/proc/loadavg") as f:
            load = f.read().strip()
        at10 = statistics.median(per_step[10])
        at800 = statistics.median(per_step[800])
        print(f"worker CPU per step, real worker streaming from the fake provider ({wire} "
              f"format), default compaction; median of {jobs} jobs; load {load}")
        print(f"{'':28} {'ms/step':>10}")
        print(f"{'after 10 steps':28} {at10:10.3f}   (reference)")
        print(f"{'after 800 steps':28} {at800:10.3f}   ratio {at800 / at10:.2f} (target <= 1.5)")
    finally:
        server.shutdown()
        server.server_close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
