"""Real peers for the end-to-end tests: the unmodified binaries talk to these over TLS.

    TestCA(workdir=None)                 .ca_path, .issue(hostnames) -> (cert, key),
                                         .untrusted_issue(hostnames) -> (cert, key)
    ConnectProxy(routes)                 CONNECT + absolute-form HTTP proxy routing by host
                                         (a reset on one side is passed on as a reset);
                                         .url .port .targets .requests .refused .clear()
                                         .routes .set_route(pattern, addr) .remove_route(pattern)
                                         .resolve(host) .start() .stop(), context manager
    MotoS3(ca, auth=True, workdir=None)  moto_server over TLS; .port .endpoint .addr .pid
                                         .access_key_id .secret_access_key .log_path
                                         .boto3_client(region="us-east-1", proxy=None,
                                           addressing_style=None, access_key_id=None,
                                           secret_access_key=None)
                                         .stop(), context manager
    FakeHttpsServer(ca, hostnames, handler=None, tls=True, http2=False, cert=None)
                                         .requests .wait_for_requests(n, timeout) .clear() .reset()
                                         .script([Reply | callable, ...]) .clear_script()
                                         .expect_continue (True | False |
                                           callable(request) -> Reply or None)
                                         .keep_bodies .connections .port .url
                                         .addr .stop(), context manager; http2=True puts a
                                         Node front (h2_front.js) offering ALPN h2 before it;
                                         handlers run on connection threads, concurrently
    Reply(status=200, headers=None, body=b"", reason=None, gzip=False, truncate_to=None,
          delay=0, reset=False, close=False, chunked=False, body_file=None, raw=None)
    Request                              .method .path .version .headers .body .body_length
                                         .body_read .trailers .chunked .host .sni .connection
                                         .index .expect_continue_sent .protocol
    Headers                              case-insensitive: h[name], .get(name), .get_all(name)
    Stack(workdir=None, auth=True)       context manager: .ca .moto .github .codeload .proxy
                                         .function_env(**overrides) .s3 .create_bucket(name,
                                         region=None) .put_object .get_object .list_objects
                                         .clear_fakes()
    module_stack(bucket=DEFAULT_BUCKET, **stack_kwargs)
                                         a started Stack for setUpModule, stopped with the
                                         module, its bucket created (bucket=None: none)
    RecordingRelay(stack) (harness.relay): takes the stack's AWS routes and keeps each
                                         request (.requests, headers and bodies) while moto
                                         answers it; .clear() .stop(), context manager
    FakeGitHub(owner) (harness.fake_github): repositories with head commits behind the
                                         stack's fake API and archive hosts: commits/HEAD
                                         with ETag and 304, zipballs with the commit as zip
                                         comment; .install(stack) .add .move .head .etag
                                         .archive .commit_requests
    GitServer(ca, root) (harness.git_server): `git http-backend` per request as github.com,
                                         every header passed as HTTP_*; .install(stack)
                                         .private .fault .requests; make_repository, refs_of
    FakeGitHubApp(client_id, installation_id, token_life) (harness.fake_github_app): the
                                         App sign-in: checks the JWT of the token exchange
                                         with the App's public key, issues installation
                                         tokens and refuses expired ones; .guard(handler)
                                         .private_key_pem(pkcs8) .exchanges .uses .refusals
    free_port(), wait_until(predicate, timeout=10, interval=0.05, message=None),
    ProcessGroup, processes (the shared ProcessGroup: .spawn(args, **popen_kwargs),
    .kill(proc), .kill_all()), bin_path(name), s3_hostnames(regions),
    archive_bytes(size, seed) (test archives that differ per seed)

Every child process is started through `processes` and killed by PID (its process group)
when its owner stops, and at interpreter exit in any case; children spawned from the main
thread also get PR_SET_PDEATHSIG, so a SIGKILLed test takes them along. moto needs about
0.6-1 s to start (bounded at 20 s) and 0.1 s to reset.
"""

from .ca import TestCA
from .fake_github import FakeGitHub
from .fake_github_app import FakeGitHubApp
from .fake_https import FakeHttpsServer, Headers, Reply, Request
from .moto_s3 import S3_REGIONS, MotoS3, s3_hostnames
from .proxy import ConnectProxy, ProxyRequest
from .stack import CODELOAD_HOST, DEFAULT_BUCKET, DEFAULT_TOKEN, GITHUB_API_HOST, Stack, module_stack
from .util import ProcessGroup, WaitTimeout, archive_bytes, bin_path, free_port, processes, wait_until

__all__ = [
    "TestCA", "FakeGitHub", "FakeGitHubApp", "FakeHttpsServer", "Headers", "Reply", "Request", "S3_REGIONS", "MotoS3", "s3_hostnames",
    "ConnectProxy", "ProxyRequest", "CODELOAD_HOST", "DEFAULT_BUCKET", "DEFAULT_TOKEN",
    "GITHUB_API_HOST", "Stack", "module_stack", "ProcessGroup", "WaitTimeout", "bin_path", "free_port", "processes",
    "wait_until",
]
