"""Running the real `bootstrap` for whole invocations against a fake Runtime API host.

    run = invoke(stack, config=b'{"urls": [...]}', invocations=1, timeout=120, **env)
    run.lines      standard output split into lines
    run.stdout     standard output as text;  run.stderr: standard error as text
    run.reports    the host's reports, one per invocation (.kind, .body, ...); fewer when the
                   process ended before answering them all
    run.returncode the process's exit status once the host went away
    download_line(link, scratch), upload_line(name): the start lines the function prints

`config` (bytes or a JSON-able object) is stored as config.json in the stack's bucket
first unless it is None. `deadline_in` (seconds) sets each invocation's deadline that far
after it is queued (an hour when None). `wrapper` (a list) is put before the binary's path
in its command line. Environment overrides go to stack.function_env().

    with Serving(stack, **env) as fn: fn.invoke(payload) -> report
                   one process serving invocation after invocation (see Serving)
"""

import dataclasses
import json
import subprocess
import tempfile
import time

from .runtime_api_host import RuntimeApiHost
from .stack import DEFAULT_BUCKET
from .util import WaitTimeout, bin_path, processes


def download_line(link, scratch):
    return f"开始下载文件： URL：{link}，文件名：{scratch}"


def upload_line(name):
    return f"开始上传文件： 文件名：{name}"


@dataclasses.dataclass
class Run:
    stdout: str
    stderr: str
    reports: list
    returncode: int

    @property
    def lines(self):
        return self.stdout.splitlines()


def invoke(stack, config=None, invocations=1, timeout=120, bucket=DEFAULT_BUCKET, deadline_in=None, wrapper=(), **env):
    if config is not None:
        body = config if isinstance(config, bytes) else json.dumps(config).encode()
        stack.put_object(bucket, "config.json", body)
    host = RuntimeApiHost()
    proc = processes.spawn([*wrapper, bin_path("bootstrap")],
                           env=stack.function_env(AWS_LAMBDA_RUNTIME_API=host.address, **env),
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        for i in range(invocations):
            if deadline_in is None:
                host.queue(f"req-{i + 1}")
            else:
                host.queue(f"req-{i + 1}", deadline_ms=int((time.time() + deadline_in) * 1000))
        reports = _reports_while_running(host, proc, invocations, timeout)
    finally:
        # With the host gone the runtime client ends the process, which flushes its output.
        host.stop()
        try:
            out, err = proc.communicate(timeout=15)
        finally:
            processes.kill(proc)
    return Run(out.decode(errors="replace"), err.decode(errors="replace"), list(reports), proc.returncode)


def _reports_while_running(host, proc, n, timeout):
    """The first n reports; fewer when the process ended first (a wrapper or a start that
    failed), so the caller sees its output at once rather than after the whole timeout."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            return host.wait_reports(n, timeout=max(0.01, min(0.5, deadline - time.monotonic())))
        except WaitTimeout:
            if proc.poll() is not None:
                return list(host.reports)
            if time.monotonic() >= deadline:
                raise


class Serving:
    """The real `bootstrap` kept running against one fake Runtime API host, for tests that
    invoke it again and again with payloads of their own, as an event source does.

        with Serving(stack, **env) as fn:
            report = fn.invoke(payload, timeout=60)   the host's report of that invocation
        fn.stdout, fn.stderr, fn.returncode           once stopped (the output is kept in
                                                      files, so a long run never blocks)
    Request ids are "req-1", "req-2", ... in invocation order."""

    def __init__(self, stack, **env):
        self.host = RuntimeApiHost()
        self._out, self._err = tempfile.TemporaryFile(), tempfile.TemporaryFile()
        self.count = 0
        self.stdout = self.stderr = ""
        self.returncode = None
        self._proc = processes.spawn([bin_path("bootstrap")],
                                     env=stack.function_env(AWS_LAMBDA_RUNTIME_API=self.host.address, **env),
                                     stdout=self._out, stderr=self._err)

    def invoke(self, payload=b"", timeout=60):
        self.count += 1
        self.host.queue(f"req-{self.count}", payload=payload if isinstance(payload, (bytes, str)) else json.dumps(payload))
        return self.host.wait_reports(self.count, timeout=timeout)[-1]

    def stop(self):
        if self._proc is None:
            return
        self.host.stop()
        try:
            self.returncode = self._proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            pass
        finally:
            processes.kill(self._proc)
            self._proc = None
        for attribute, f in (("stdout", self._out), ("stderr", self._err)):
            f.seek(0)
            setattr(self, attribute, f.read().decode(errors="replace"))
            f.close()

    @property
    def lines(self):
        return self.stdout.splitlines()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
