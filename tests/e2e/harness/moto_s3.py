"""moto's S3 server as a subprocess, behind TLS with a test CA leaf, signature checks on."""

import http.client
import os
import re
import ssl
import sys
import time
import urllib.parse

from .util import free_port, processes, wait_until

S3_REGIONS = ("us-east-1", "eu-west-1", "us-west-2")
_START_TIMEOUT = 20.0
_START_ATTEMPTS = 5
# The IAM calls that set up the access key are not checked yet, but moto still needs an
# Authorization header of the SigV4 shape to tell which service a request is for.
_IAM_AUTH = ("AWS4-HMAC-SHA256 Credential=AKIAHARNESSSETUP0000/20240101/us-east-1/iam/aws4_request, "
             "SignedHeaders=host;x-amz-date, Signature=" + "0" * 64)
_UNCHECKED_SETUP_REQUESTS = 100  # head-room for the IAM calls at start


# The JSON-protocol services moto answers on the same port, by their host names.
JSON_SERVICES = ("sqs", "secretsmanager", "ssm")


def s3_hostnames(regions=S3_REGIONS):
    names = ["s3.amazonaws.com", "*.s3.amazonaws.com", "queue.amazonaws.com"]
    for r in regions:
        names += [f"s3.{r}.amazonaws.com", f"*.s3.{r}.amazonaws.com", f"{r}.queue.amazonaws.com"]
        names += [f"{service}.{r}.amazonaws.com" for service in JSON_SERVICES]
    return names + ["127.0.0.1", "localhost"]


