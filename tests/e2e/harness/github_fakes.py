"""Handlers for the stack's fake GitHub hosts serving one owner's repositories.

    serve_repositories(stack, owner, archives)
        archives: a callable giving {repository name: archive bytes}, asked at each request
        (so a test may replace its dict at any time). The API host redirects the zipball
        lookup of each of them to codeload.github.com, which serves the bytes; any other
        lookup is a 404 with GitHub's JSON body."""

import re

from .fake_https import Reply

_LOOKUP = re.compile(r"/repos/([^/]*)/([^/]*)/zipball")


def serve_repositories(stack, owner, archives):
    def github_api(request):
        match = _LOOKUP.fullmatch(request.path)
        if match and match.group(1) == owner and match.group(2) in archives():
            return Reply(302, {"Location": f"https://codeload.github.com/{owner}/{match.group(2)}/zip/main"})
        return Reply(404, {"Content-Type": "application/json"}, b'{"message":"Not Found"}')

    def archive_host(request):
        return Reply(200, {"Content-Type": "application/zip"}, archives()[request.path.split("/")[2]])

    stack.github.handler = github_api
    stack.codeload.handler = archive_host
