"""The Lambda package (function.zip) built and unpacked into a root laid out like Amazon
Linux, for the package test and the package's cold-start bench.

    build(bootstrap, out_zip, compression="small")
                                       packaging/build.sh on that binary (compression
                                       "fast" for a package unpacked at once); AssertionError
                                       with its output when it fails
    make_root(zip_path, parent, ca_path)
                                       an otherwise empty tree under parent: the package
                                       in /var/task, ca_path as Amazon Linux's CA bundle,
                                       /tmp, /dev/null, /dev/urandom, /etc/hosts; its path
    LAMBDA_ENV, TASK_ROOT              what the Lambda service gives a provided.al2023
                                       function

The root has no /usr/lib and no /lib: the package must bring its loader and every
library. Making the device nodes needs root."""

import os
import shutil
import subprocess
import tempfile
import zipfile

ROOT_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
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


def build(bootstrap, out_zip, compression="small"):
    env = dict(os.environ, PACKAGE_COMPRESSION=compression)
    built = subprocess.run([BUILD_SCRIPT, bootstrap, out_zip], env=env, capture_output=True, text=True, timeout=120)
    if built.returncode != 0:
        raise AssertionError(f"packaging/build.sh failed:\n{built.stdout}{built.stderr}")


def make_root(zip_path, parent, ca_path):
    root = tempfile.mkdtemp(prefix="root-", dir=parent)
    for d in ("var/task", "tmp", "etc/pki/tls/certs", "dev", "proc"):
        os.makedirs(os.path.join(root, d))
    os.chmod(os.path.join(root, "tmp"), 0o1777)
    with zipfile.ZipFile(zip_path) as z:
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
