"""Small helpers shared by the harness: ports, bounded waits, child processes, binaries."""

import atexit
import ctypes
import os
import signal
import socket
import subprocess
import threading
import time


def archive_bytes(size, seed):
    """size bytes of a 4 KiB pattern that differs per seed: archives that tell apart."""
    pattern = bytes((seed * 31 + i) % 251 for i in range(4096))
    return (pattern * (size // len(pattern) + 1))[:size]


def free_port():
    """A TCP port on 127.0.0.1 that was free a moment ago (bound to port 0, then released)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class WaitTimeout(AssertionError):
    """A bounded wait ran out of time."""


def wait_until(predicate, timeout=10.0, interval=0.05, message=None):
    """Calls predicate() until it returns a true value and returns that value.

    Raises WaitTimeout after `timeout` seconds. Exceptions from the predicate count as
    "not yet" and the last one is named in the timeout error."""
    deadline = time.monotonic() + timeout
    last_error = None
    while True:
        try:
            value = predicate()
            if value:
                return value
        except Exception as e:  # noqa: BLE001 - a probe that fails is "not yet"
            last_error = e
        if time.monotonic() >= deadline:
            what = message or getattr(predicate, "__name__", "condition")
            detail = f" (last error: {last_error!r})" if last_error else ""
            raise WaitTimeout(f"timed out after {timeout:.1f}s waiting for {what}{detail}")
        time.sleep(interval)


class ProcessGroup:
    """Keeps track of started child processes and kills them by PID.

    Every child runs in its own session (start_new_session), so killing its process group
    (whose id is the child's PID) also ends anything it started. Whatever is still alive
    when the interpreter exits is killed by an atexit hook; SIGTERM (e.g. a CTest timeout)
    is turned into a normal exit so that hook runs."""

    def __init__(self):
        self._lock = threading.Lock()
        self._procs = []
        atexit.register(self.kill_all)

    def spawn(self, args, **kwargs):
        kwargs.setdefault("start_new_session", True)
        kwargs.setdefault("stdin", subprocess.DEVNULL)
        if threading.current_thread() is threading.main_thread() and "preexec_fn" not in kwargs:
            # Dies with the test process even when that is SIGKILLed (a CTest timeout).
            # Only from the main thread: the signal follows the spawning thread's exit.
            kwargs["preexec_fn"] = _die_with_parent
        _install_sigterm_exit()
        proc = subprocess.Popen(args, **kwargs)
        with self._lock:
            self._procs.append(proc)
        return proc

    def kill(self, proc, timeout=5.0):
        """Kills proc (and its process group) by PID and reaps it. Safe to call twice."""
        if proc.poll() is None:
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                try:
                    proc.kill()
                except ProcessLookupError:
                    pass
        try:
            proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            pass
        with self._lock:
            if proc in self._procs:
                self._procs.remove(proc)

    def kill_all(self):
        with self._lock:
            procs = list(self._procs)
        for proc in procs:
            self.kill(proc)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.kill_all()


# The one group every harness component registers its children with.
processes = ProcessGroup()

_sigterm_installed = False
_PR_SET_PDEATHSIG = 1
_libc = ctypes.CDLL(None, use_errno=True)  # loaded here: nothing may be loaded between fork and exec


def _die_with_parent():
    _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL)


def _install_sigterm_exit():
    global _sigterm_installed
    if _sigterm_installed or threading.current_thread() is not threading.main_thread():
        return
    _sigterm_installed = True
    if signal.getsignal(signal.SIGTERM) is signal.SIG_DFL:
        def on_term(signum, frame):
            raise SystemExit(128 + signum)
        signal.signal(signal.SIGTERM, on_term)


def bin_path(name):
    """Path of a built binary: REPOMIRROR_BIN_DIR/bootstrap, REPOMIRROR_TEST_BIN_DIR/<tool>."""
    var = "REPOMIRROR_BIN_DIR" if name == "bootstrap" else "REPOMIRROR_TEST_BIN_DIR"
    directory = os.environ.get(var)
    if not directory:
        raise FileNotFoundError(f"{var} is not set; cannot find the binary {name!r}")
    path = os.path.join(directory, name)
    if not (os.path.isfile(path) and os.access(path, os.X_OK)):
        raise FileNotFoundError(f"binary {name!r} not found at {path} (is it built?)")
    return path
