"""GitHub's side of a GitHub App's sign-in, for whole-function tests.

    app = FakeGitHubApp(client_id="Iv23testapp", installation_id="4242", token_life=3600)
    app.private_key_pem(pkcs8=False) -> str    the App's RSA key, PKCS#1 (or PKCS#8)
    stack.github.handler = app.guard(inner)     the API host behind the sign-in (inner: any
                                                API handler, e.g. FakeGitHub(owner).api)
    app.exchanges -> [Exchange]                 each token issued (.at, .token, .jwt_claims)
    app.uses -> [Use]                           each request that carried a live token
                                                (.at, .token, .path)
    app.refusals -> [(path, message)]           each request refused, and why

POST /app/installations/ID/access_tokens checks the JWT as GitHub does: three base64url
parts, header alg RS256, the RS256 signature against the App's public key, iss the client
ID (a string), iat in the past and exp ahead of now, at most 10 minutes after iat; a bad one
is a 401. Another installation ID is a 404. A good one gets 201 with a new token whose
expires_at lies token_life seconds ahead. Every other request must carry a token issued
here and not expired (401 "Bad credentials" otherwise) and goes on to inner.
The JWT is verified with Python's `cryptography`, independently of the function's OpenSSL."""

import base64
import dataclasses
import json
import re
import secrets
import threading
import time

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa

from .fake_https import Reply

_EXCHANGE = re.compile(r"/app/installations/([^/]+)/access_tokens")
_JSON = {"Content-Type": "application/json; charset=utf-8"}
# GitHub takes a JWT whose exp is at most 10 minutes after its iat.
MAX_JWT_LIFE = 600


@dataclasses.dataclass
class Exchange:
    at: float
    token: str
    expires_at: float
    jwt_claims: dict


@dataclasses.dataclass
class Use:
    at: float
    token: str
    path: str


def _b64url_decode(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def _refuse(status, message):
    return Reply(status, _JSON, json.dumps({"message": message, "documentation_url": "https://docs"}).encode())


class FakeGitHubApp:
    def __init__(self, client_id="Iv23testapp", installation_id="4242", token_life=3600):
        self.client_id = client_id
        self.installation_id = str(installation_id)
        self.token_life = token_life
        self.key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        self.exchanges = []
        self.uses = []
        self.refusals = []
        self._lock = threading.Lock()
        self._tokens = {}  # token -> expires_at (epoch seconds)

    def private_key_pem(self, pkcs8=False):
        form = serialization.PrivateFormat.PKCS8 if pkcs8 else serialization.PrivateFormat.TraditionalOpenSSL
        return self.key.private_bytes(serialization.Encoding.PEM, form, serialization.NoEncryption()).decode()

    def guard(self, inner):
        def handler(request):
            path = request.path.split("?", 1)[0]
            match = _EXCHANGE.fullmatch(path)
            if match and request.method == "POST":
                return self._exchange(request, match.group(1))
            return self._authorized(request, path, inner)
        return handler

    def _refused(self, path, status, message):
        with self._lock:
            self.refusals.append((path, message))
        return _refuse(status, message)

    def _jwt_claims(self, authorization):
        """The claims of a JWT that GitHub would take, else the reason it would not."""
        if not authorization.startswith("Bearer "):
            return None, "no bearer JWT"
        parts = authorization[len("Bearer "):].split(".")
        if len(parts) != 3:
            return None, "A JSON web token could not be decoded"
        try:
            header = json.loads(_b64url_decode(parts[0]))
            claims = json.loads(_b64url_decode(parts[1]))
            signature = _b64url_decode(parts[2])
        except ValueError:
            return None, "A JSON web token could not be decoded"
        if header.get("alg") != "RS256":
            return None, f"'alg' must be RS256, not {header.get('alg')!r}"
        try:
            self.key.public_key().verify(signature, f"{parts[0]}.{parts[1]}".encode(), padding.PKCS1v15(),
                                         hashes.SHA256())
        except InvalidSignature:
            return None, "the JWT's signature does not match the App's key"
        now = time.time()
        iat, exp = claims.get("iat"), claims.get("exp")
        if claims.get("iss") != self.client_id:
            return None, f"'iss' must be the client ID, not {claims.get('iss')!r}"
        if not isinstance(iat, int) or not isinstance(exp, int):
            return None, "'iat' and 'exp' must be integers"
        if iat > now:
            return None, "'Issued at' claim ('iat') must be an Integer representing a time in the past"
        if exp <= now:
            return None, "'Expiration time' claim ('exp') is in the past"
        if exp - iat > MAX_JWT_LIFE:
            return None, "'Expiration time' claim ('exp') is too far in the future"
        return claims, None

    def _exchange(self, request, installation_id):
        path = request.path
        claims, why = self._jwt_claims(request.headers.get("Authorization", ""))
        if claims is None:
            return self._refused(path, 401, why)
        if installation_id != self.installation_id:
            return self._refused(path, 404, "Not Found")
        now = time.time()
        token = "ghs_" + secrets.token_hex(18)
        expires_at = int(now) + self.token_life
        with self._lock:
            self._tokens[token] = expires_at
            self.exchanges.append(Exchange(now, token, expires_at, claims))
        body = {"token": token, "expires_at": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(expires_at)),
                "permissions": {"contents": "read", "metadata": "read"}, "repository_selection": "all"}
        return Reply(201, _JSON, json.dumps(body).encode())

    def _authorized(self, request, path, inner):
        authorization = request.headers.get("Authorization", "")
        token = authorization[len("Bearer "):] if authorization.startswith("Bearer ") else None
        now = time.time()
        with self._lock:
            expires_at = self._tokens.get(token)
        if expires_at is None or now >= expires_at:
            return self._refused(path, 401, "Bad credentials")
        with self._lock:
            self.uses.append(Use(now, token, path))
        return inner(request)
