"""Real git serving repositories as github.com: Debian's `git http-backend` run as CGI per
request behind a FakeHttpsServer (the harness's TLS test CA), every request header passed
on as an HTTP_* variable so Git-Protocol reaches it (Python's CGIHTTPRequestHandler passes
only a few and git would silently answer protocol v0).

    server = GitServer(ca, root, cert=None)   root/OWNER/NAME.git are the served repositories
    python3 -m harness.git_server ROOT CERT KEY   the same in a process of its own (benchmarks:
                                          no lock shared with the proxy); prints its port
    server.install(stack)                 the stack's proxy routes github.com here
    server.private[path] = "TOKEN"        OWNER/NAME.git asks for Basic x-access-token:TOKEN
    server.fault = callable(request, reply) -> Reply
                                          rewrites the answers to git-upload-pack POSTs
    server.requests                        every request received (harness Request)
    server.authorizations()                Authorization values received

Helpers for faults: split_fetch_answer(body) -> (head_packets, pack_bytes),
fetch_answer(pack, head=b"", end=b"0000") frames a pack in side band 1 again."""

import base64
import os
import subprocess

from .fake_https import FakeHttpsServer, Reply

GIT_HOST = "github.com"
_CGI_TIMEOUT = 120


def _git_env(home):
    return {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home, "GIT_CONFIG_NOSYSTEM": "1",
            "LANG": "C", "GIT_AUTHOR_NAME": "T", "GIT_AUTHOR_EMAIL": "t@example.com",
            "GIT_COMMITTER_NAME": "T", "GIT_COMMITTER_EMAIL": "t@example.com"}


def git(*args, cwd=None, env=None, check=True, input=None):
    """Runs git with a clean configuration; gives its standard output as text."""
    home = env["HOME"] if env else os.environ.get("HOME", "/tmp")
    result = subprocess.run(["git", *args], cwd=cwd, env=env or _git_env(home), input=input,
                            capture_output=True, timeout=_CGI_TIMEOUT)
    if check and result.returncode != 0:
        raise AssertionError(f"git {' '.join(args)}: {result.returncode}: {result.stderr.decode(errors='replace')}")
    return result.stdout.decode(errors="replace")


def pkt(payload):
    if isinstance(payload, str):
        payload = payload.encode()
    return b"%04x" % (len(payload) + 4) + payload


def split_fetch_answer(body):
    """(the packets before the pack data as bytes, the pack bytes of side band 1)."""
    at, head, pack, in_pack = 0, b"", bytearray(), False
    while at < len(body):
        length = int(body[at:at + 4], 16)
        if length < 4:
            at += 4
            if not in_pack:
                head += body[at - 4:at]
            continue
        payload = body[at + 4:at + length]
        at += length
        if in_pack:
            if payload[:1] == b"\x01":
                pack += payload[1:]
        else:
            head += pkt(payload)
            in_pack = payload == b"packfile\n"
    return head, bytes(pack)


def fetch_answer(pack, head=pkt(b"packfile\n"), end=b"0000", size=8192):
    return head + b"".join(pkt(b"\x01" + pack[i:i + size]) for i in range(0, len(pack), size)) + end


class GitServer:
    def __init__(self, ca, root, hostnames=(GIT_HOST,), cert=None):
        self.root = root
        self.private = {}
        self.fault = None
        self.home = os.path.join(root, ".home")
        os.makedirs(self.home, exist_ok=True)
        self.http = FakeHttpsServer(ca, list(hostnames), handler=self._handle, cert=cert)

    def install(self, stack):
        stack.proxy.set_route(GIT_HOST, self.http.addr)
        return self

    def stop(self):
        self.http.stop()

    @property
    def requests(self):
        return self.http.requests

    def authorizations(self):
        return [r.headers.get("authorization") for r in self.requests if r.headers.get("authorization")]

    def _handle(self, request):
        path, _, query = request.path.partition("?")
        repo = path.lstrip("/").split(".git/")[0] + ".git"
        token = self.private.get(repo)
        if token is not None:
            want = "Basic " + base64.b64encode(f"x-access-token:{token}".encode()).decode()
            if request.headers.get("authorization") != want:
                return Reply(401, {"WWW-Authenticate": 'Basic realm="GitHub"'}, b"")
        env = _git_env(self.home)
        env.update({"GIT_PROJECT_ROOT": self.root, "GIT_HTTP_EXPORT_ALL": "1", "REQUEST_METHOD": request.method,
                    "PATH_INFO": path, "QUERY_STRING": query, "REMOTE_ADDR": "127.0.0.1",
                    "CONTENT_TYPE": request.headers.get("content-type", ""),
                    "CONTENT_LENGTH": str(len(request.body)), "SERVER_PROTOCOL": "HTTP/1.1"})
        for name, value in request.headers.items():
            env["HTTP_" + name.upper().replace("-", "_")] = value
        out = subprocess.run(["git", "http-backend"], env=env, input=request.body, capture_output=True,
                             timeout=_CGI_TIMEOUT).stdout
        head, _, body = out.partition(b"\r\n\r\n")
        status, headers = 200, []
        for line in head.decode("latin-1").split("\r\n"):
            name, _, value = line.partition(":")
            if name.lower() == "status":
                status = int(value.split()[0])
            elif name:
                headers.append((name, value.strip()))
        reply = Reply(status, headers, body)
        if self.fault is not None and request.method == "POST":
            reply = self.fault(request, reply)
        return reply


def make_repository(root, path, build, object_format="sha1"):
    """Creates root/path (a bare repository) from a work tree that build(run) fills, run
    being git(*args) in the work tree. Gives the bare repository's directory."""
    work = os.path.join(root, ".work", path)
    bare = os.path.join(root, path)
    os.makedirs(work)
    env = _git_env(os.path.join(root, ".home"))
    os.makedirs(env["HOME"], exist_ok=True)
    git("init", "-q", "-b", "main", f"--object-format={object_format}", work, env=env)

    def run(*args, **kwargs):
        return git(*args, cwd=work, env=env, **kwargs)

    build(run)
    git("clone", "-q", "--bare", work, bare, env=env)
    git("config", "pack.useBitmaps", "false", cwd=bare, env=env)
    return bare


def refs_of(repo_dir):
    """{refname: oid} of refs/heads and refs/tags, as git for-each-ref sees them."""
    out = git("for-each-ref", "--format=%(objectname) %(refname)", "refs/heads", "refs/tags", cwd=repo_dir)
    return dict(reversed(line.split(" ", 1)) for line in out.splitlines())


if __name__ == "__main__":
    import sys
    import threading
    served = GitServer(None, sys.argv[1], cert=(sys.argv[2], sys.argv[3]))
    print(served.http.port, flush=True)
    sys.stdin.read()  # serves until its parent closes the pipe
    served.stop()
