"""A model of GitHub for whole-function tests: repositories of one owner, each with a head
commit, served by the stack's fake API and archive hosts.

    gh = FakeGitHub(owner).install(stack)
    gh.add(name, size=1000, empty=False) -> commit     a repository and its first head
    gh.move(name) -> commit                            a new head (a new archive)
    gh.head(name), gh.archive(name) -> bytes (the archive of the current head), gh.etag(name)
    gh.move_after_query.add(name)                      the head moves right after the next
                                                       commits query is answered (a push
                                                       between the query and the download)
    gh.commit_status = 500                             the commits endpoint answers this
    gh.comments = False                                archives without a zip comment
    gh.commit_requests(name=None) -> [Request]         the commits queries received

The API: GET /repos/OWNER/NAME/zipball answers 302 to the archive host;
GET /repos/OWNER/NAME/commits/HEAD with Accept: application/vnd.github.sha answers the
40-hex id with an ETag, 304 when If-None-Match names the head's ETag, 409 for an empty
repository (whose zipball is 404). Unknown repositories are 404. The archive host serves a zip archive of the head
whose file comment is the commit id (as GitHub's are) and whose Content-Disposition names
OWNER-NAME-SHORTID.zip."""

import functools
import hashlib
import io
import re
import threading
import zipfile

from .fake_https import Reply

COMMIT_MEDIA_TYPE = "application/vnd.github.sha"


@functools.lru_cache(maxsize=256)
def _zip(owner, name, commit, size, comment):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_STORED) as archive:
        seed = hashlib.sha256(commit.encode()).digest()
        # A fixed time stamp: the same commit always gives the same bytes.
        entry = zipfile.ZipInfo(f"{owner}-{name}-{commit[:7]}/data.bin", date_time=(2024, 1, 1, 0, 0, 0))
        archive.writestr(entry, (seed * (size // len(seed) + 1))[:size])
        if comment:
            archive.comment = commit.encode()
    return buffer.getvalue()


class FakeGitHub:
    def __init__(self, owner):
        self.owner = owner
        self.comments = True
        self.commit_status = None
        self.move_after_query = set()
        self._lock = threading.Lock()
        self._repos = {}  # name -> {"head", "size", "empty", "serial"}
        self._commit_requests = []

    def install(self, stack):
        stack.github.handler = self.api
        stack.codeload.handler = self.archive_host
        return self

    # --- the model ---------------------------------------------------------------------
    def add(self, name, size=1000, empty=False):
        with self._lock:
            self._repos[name] = {"size": size, "empty": empty, "serial": 0}
            return self._advance(name)

    def move(self, name):
        with self._lock:
            return self._advance(name)

    def head(self, name):
        with self._lock:
            return self._repos[name]["head"]

    def etag(self, name):
        return f'"{hashlib.sha256(self.head(name).encode()).hexdigest()}"'

    def archive(self, name, commit=None):
        with self._lock:
            repo = self._repos[name]
            return _zip(self.owner, name, commit or repo["head"], repo["size"], self.comments)

    def commit_requests(self, name=None):
        with self._lock:
            return [r for n, r in self._commit_requests if name is None or n == name]

    def _advance(self, name):
        repo = self._repos[name]
        repo["serial"] += 1
        repo["head"] = hashlib.sha1(f"{self.owner}/{name}#{repo['serial']}".encode()).hexdigest()
        return repo["head"]

    # --- the hosts ---------------------------------------------------------------------
    def api(self, request):
        match = re.fullmatch(r"/repos/([^/]*)/([^/]*)/(zipball|commits/HEAD)", request.path)
        with self._lock:
            repo = self._repos.get(match.group(2)) if match and match.group(1) == self.owner else None
        if repo is None:
            return Reply(404, {"Content-Type": "application/json"}, b'{"message":"Not Found"}')
        name = match.group(2)
        if match.group(3) == "zipball" and repo["empty"]:
            return Reply(404, {"Content-Type": "application/json"}, b'{"message":"Not Found"}')
        if match.group(3) == "zipball":
            return Reply(302, {"Location": f"https://codeload.github.com/{self.owner}/{name}/legacy.zip/HEAD"})
        with self._lock:
            self._commit_requests.append((name, request))
        if self.commit_status is not None:
            return Reply(self.commit_status, {"Content-Type": "application/json"}, b'{"message":"scripted"}')
        if repo["empty"]:
            return Reply(409, {"Content-Type": "application/json"}, b'{"message":"Git Repository is empty."}')
        if request.headers.get("accept") != COMMIT_MEDIA_TYPE:
            return Reply(415, {"Content-Type": "application/json"}, b'{"message":"wrong media type"}')
        head, etag = self.head(name), self.etag(name)
        if name in self.move_after_query:
            self.move_after_query.discard(name)
            self.move(name)
        if request.headers.get("if-none-match") == etag:
            return Reply(304, {"ETag": etag})
        return Reply(200, {"Content-Type": f"{COMMIT_MEDIA_TYPE}; charset=utf-8", "ETag": etag}, head.encode())

    def archive_host(self, request):
        name = request.path.split("/")[2]
        with self._lock:
            known = name in self._repos
        if not known:
            return Reply(404)
        head = self.head(name)
        return Reply(200, {"Content-Type": "application/zip",
                           "Content-Disposition": f"attachment; filename={self.owner}-{name}-{head[:7]}.zip"},
                     self.archive(name, head))
