"""Accounts on a fake GitHub: organisations and users whose repositories are FakeGitHub
models, listed page by page as GitHub lists them, behind one API host and one archive
host (github.com's by default; an Enterprise host when given).

    accounts = FakeAccounts(api_server, archive_server, web_host="github.com", api_prefix="",
                            archive_base=None, per_page=100)
    accounts.install(api_origin, archive_path_prefix="", archive_host=None)
                                              one server may serve both: archives are then the
                                              paths under archive_path_prefix, or the requests
                                              whose Host is archive_host
    org = accounts.organization("org")        -> FakeGitHub of that owner (.add(name) ...)
    user = accounts.user("someone")
    accounts.flags(owner, name, fork=True, archived=True, disabled=True, private=True)
    accounts.own_login = "me"                 GET /user answers it (None: 401)
    accounts.installation = [(owner, name)]   what GET /installation/repositories lists
    accounts.fault(owner, page, fn)           fn(request, reply) -> Reply for that listing page
    accounts.api_requests()                   the API requests received, in order

The API (under api_prefix): GET /users/NAME ({"login", "type"}; 404 when unknown);
GET /orgs/NAME/repos?type=all&per_page=N, GET /users/NAME/repos?type=owner&per_page=N
(public only), GET /user/repos?affiliation=owner&per_page=N (the own login's, private
too): JSON lists of repository objects, per_page at a time, the next page named by
Link rel="next" as /organizations/ID/repos?...&page=K or /user/ID/repos?...&page=K (so
only a client that follows the link finds it); other query strings are a 422.
GET /installation/repositories?per_page=100: {"total_count", "repositories": [...]} of
accounts.installation, per_page at a time, the next page named by Link rel="next" as
/installation/repositories?page=K. The
repository and archive paths go to each owner's FakeGitHub; its archive redirect is
rewritten to archive_base (for an Enterprise Server without subdomain isolation,
https://HOST/codeload)."""

import datetime
import json
import threading
import urllib.parse

from .fake_github import FakeGitHub
from .fake_https import Reply

_JSON = {"Content-Type": "application/json; charset=utf-8"}
_EPOCH = datetime.datetime(2026, 6, 1, tzinfo=datetime.timezone.utc)


def _json(status, document, headers=()):
    return Reply(status, [*_JSON.items(), *headers], json.dumps(document).encode())


