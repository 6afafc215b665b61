"""The Lambda package (function.zip), unpacked into a root laid out like Amazon Linux and
run there under chroot against the whole stack and a fake Runtime API host.

The root has no /usr/lib and no /lib: the package must bring its loader and every library,
and the only trusted roots are the test CA's, at Amazon Linux's bundle path."""

import os
import shutil
import statistics
import subprocess
import tempfile
import time
import unittest
import zipfile

import harness
from harness import Reply
from harness.function import upload_line
from harness.runtime_api_host import RuntimeApiHost

ROOT_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD_SCRIPT = os.path.join(ROOT_DIR, "packaging", "build.sh")
TASK_ROOT = "/var/task"
AMAZON_LINUX_CA_BUNDLE = "etc/pki/tls/certs/ca-bundle.crt"
# What the Lambda service puts in a provided.al2023 function's environment (the library
# path included: the package's own run path must win over it).
LAMBDA_ENV = {
    "PATH": "/usr/local/bin:/usr/bin/:/bin:/opt/bin",
    "LD_LIBRARY_PATH": "/var/lang/lib:/lib64:/usr/lib64:/var/runtime:/var/runtime/lib:/var/task:/var/task/lib:/opt/lib",
    "LANG": "en_US.UTF-8",
    "TZ": ":UTC",
    "LAMBDA_TASK_ROOT": TASK_ROOT,
    "LAMBDA_RUNTIME_DIR": "/var/runtime",
    "_HANDLER": "bootstrap",
    "AWS_LAMBDA_FUNCTION_NAME": "repomirror",
    "AWS_LAMBDA_FUNCTION_MEMORY_SIZE": "512",
    "AWS_REGION": "us-east-1",
}
COLD_START_RUNS = 30
# A generous ceiling on the median cold start: it catches work creeping into start-up
# (a parsed CA bundle costs 30-40 ms) without failing on a loaded machine.
COLD_START_CEILING_MS = 50.0
WAIT = 30.0

WORKDIR = None
ZIP_PATH = None
SANITIZED = False


def setUpModule():
    global WORKDIR, ZIP_PATH, SANITIZED
    if os.geteuid() != 0:
        raise unittest.SkipTest("chroot and mknod need root")
    WORKDIR = tempfile.mkdtemp(prefix="rm-package-")
    unittest.addModuleCleanup(shutil.rmtree, WORKDIR, ignore_errors=True)
    ZIP_PATH = os.path.join(WORKDIR, "function.zip")
    built = subprocess.run([BUILD_SCRIPT, harness.bin_path("bootstrap"), ZIP_PATH],
                           capture_output=True, text=True, timeout=120)
    if built.returncode != 0:
        raise AssertionError(f"packaging/build.sh failed:\n{built.stdout}{built.stderr}")
    with zipfile.ZipFile(ZIP_PATH) as z:
        SANITIZED = any(os.path.basename(n).startswith(("libasan", "libubsan", "libtsan")) for n in z.namelist())
    print(f"\nfunction.zip: {os.path.getsize(ZIP_PATH)} bytes", flush=True)


def make_root(ca_path):
    """An otherwise empty tree laid out like Amazon Linux, the package in /var/task."""
    root = tempfile.mkdtemp(prefix="root-", dir=WORKDIR)
    for d in ("var/task", "tmp", "etc/pki/tls/certs", "dev", "proc"):
        os.makedirs(os.path.join(root, d))
    os.chmod(os.path.join(root, "tmp"), 0o1777)
    with zipfile.ZipFile(ZIP_PATH) as z:
        for info in z.infolist():
            target = z.extract(info, os.path.join(root, "var/task"))
            mode = info.external_attr >> 16
            if mode and not info.is_dir():
                os.chmod(target, mode & 0o777)
    shutil.copy(ca_path, os.path.join(root, AMAZON_LINUX_CA_BUNDLE))
    with open(os.path.join(root, "etc/resolv.conf"), "w") as f:
        f.write("nameserver 127.0.0.1\n")
    with open(os.path.join(root, "etc/hosts"), "w") as f:
        f.write("127.0.0.1 localhost\n::1 localhost\n")
    for name, minor, mode in (("null", 3, 0o666), ("urandom", 9, 0o444)):
        path = os.path.join(root, "dev", name)
        os.mknod(path, mode | 0o020000, os.makedev(1, minor))  # character device
        os.chmod(path, mode)
    return root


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
        root = make_root(stack.ca.ca_path)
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


class ColdStartTest(unittest.TestCase):
    """Kept apart from the stack: its threads share this interpreter and would slow the
    host's answer to the arrival being timed."""

    def test_cold_start_to_first_receive(self):
        if SANITIZED:
            self.skipTest("sanitizer start-up time says nothing about the package")
        ca = harness.TestCA(os.path.join(WORKDIR, "ca"))
        root = make_root(ca.ca_path)
        samples = []
        for _ in range(COLD_START_RUNS):
            # A fresh host each time: the held receives of killed processes would otherwise
            # pile up as waiting threads that every later arrival wakes.
            with RuntimeApiHost() as host:
                read_end, write_end = os.pipe()

                def enter_root():
                    os.chroot(root)
                    os.chdir("/")
                    os.write(write_end, b"%d" % time.monotonic_ns())  # the moment before exec

                env = {**LAMBDA_ENV, "AWS_LAMBDA_RUNTIME_API": host.address}
                proc = harness.processes.spawn([TASK_ROOT + "/bootstrap"], env=env,
                                               preexec_fn=enter_root, stdout=subprocess.DEVNULL,
                                               stderr=subprocess.DEVNULL)
                try:
                    host.wait_receives(1, timeout=WAIT)
                    arrived = time.monotonic_ns()
                    os.close(write_end)
                    with os.fdopen(read_end, "rb") as r:
                        started = int(r.read())
                finally:
                    harness.processes.kill(proc)
                samples.append((arrived - started) / 1e6)
        median = statistics.median(samples)
        print(f"\ncold start (exec to first GET of next), median of {len(samples)}: {median:.2f} ms "
              f"(min {min(samples):.2f}, max {max(samples):.2f})", flush=True)
        self.assertLess(median, COLD_START_CEILING_MS)


if __name__ == "__main__":
    unittest.main()
