"""The Lambda package (function.zip), unpacked into a root laid out like Amazon Linux and
run there under chroot against the whole stack and a fake Runtime API host.

The root has no /usr/lib and no /lib: the package must bring its loader and every library,
and the only trusted roots are the test CA's, at Amazon Linux's bundle path."""

import json
import os
import shutil
import tempfile
import unittest

import harness
from harness import Reply
from harness.function import upload_line
from harness.package import LAMBDA_ENV, build, make_root
from harness.runtime_api_host import RuntimeApiHost

WAIT = 30.0

WORKDIR = None
ZIP_PATH = None


def setUpModule():
    global WORKDIR, ZIP_PATH
    if os.geteuid() != 0:
        raise unittest.SkipTest("chroot and mknod need root")
    WORKDIR = tempfile.mkdtemp(prefix="rm-package-")
    unittest.addModuleCleanup(shutil.rmtree, WORKDIR, ignore_errors=True)
    ZIP_PATH = os.path.join(WORKDIR, "function.zip")
    build(harness.bin_path("bootstrap"), ZIP_PATH, compression="fast")
    print(f"\nfunction.zip: {os.path.getsize(ZIP_PATH)} bytes", flush=True)


def function_env(stack, host):
    env = stack.function_env(AWS_CA_BUNDLE=None, HOME=None, AWS_LAMBDA_RUNTIME_API=host.address)
    env.update(LAMBDA_ENV)
    return env


def start_in_root(root, env, stdout, stderr):
    """/var/task/bootstrap under chroot, with /proc mounted in a mount namespace of its own
    (so the mount goes away with the process)."""
    script = 'mount -t proc proc "$1/proc" && exec "$2" "$1" /var/task/bootstrap'
    return harness.processes.spawn(
        [shutil.which("unshare"), "--mount", "--propagation", "private", "/bin/sh", "-c", script, "sh",
         root, shutil.which("chroot")], env=env, stdout=stdout, stderr=stderr)


class PackageRunTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.stack = harness.Stack()
        cls.addClassCleanup(cls.stack.stop)
        cls.stack.start()

    def test_mirrors_an_archive_inside_an_amazon_linux_root(self):
        stack = self.stack
        root = make_root(ZIP_PATH, WORKDIR, stack.ca.ca_path)
        archive = os.urandom(300_000)
        stack.create_bucket(harness.DEFAULT_BUCKET)
        stack.put_object(harness.DEFAULT_BUCKET, "config.json", '{"urls": ["https://github.com/octo/hello"]}')
        stack.github.handler = lambda request: Reply(
            302, {"Location": "https://codeload.github.com/octo/hello/legacy.zip/refs/heads/main"})
        stack.codeload.handler = lambda request: Reply(200, {"Content-Type": "application/zip"}, archive)
        with RuntimeApiHost() as host, open(os.path.join(WORKDIR, "out.log"), "w+b") as out, \
                open(os.path.join(WORKDIR, "err.log"), "w+b") as err:
            host.queue("req-1", b"{}")
            proc = start_in_root(root, function_env(stack, host), out, err)
            try:
                (report,) = host.wait_reports(1, timeout=WAIT)
            finally:
                harness.processes.kill(proc)
                out.seek(0)
                err.seek(0)
                log = out.read().decode(errors="replace") + err.read().decode(errors="replace")
        self.assertEqual((report.kind, report.body), ("response", b"null"), log)
        objects = stack.list_objects(harness.DEFAULT_BUCKET)
        (key,) = [k for k in objects if k != "config.json"]
        self.assertRegex(key, r"^octo/hello/\d{8}-\d{6}\.zip$")
        self.assertEqual(stack.get_object(harness.DEFAULT_BUCKET, key), archive)
        self.assertIn(upload_line(key) + "\n", log)
        # The scratch file was written under the root's /tmp and removed; its folders stay.
        self.assertEqual(os.listdir(os.path.join(root, "tmp/octo/hello")), [])
        self.assertIn("codeload.github.com:443", stack.proxy.targets)


class PackageFramesTest(unittest.TestCase):
    """The package carries the binary's debug information compressed: an abort inside it
    names the same frames, with function, file and line, as the binary it was built from."""

    def abort_frames(self, start):
        """The stack frames of the abort of a session that cannot be created, up to main
        (the C library's frames below it differ: the package's copy has no symbols)."""
        with RuntimeApiHost() as host, open(os.path.join(WORKDIR, "abort.log"), "w+b") as log:
            host.queue("req-1", b"{}")
            proc = start(host, log)
            try:
                (report,) = host.wait_reports(1, timeout=WAIT)
            finally:
                harness.processes.kill(proc)
        self.assertEqual(report.kind, "error")
        frames = json.loads(report.body)["stackTrace"]
        labels = [f["label"] for f in frames]
        self.assertIn("main", labels, frames)
        return frames[: labels.index("main") + 1]

    def test_an_abort_names_the_frames_of_the_unpackaged_binary(self):
        ca = harness.TestCA(os.path.join(WORKDIR, "frames-ca"))
        root = make_root(ZIP_PATH, WORKDIR, ca.ca_path)
        # An invalid value of this variable makes the session's creation abort.
        env = {**LAMBDA_ENV, "AWS_S3_BUCKET": "b", "AWS_S3_USE_ARN_REGION": "yes"}
        packaged = self.abort_frames(lambda host, log: start_in_root(
            root, {**env, "AWS_LAMBDA_RUNTIME_API": host.address}, log, log))
        unpackaged = self.abort_frames(lambda host, log: harness.processes.spawn(
            [harness.bin_path("bootstrap")], env={**env, "AWS_LAMBDA_RUNTIME_API": host.address},
            stdout=log, stderr=log))
        self.assertEqual(packaged, unpackaged)
        self.assertEqual(packaged[0]["path"], "base/error.cpp")
        self.assertGreater(packaged[0]["line"], 0)


if __name__ == "__main__":
    unittest.main()
