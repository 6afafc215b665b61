"""Everything a whole-function test needs, started together and stopped together."""

import contextlib
import os
import shutil
import tempfile

from .ca import TestCA
from .fake_https import FakeHttpsServer
from .moto_s3 import MotoS3
from .proxy import ConnectProxy

GITHUB_API_HOST = "api.github.com"
CODELOAD_HOST = "codeload.github.com"
DEFAULT_BUCKET = "mirror-bucket"
DEFAULT_TOKEN = "ghp_testtoken123"
# Sanitizer settings are the only part of the caller's environment worth passing on.
_PASSED_THROUGH = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS")


class Stack:
    """Test CA, moto (signature checks on unless auth=False), fake GitHub API and archive
    hosts, and a CONNECT proxy routing *.amazonaws.com / s3.amazonaws.com to moto and the
    GitHub hosts to the fakes.

    .ca .moto .github .codeload .proxy .workdir .home
    .function_env(**overrides) -> dict   environment for the real binary (None removes a key)
    .s3 (direct boto3 client), .create_bucket(name, region=None), .put_object(bucket, key,
    data), .get_object(bucket, key) -> bytes, .list_objects(bucket) -> {key: size}"""

    def __init__(self, workdir=None, auth=True):
        self._own_workdir = workdir is None
        self.workdir = workdir or tempfile.mkdtemp(prefix="rm-stack-")
        self.auth = auth
        self.ca = self.moto = self.github = self.codeload = self.proxy = None
        self._exit = contextlib.ExitStack()

    def start(self):
        try:
            self.home = os.path.join(self.workdir, "home")
            os.makedirs(self.home, exist_ok=True)
            self.ca = TestCA(os.path.join(self.workdir, "ca"))
            self.moto = self._exit.enter_context(MotoS3(self.ca, auth=self.auth))
            self.github = self._exit.enter_context(FakeHttpsServer(self.ca, [GITHUB_API_HOST]))
            self.codeload = self._exit.enter_context(FakeHttpsServer(self.ca, [CODELOAD_HOST]))
            self.proxy = self._exit.enter_context(ConnectProxy([
                ("s3.amazonaws.com", self.moto.addr),
                ("*.amazonaws.com", self.moto.addr),
                (GITHUB_API_HOST, self.github.addr),
                (CODELOAD_HOST, self.codeload.addr),
            ]))
            self.s3 = self.moto.boto3_client()
        except BaseException:
            self.stop()
            raise
        return self

    def stop(self):
        self._exit.close()
        if self._own_workdir:
            shutil.rmtree(self.workdir, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def clear_fakes(self):
        """Forgets the fake GitHub hosts' records, scripts and handlers and the proxy log."""
        for server in (self.github, self.codeload):
            server.reset()
        self.proxy.clear()

    def function_env(self, **overrides):
        env = {
            "PATH": os.environ.get("PATH", "/usr/local/bin:/usr/bin:/bin"),
            "HOME": self.home,
            "LANG": "C.UTF-8",
            "TZ": "UTC",
            "AWS_CA_BUNDLE": self.ca.ca_path,
            "HTTPS_PROXY": self.proxy.url,
            "NO_PROXY": "127.0.0.1,localhost,::1",
            "AWS_ACCESS_KEY_ID": self.moto.access_key_id,
            "AWS_SECRET_ACCESS_KEY": self.moto.secret_access_key,
            "AWS_S3_REGION": "us-east-1",
            "AWS_S3_BUCKET": DEFAULT_BUCKET,
            "GITHUB_API_TOKEN": DEFAULT_TOKEN,
        }
        for name in _PASSED_THROUGH:
            if name in os.environ:
                env[name] = os.environ[name]
        for k, v in overrides.items():
            if v is None:
                env.pop(k, None)
            else:
                env[k] = str(v)
        return env

    # --- S3 fixtures, straight to moto (not through the proxy) ---------------------------
    def create_bucket(self, name, region=None):
        if region and region != "us-east-1":
            self.moto.boto3_client(region).create_bucket(
                Bucket=name, CreateBucketConfiguration={"LocationConstraint": region})
        else:
            self.s3.create_bucket(Bucket=name)

    def put_object(self, bucket, key, data):
        if isinstance(data, str):
            data = data.encode()
        self.s3.put_object(Bucket=bucket, Key=key, Body=data)

    def get_object(self, bucket, key):
        return self.s3.get_object(Bucket=bucket, Key=key)["Body"].read()

    def list_objects(self, bucket):
        out = {}
        for page in self.s3.get_paginator("list_objects_v2").paginate(Bucket=bucket):
            for item in page.get("Contents", []):
                out[item["Key"]] = item["Size"]
        return out


def module_stack(bucket=DEFAULT_BUCKET, **kwargs):
    """A started Stack for one test module, stopped when the module's tests are done;
    call it from setUpModule. With bucket not None that bucket is created too."""
    import unittest
    stack = Stack(**kwargs)
    unittest.addModuleCleanup(stack.stop)
    stack.start()
    if bucket is not None:
        stack.create_bucket(bucket)
    return stack