class MotoS3:
    """moto_server on 127.0.0.1:<free port> over TLS (leaf for the S3 names, 127.0.0.1 and
    localhost, signed by `ca`). With auth=True every request must carry a valid signature
    for .access_key_id / .secret_access_key.

    .port, .endpoint, .boto3_client(region, proxy=None, addressing_style=None),
    .stop(), .log_path, context manager."""

    def __init__(self, ca, auth=True, workdir=None):
        self.ca = ca
        self.auth = auth
        self.workdir = workdir or ca.workdir
        self.cert_path, self.key_path = ca.issue(s3_hostnames())
        self.access_key_id = "testing"
        self.secret_access_key = "testing"
        self._ssl = ssl.create_default_context(cafile=ca.ca_path)
        self._proc = None
        self.port = None
        try:
            self._start()
            if auth:
                self._enable_auth()
        except BaseException:
            self.stop()
            raise

    @property
    def endpoint(self):
        return f"https://127.0.0.1:{self.port}"

    @property
    def addr(self):
        return ("127.0.0.1", self.port)

    @property
    def pid(self):
        return self._proc.pid if self._proc else None

    def _start(self):
        # free_port() is free only a moment ago: another process may take it before
        # moto binds it, so a start that fails that way is tried again on another port.
        for _ in range(_START_ATTEMPTS):
            if self._start_on(free_port()):
                return
            processes.kill(self._proc)
            self._proc = None
        raise RuntimeError(f"moto_server: every one of {_START_ATTEMPTS} ports was taken before it bound it")

    def _start_on(self, port):
        """Starts moto_server on port and waits for it: True once it answers, False when
        it exited because the port was taken; raises on any other failure."""
        self.port = port
        self.log_path = os.path.join(self.workdir, f"moto-{self.port}.log")
        env = {k: v for k, v in os.environ.items() if not k.startswith("AWS_")}
        env["PYTHONUNBUFFERED"] = "1"
        exe = os.path.join(os.path.dirname(sys.executable), "moto_server")
        if not os.path.exists(exe):
            exe = "moto_server"
        with open(self.log_path, "ab") as log_file:
            self._proc = processes.spawn(
                [exe, "-H", "127.0.0.1", "-p", str(self.port), "-c", self.cert_path, "-k", self.key_path],
                stdout=log_file, stderr=log_file, env=env)

        def answers_or_exited():
            if self._proc.poll() is not None:
                return "exited"
            try:
                status, _, _ = self._call("GET", "/moto-api/data.json", timeout=1.0)
                return status == 200 and "answers"
            except OSError:
                return False
        try:
            state = wait_until(answers_or_exited, _START_TIMEOUT, 0.05, message=f"moto_server on port {self.port}")
        except AssertionError as e:
            raise RuntimeError(f"{e}\n{self._log_tail()}") from None
        if state == "answers":
            return True
        log = self._log_tail()
        if "Address already in use" in log:
            return False
        raise RuntimeError(f"moto_server exited with {self._proc.returncode}; see {self.log_path}:\n{log}")

    def _log_tail(self):
        try:
            with open(self.log_path, "rb") as f:
                return f.read()[-4000:].decode("utf-8", "replace")
        except OSError:
            return ""

    def _call(self, method, path, body=b"", headers=None, timeout=10.0):
        conn = http.client.HTTPSConnection("127.0.0.1", self.port, context=self._ssl, timeout=timeout)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            resp = conn.getresponse()
            return resp.status, dict(resp.getheaders()), resp.read()
        finally:
            conn.close()

    def _iam(self, **params):
        params["Version"] = "2010-05-08"
        body = urllib.parse.urlencode(params).encode()
        status, _, data = self._call("POST", "/", body, {
            "Content-Type": "application/x-www-form-urlencoded; charset=utf-8",
            "Authorization": _IAM_AUTH,
            "X-Amz-Date": time.strftime("%Y%m%dT%H%M%SZ", time.gmtime()),
        })
        if status != 200:
            raise RuntimeError(f"moto IAM {params.get('Action')} failed: {status} {data[:500]!r}")
        return data.decode()

    def _set_unchecked(self, count):
        status, _, data = self._call("POST", "/moto-api/reset-auth", str(count).encode())
        if status != 200:
            raise RuntimeError(f"moto reset-auth failed: {status} {data[:200]!r}")

    def _enable_auth(self):
        self._set_unchecked(_UNCHECKED_SETUP_REQUESTS)
        self._iam(Action="CreateUser", UserName="harness")
        self._iam(Action="PutUserPolicy", UserName="harness", PolicyName="all",
                  PolicyDocument='{"Version":"2012-10-17","Statement":'
                                 '[{"Effect":"Allow","Action":"*","Resource":"*"}]}')
        xml = self._iam(Action="CreateAccessKey", UserName="harness")
        self.access_key_id = re.search(r"<AccessKeyId>([^<]+)</AccessKeyId>", xml).group(1)
        self.secret_access_key = re.search(r"<SecretAccessKey>([^<]+)</SecretAccessKey>", xml).group(1)
        self._set_unchecked(0)

    def create_user(self, name, policy_document):
        """A further IAM user whose only rights are policy_document (a JSON text);
        returns its (access_key_id, secret_access_key). Needs auth=True."""
        import boto3
        iam = boto3.client("iam", region_name="us-east-1", endpoint_url=self.endpoint, verify=self.ca.ca_path,
                           aws_access_key_id=self.access_key_id, aws_secret_access_key=self.secret_access_key)
        iam.create_user(UserName=name)
        iam.put_user_policy(UserName=name, PolicyName="only", PolicyDocument=policy_document)
        key = iam.create_access_key(UserName=name)["AccessKey"]
        return key["AccessKeyId"], key["SecretAccessKey"]

    def boto3_client(self, region="us-east-1", proxy=None, addressing_style=None,
                     access_key_id=None, secret_access_key=None):
        """A boto3 S3 client for this server, trusting the test CA, uploading without
        aws-chunked framing. Direct (endpoint_url, path style) unless `proxy` (a
        ConnectProxy or URL) is given: then it uses the real AWS names through the proxy
        (virtual-host style unless addressing_style says otherwise)."""
        import boto3
        from botocore.config import Config
        proxy_url = getattr(proxy, "url", proxy)
        style = addressing_style or ("virtual" if proxy_url else "path")
        config = Config(
            region_name=region,
            s3={"addressing_style": style},
            request_checksum_calculation="when_required",
            response_checksum_validation="when_required",
            retries={"max_attempts": 1, "mode": "standard"},
            proxies={"https": proxy_url, "http": proxy_url} if proxy_url else None,
            connect_timeout=5, read_timeout=30,
        )
        session = boto3.session.Session(
            aws_access_key_id=access_key_id or self.access_key_id,
            aws_secret_access_key=secret_access_key or self.secret_access_key,
            region_name=region)
        return session.client("s3", endpoint_url=None if proxy_url else self.endpoint,
                              verify=self.ca.ca_path, config=config)

    def boto3_service(self, service, region="us-east-1"):
        """A boto3 client of another service moto serves (sqs, secretsmanager, ssm),
        straight to this server, with the harness's keys."""
        import boto3
        from botocore.config import Config
        return boto3.client(service, region_name=region, endpoint_url=self.endpoint, verify=self.ca.ca_path,
                            aws_access_key_id=self.access_key_id, aws_secret_access_key=self.secret_access_key,
                            config=Config(retries={"max_attempts": 1, "mode": "standard"}))

    def stop(self):
        if self._proc is not None:
            processes.kill(self._proc)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