class FakeAccounts:
    def __init__(self, api, archive, web_host="github.com", api_prefix="", archive_base=None, per_page=100):
        self.api_server, self.archive_server = api, archive
        self.web_host, self.api_prefix, self.per_page = web_host, api_prefix, per_page
        self.api_origin = None
        self._archive_prefix = ""
        self._archive_host = None
        self.archive_base = archive_base or "https://codeload.github.com"
        self.own_login = None
        self.installation = []
        self._lock = threading.Lock()
        self._owners = {}  # name -> {"type", "id", "model"}
        self._flags = {}   # (owner, name) -> dict
        self._faults = {}  # (owner, page) -> fn
        self._requests = []

    def install(self, api_origin, archive_path_prefix="", archive_host=None):
        """Serves the API (with Link URLs on api_origin, e.g. https://api.github.com) and
        the archives (paths under archive_path_prefix) from the servers given."""
        self.api_origin = api_origin
        self._archive_prefix = archive_path_prefix
        self._archive_host = archive_host
        if self.api_server is self.archive_server:
            self.api_server.handler = self._both
        else:
            self.api_server.handler = self.api
            self.archive_server.handler = self.archive
        return self

    # --- the model ---------------------------------------------------------------------
    def organization(self, name):
        return self._owner(name, "Organization")

    def user(self, name):
        return self._owner(name, "User")

    def _owner(self, name, kind):
        with self._lock:
            model = FakeGitHub(name)
            self._owners[name.lower()] = {"type": kind, "id": 1000 + len(self._owners), "model": model, "login": name}
            return model

    def flags(self, owner, name, **flags):
        with self._lock:
            self._flags.setdefault((owner, name), {}).update(flags)

    def fault(self, owner, page, fn):
        with self._lock:
            self._faults[(owner.lower(), page)] = fn

    def api_requests(self):
        with self._lock:
            return list(self._requests)

    def repository(self, owner, name):
        """The repository object the listings give."""
        entry = self._owners[owner.lower()]
        flags = self._flags.get((entry["login"], name), {})
        serial = entry["model"]._repos[name]["serial"]
        pushed = (_EPOCH + datetime.timedelta(minutes=serial)).strftime("%Y-%m-%dT%H:%M:%SZ")
        full = f"{entry['login']}/{name}"
        return {"id": hash(full) & 0xFFFFFF, "name": name, "full_name": full,
                "html_url": f"https://{self.web_host}/{full}", "clone_url": f"https://{self.web_host}/{full}.git",
                "private": flags.get("private", False), "fork": flags.get("fork", False),
                "archived": flags.get("archived", False), "disabled": flags.get("disabled", False),
                "default_branch": "main", "pushed_at": pushed, "size": 1,
                "owner": {"login": entry["login"], "type": entry["type"]}}

    # --- the hosts ---------------------------------------------------------------------
    def _both(self, request):
        if self._archive_host is not None:
            return self.archive(request) if request.host == self._archive_host else self.api(request)
        if request.path.startswith(self._archive_prefix + "/") and not request.path.startswith(self.api_prefix + "/"):
            return self.archive(request)
        return self.api(request)

    def api(self, request):
        with self._lock:
            self._requests.append(request)
        target = urllib.parse.urlsplit(request.path)
        if not target.path.startswith(self.api_prefix + "/"):
            return _json(404, {"message": "Not Found"})
        path = target.path[len(self.api_prefix):]
        query = urllib.parse.parse_qs(target.query)
        parts = path.strip("/").split("/")
        if parts[0] == "repos" and len(parts) >= 3:
            owner = self._owners.get(parts[1].lower())
            if owner is None:
                return _json(404, {"message": "Not Found"})
            # GitHub's owner and repository names ignore letter case.
            with self._lock:
                known = {n.lower(): n for n in owner["model"]._repos}
            parts[1], parts[2] = owner["login"], known.get(parts[2].lower(), parts[2])
            stripped = type(request)(**{**request.__dict__, "path": "/" + "/".join(parts)})
            reply = owner["model"].api(stripped)
            return self._rewrite_location(reply)
        if parts == ["user"]:
            if self.own_login is None:
                return _json(401, {"message": "Bad credentials"})
            return _json(200, {"login": self.own_login, "type": "User"})
        if len(parts) == 2 and parts[0] == "users":
            owner = self._owners.get(parts[1].lower())
            if owner is None:
                return _json(404, {"message": "Not Found"})
            return _json(200, {"login": owner["login"], "type": owner["type"]})
        if parts == ["installation", "repositories"]:
            return self._installation(query)
        return self._listing(request, path, parts, query)

    def _installation(self, query):
        page = int(query.get("page", ["1"])[0])
        # The function asks for 100 a page; the pages hold per_page (GitHub may give fewer).
        if "page" not in query and query.get("per_page") != ["100"]:
            return _json(422, {"message": "Validation Failed"})
        repos = [self.repository(owner, name) for owner, name in self.installation]
        chunk = repos[(page - 1) * self.per_page: page * self.per_page]
        headers = []
        last = max(1, -(-len(repos) // self.per_page))
        if page < last:
            link = lambda n: f"<{self.api_origin}{self.api_prefix}/installation/repositories?page={n}>"  # noqa: E731
            headers.append(("Link", f'{link(page + 1)}; rel="next", {link(last)}; rel="last"'))
        return _json(200, {"total_count": len(repos), "repositories": chunk}, headers)

    def _listing(self, request, path, parts, query):
        owner, mode, link_base = None, None, None
        with self._lock:
            by_id = {str(o["id"]): o for o in self._owners.values()}
        if len(parts) == 3 and parts[0] == "orgs" and parts[2] == "repos":
            owner, mode = self._owners.get(parts[1].lower()), "all"
        elif len(parts) == 3 and parts[0] == "organizations" and parts[2] == "repos":
            owner, mode = by_id.get(parts[1]), "all"
        elif len(parts) == 3 and parts[0] == "users" and parts[2] == "repos":
            owner, mode = self._owners.get(parts[1].lower()), "public"
        elif len(parts) == 3 and parts[0] == "user" and parts[2] == "repos":
            owner, mode = by_id.get(parts[1]), "public"
        elif parts == ["user", "repos"]:
            owner, mode = (self._owners.get(self.own_login.lower()) if self.own_login else None), "own"
            if self.own_login is None:
                return _json(401, {"message": "Bad credentials"})
        if owner is None:
            return _json(404, {"message": "Not Found"})
        wanted = {"all": {"type": ["all"]}, "public": {"type": ["owner"]}, "own": {"affiliation": ["owner"]}}[mode]
        given = {k: v for k, v in query.items() if k not in ("per_page", "page")}
        if given != wanted or query.get("per_page") != [str(self.per_page)]:
            return _json(422, {"message": "Validation Failed"})
        page = int(query.get("page", ["1"])[0])
        with self._lock:
            names = list(owner["model"]._repos)
        repos = [self.repository(owner["login"], n) for n in names]
        if mode == "public":
            repos = [r for r in repos if not r["private"]]
        chunk = repos[(page - 1) * self.per_page: page * self.per_page]
        headers = []
        last = max(1, -(-len(repos) // self.per_page))
        if page < last:
            base = f"/organizations/{owner['id']}/repos" if mode == "all" else \
                ("/user/repos" if mode == "own" else f"/user/{owner['id']}/repos")
            q = urllib.parse.urlencode({**{k: v[0] for k, v in wanted.items()}, "per_page": self.per_page})
            link = lambda n: f"<{self.api_origin}{self.api_prefix}{base}?{q}&page={n}>"  # noqa: E731
            headers.append(("Link", f'{link(page + 1)}; rel="next", {link(last)}; rel="last"'))
        reply = _json(200, chunk, headers)
        with self._lock:
            fault = self._faults.get((owner["login"].lower(), page))
        return fault(request, reply) if fault else reply

    def _rewrite_location(self, reply):
        location = dict(reply.headers).get("Location")
        if location and location.startswith("https://codeload.github.com/"):
            moved = self.archive_base + location[len("https://codeload.github.com"):]
            reply.headers = [(k, moved if k == "Location" else v) for k, v in reply.headers]
        return reply

    def archive(self, request):
        path = request.path[len(self._archive_prefix):] if request.path.startswith(self._archive_prefix) else ""
        parts = path.split("/")
        owner = self._owners.get(parts[1].lower()) if len(parts) > 2 else None
        if owner is None:
            return Reply(404)
        stripped = type(request)(**{**request.__dict__, "path": path})
        return owner["model"].archive_host(stripped)
