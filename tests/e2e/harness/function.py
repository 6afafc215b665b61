"""Running the real `bootstrap` for whole invocations against a fake Runtime API host.

    run = invoke(stack, config=b'{"urls": [...]}', invocations=1, timeout=120, **env)
    run.lines      standard output split into lines
    run.stdout     standard output as text;  run.stderr: standard error as text
    run.reports    the host's reports, one per invocation (.kind, .body, ...)
    run.returncode the process's exit status once the host went away
    download_line(link, scratch), upload_line(name): the start lines the function prints

`config` (bytes or a JSON-able object) is stored as config.json in the stack's bucket
first unless it is None. `deadline_in` (seconds) sets each invocation's deadline that far
after it is queued (an hour when None). Environment overrides go to stack.function_env().
"""

import dataclasses
import json
import subprocess
import time

from .runtime_api_host import RuntimeApiHost
from .stack import DEFAULT_BUCKET
from .util import bin_path, processes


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


def invoke(stack, config=None, invocations=1, timeout=120, bucket=DEFAULT_BUCKET, deadline_in=None, **env):
    if config is not None:
        body = config if isinstance(config, bytes) else json.dumps(config).encode()
        stack.put_object(bucket, "config.json", body)
    host = RuntimeApiHost()
    proc = processes.spawn([bin_path("bootstrap")],
                           env=stack.function_env(AWS_LAMBDA_RUNTIME_API=host.address, **env),
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        for i in range(invocations):
            if deadline_in is None:
                host.queue(f"req-{i + 1}")
            else:
                host.queue(f"req-{i + 1}", deadline_ms=int((time.time() + deadline_in) * 1000))
        reports = host.wait_reports(invocations, timeout=timeout)
    finally:
        # With the host gone the runtime client ends the process, which flushes its output.
        host.stop()
        try:
            out, err = proc.communicate(timeout=15)
        finally:
            processes.kill(proc)
    return Run(out.decode(errors="replace"), err.decode(errors="replace"), list(reports), proc.returncode)
