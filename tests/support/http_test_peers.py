#!/usr/bin/env python3
"""Network peers for the HTTP client tests, all on loopback: an HTTP/HTTPS
server with scripted answers, a SOCKS5 proxy, an HTTP proxy and a DNS server.
Each prints "PORT <n>" once it listens and appends one JSON line per request
it served to its log file, so a test can tell what really went through it.

  http_test_peers.py http      --log F [--bind A] [--port N] [--cert C --key K] [--fixtures DIR]
  http_test_peers.py socks5    --log F [--bind A] [--port N]
  http_test_peers.py httpproxy --log F [--bind A] [--port N]
  http_test_peers.py dns       --log F [--bind A] [--port N] [--map name=ip ...]
"""

import argparse
import base64
import gzip
import http.server
import json
import os
import select
import socket
import socketserver
import ssl
import struct
import sys
import threading
import time
import urllib.parse
import zlib

LOG_LOCK = threading.Lock()
LOG_PATH = None
LOG_FILE = None

LAST_MODIFIED = "Wed, 21 Oct 2015 07:28:00 GMT"
ETAG = '"v1"'


def log(record):
    # One handle for the peer's life (opened for appending, each record
    # flushed at once), not an open and close per record: a responder logs
    # every query it answers.
    global LOG_FILE
    line = json.dumps(record) + "\n"
    with LOG_LOCK:
        if LOG_FILE is None:
            LOG_FILE = open(LOG_PATH, "a")
        LOG_FILE.write(line)
        LOG_FILE.flush()


def announce(port):
    sys.stdout.write("PORT %d\n" % port)
    sys.stdout.flush()


def body_of(size):
    pattern = b"abcdefghijklmnopqrstuvwxyz0123456789\n"
    reps = size // len(pattern) + 1
    return (pattern * reps)[:size]


# ---------------------------------------------------------------- HTTP server

FLAKY = {}
FLAKY_LOCK = threading.Lock()


# ---------------------------------------------------------------- named fixtures
#
# /fixture/<name> (and /fixture/v2/<name>, as the service API asks for it
# under settings.api "v2") serves <DIR>/<name>.body as it stands (raw gzip, NUL bytes
# and all) with the answer <DIR>/<name>.json describes, read at each request
# so a test can change it between fetches:
#   {"status": 200, "headers": {"name": "value"}, "stall": seconds,
#    "drop": true (close the connection unanswered),
#    "hold": path (no answer while that file exists, for at most 600 s: a
#    test opens the gate when it has seen what it waited for),
#    "endless": true (no length announced; the body again and again until
#    the client hangs up, or ENDLESS_MAX bytes went)}
# A missing .json means 200 without extra headers; a missing body means "".

FIXTURE_DIR = None
HOLD_LIMIT_S = 600


def serve_fixture(handler, name):
    if FIXTURE_DIR is None or "/" in name or name.startswith("."):
        return handler.reply(404, b"no fixture")
    base = os.path.join(FIXTURE_DIR, name)
    meta = {}
    try:
        with open(base + ".json") as f:
            meta = json.load(f)
    except (OSError, ValueError):
        meta = {}
    try:
        with open(base + ".body", "rb") as f:
            body = f.read()
    except OSError:
        body = b""
    if meta.get("stall"):
        time.sleep(float(meta["stall"]))
    if meta.get("hold"):
        deadline = time.monotonic() + HOLD_LIMIT_S
        while os.path.exists(meta["hold"]) and time.monotonic() < deadline:
            time.sleep(0.05)
    if meta.get("drop"):
        handler.close_connection = True
        try:
            handler.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        return None
    if meta.get("endless"):
        return serve_endless(handler, int(meta.get("status", 200)), body or b"x", meta.get("headers") or {})
    return handler.reply(int(meta.get("status", 200)), body, meta.get("headers") or {})


# An endless answer stops here at the latest, so a client that never hangs
# up cannot keep the peer writing for ever.
ENDLESS_MAX = 1 << 30


def serve_endless(handler, status, body, headers):
    handler.send_response(status)
    for name, value in headers.items():
        handler.send_header(name, value)
    handler.send_header("Connection", "close")
    handler.end_headers()
    handler.close_connection = True
    chunk = body * max(1, 65536 // len(body))
    sent = 0
    try:
        while sent < ENDLESS_MAX:
            handler.wfile.write(chunk)
            sent += len(chunk)
    except OSError:
        pass
    return None


# ------------------------------------------------------- DPI test targets
#
#   /dpi/<id>   4 KiB at once; or, when <id> is a line of <DIR>/dpi-throttle.body,
#               what a DPI box does to a flow it throttles: the headers, then
#               one byte every 200 ms of a body that never completes.


def dpi_throttled(name):
    try:
        with open(os.path.join(FIXTURE_DIR or "", "dpi-throttle.body")) as f:
            return name in [line.strip() for line in f]
    except OSError:
        return False


def serve_dpi_target(handler, name):
    if not dpi_throttled(name):
        return handler.reply(200, body_of(4096))
    handler.send_response(200)
    handler.send_header("Content-Length", "1048576")
    handler.end_headers()
    try:
        for _ in range(600):
            handler.wfile.write(b"d")
            handler.wfile.flush()
            time.sleep(0.2)
    except OSError:
        pass
    handler.close_connection = True
    return None


# ------------------------------------------------------- list servers (lists)
#
#   /body/<name>?b=<text>[&v=<version>]  the text, with ETag "<version>" and a
#                                        fixed Last-Modified; 304 when the
#                                        request names that ETag or date
#   /cut/<n>                             announces n + 100 bytes, sends n, closes


def serve_list_route(handler, kind, parts, query):
    """Answers the list-server routes; False when the path is not one."""
    if kind == "body":
        text = query.get("b", [""])[0].encode()
        etag = '"%s"' % query.get("v", ["1"])[0]
        inm = handler.headers.get("If-None-Match")
        ims = handler.headers.get("If-Modified-Since")
        if (inm and inm == etag) or (not inm and ims and ims == LAST_MODIFIED):
            handler.reply(304, headers={"ETag": etag, "Last-Modified": LAST_MODIFIED, "Content-Length": "0"})
            return True
        handler.reply(200, text, {"ETag": etag, "Last-Modified": LAST_MODIFIED})
        return True
    if kind == "cut":
        sent = int(parts[1])
        handler.send_response(200)
        handler.send_header("Content-Length", str(sent + 100))
        handler.end_headers()
        try:
            handler.wfile.write(body_of(sent))
            handler.wfile.flush()
            handler.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        handler.close_connection = True
        return True
    return False


# ------------------------------------------------------ fake maker API (lists)
#
#   /maker/v2/community-lists                  the community index
#   /maker/v2/community-lists/resources        the resources document (the
#                                              fixture "community-resources"
#                                              when the test wrote one)
#   /maker/v2/community-lists/<name>[&type=t]  domains, or ranges of type t
#                                              (community_list_file)
#   /maker/v2/geoip                            the GeoIP index
#   /maker/v2/geoip/<code>_v<n>.json           the ranges of a code
#   /maker[/v2]/dns/configs                    <fixtures>/dns-configs.json
#   /maker[/v2]/version                        the fixture "version" (no identity asked)
# Every request must carry mac= and gen= (403 otherwise); answers carry an
# ETag and are 304 when the request names it.

MAKER_LISTS = [
    {"name": "ads", "label": "Ads", "has_domains": True, "has_subnets": False},
    {"name": "messengers", "label": "Messengers", "category": "chat"},
    {"name": "video", "has_domains": True, "has_subnets": True},
]
MAKER_GEOIP = {"codes": [
    {"code": "de", "label": "Germany", "ipv4_url": "/de_v4.json", "ipv6_url": "/de_v6.json", "version": 3},
    {"code": "fr", "label": "France", "ipv4_url": "/fr_v4.json", "ipv6_url": ""},
    {"code": 7, "label": "number"},
]}


def community_list_file(name, kind):
    """One file of a community list as the service gives it: an object of
    groups, each a service's entries under its main domain; "messengers"
    holds Telegram's group and one more. Ranges of type "ipv4" or "ipv6",
    else domains."""
    groups = ["telegram.org", "messengers.example"] if name == "messengers" else [name + ".example"]

    def entries(i, group):
        if kind == "ipv4":
            return ["10.%d.%d.0/24" % (len(name), i), "10.%d.%d.7" % (len(name), 100 + i), "bad-range"]
        if kind == "ipv6":
            return ["2001:db8:%x:%x::/64" % (len(name), i)]
        return [group]
    return {group: entries(i, group) for i, group in enumerate(groups)}


def maker_answer(parts, query):
    if parts[:2] == ["v2", "community-lists"]:
        rest = parts[2:]
        if not rest:
            return {"base_url": "https://lists.example", "lists": MAKER_LISTS}
        if rest == ["resources"]:
            return {"ads": {"count": 1}, "video": {"count": 2}}
        name = rest[0]
        if len(rest) != 1 or name not in [e["name"] for e in MAKER_LISTS]:
            return None
        return community_list_file(name, query.get("type", [""])[0])
    if parts[:2] == ["v2", "geoip"]:
        rest = parts[2:]
        if not rest:
            return MAKER_GEOIP
        if len(rest) == 1 and rest[0] in ("de_v4.json", "fr_v4.json"):
            return ["5.%d.0.0/16" % (1 if rest[0].startswith("de") else 2)]
        if rest == ["de_v6.json"]:
            return ["2a00:1::/32"]
    return None


# The service's zapret2 and DPI endpoints answer from named fixtures.
MAKER_FIXTURES = {
    ("v2", "zapret2Config"): "zapret2-config",
    ("v2", "zapret2", "blob"): "zapret2-blob",
    ("v2", "zapret2", "lua"): "zapret2-lua",
    ("v2", "dpiurl"): "dpiurl",
}


# Routes whose built-in answer a test may replace with a named fixture.
MAKER_OWN_ANSWERS = {
    ("v2", "community-lists", "resources"): "community-resources",
}


def warp_key():
    return base64.b64encode(os.urandom(32)).decode()


def serve_warp(handler):
    """The WARP generator: a fixture "warp" when the test wrote one, else a
    fresh configuration (new keys each time) whose endpoint is the text of
    the fixture "warp-endpoint" (default 192.0.2.10:2408)."""
    if FIXTURE_DIR and os.path.exists(os.path.join(FIXTURE_DIR, "warp.body")):
        return serve_fixture(handler, "warp")
    endpoint = "192.0.2.10:2408"
    try:
        with open(os.path.join(FIXTURE_DIR or "", "warp-endpoint.body")) as f:
            endpoint = f.read().strip() or endpoint
    except OSError:
        pass
    config = "\n".join([
        "[Interface]", "PrivateKey = " + warp_key(), "Address = 172.16.0.2/32, 2606:4700:110:8a36::2/128",
        "DNS = 1.1.1.1", "MTU = 1280", "Jc = 4", "Jmin = 40", "Jmax = 70", "S1 = 0", "S2 = 0",
        "H1 = 1", "H2 = 2", "H3 = 3", "H4 = 4", "", "[Peer]", "PublicKey = " + warp_key(),
        "AllowedIPs = 0.0.0.0/0, ::/0", "Endpoint = " + endpoint, ""])
    return handler.reply(200, json.dumps({"status": "success", "config": config}).encode())


def serve_maker(handler, parts, query):
    if parts[-1:] == ["version"]:
        return serve_fixture(handler, "version")
    if not query.get("mac", [""])[0] or not query.get("gen", [""])[0]:
        return handler.reply(403, b"no identity")
    if tuple(parts) in MAKER_FIXTURES:
        return serve_fixture(handler, MAKER_FIXTURES[tuple(parts)])
    if parts[-1:] == ["generate"] and parts[-2:-1] in (["warp"], ["warp-test"]):
        return serve_warp(handler)
    if parts[-2:] == ["dns", "configs"]:
        # The DNS catalogs as the test last wrote them, no ETag: they change
        # between requests.
        try:
            with open(os.path.join(FIXTURE_DIR or "", "dns-configs.json"), "rb") as f:
                return handler.reply(200, f.read())
        except OSError:
            return handler.reply(404, b"unknown")
    if tuple(parts) in MAKER_OWN_ANSWERS and FIXTURE_DIR and \
            os.path.exists(os.path.join(FIXTURE_DIR, MAKER_OWN_ANSWERS[tuple(parts)] + ".body")):
        return serve_fixture(handler, MAKER_OWN_ANSWERS[tuple(parts)])
    answer = maker_answer(parts, query)
    if answer is None:
        return handler.reply(404, b"unknown")
    if handler.headers.get("If-None-Match") == ETAG:
        return handler.reply(304, headers={"ETag": ETAG, "Content-Length": "0"})
    return handler.reply(200, json.dumps(answer).encode(), {"ETag": ETAG})


# ------------------------------------------------ fake list repository (v1)
#
#   /repo/release.json                 the latest release: its assets
#   /repo/download/<name>.srs          a binary rule set of a listed asset
#   /repo/subnets/ipv4|ipv6/<name>.lst plain ranges of a list with "_ipcidr"
# /repo-html/... is the same repository whose downloads answer 200 with an
# error page instead of a rule set.

REPO_ASSETS = ["video.srs", "video_ipcidr.mrs", "video_ip.srs", "ads.srs", "notes.txt"]


def serve_repo(handler, parts, html_downloads=False):
    if html_downloads and parts and parts[0] == "download":
        return handler.reply(200, b"<html>rate limited</html>")
    if parts == ["release.json"]:
        return handler.reply(200, json.dumps({"assets": [{"name": a} for a in REPO_ASSETS]}).encode())
    if len(parts) == 2 and parts[0] == "download" and parts[1] in REPO_ASSETS and parts[1].endswith(".srs"):
        return handler.reply(200, b"SRS\x03" + zlib.compress(parts[1].encode()))
    if len(parts) == 3 and parts[0] == "subnets" and parts[2].endswith(".lst"):
        name = parts[2][:-4]
        if name + "_ipcidr.mrs" in REPO_ASSETS:
            ranges = "10.9.0.0/16\n" if parts[1] == "ipv4" else "2001:db8:9::/48\n"
            return handler.reply(200, ranges.encode())
    return handler.reply(404, b"unknown")


# ------------------------------------------------ release site (installs)
#
# A source forge's release pages over the named fixtures ("~" joins the
# owner and the repository in a fixture name):
#   /<owner>/<repo>/releases/latest        302 to .../releases/tag/<tag>, the
#                                          tag being <owner>~<repo>~tag.body
#   /<owner>/<repo>/releases/tag/<tag>     200, the release page
#   /<owner>/<repo>/releases/download/<tag>/<asset>   the fixture <asset>
#   /api/v1/repos/<owner>/<repo>/releases/latest      the fixture
#                                          <owner>~<repo>~release (JSON)


def serve_release_site(handler, parts):
    if FIXTURE_DIR is None:
        return False
    if len(parts) == 7 and parts[:3] == ["api", "v1", "repos"] and parts[5:] == ["releases", "latest"]:
        serve_fixture(handler, "%s~%s~release" % (parts[3], parts[4]))
        return True
    if len(parts) < 4 or parts[2] != "releases":
        return False
    owner, repo = parts[0], parts[1]
    if parts[3:] == ["latest"]:
        try:
            with open(os.path.join(FIXTURE_DIR, "%s~%s~tag.body" % (owner, repo))) as f:
                tag = f.read().strip()
        except OSError:
            handler.reply(404, b"no release")
            return True
        handler.reply(302, b"moved", {"Location": "/%s/%s/releases/tag/%s" % (owner, repo, tag)})
        return True
    if len(parts) == 5 and parts[3] == "tag":
        handler.reply(200, b"release page")
        return True
    if len(parts) == 6 and parts[3] == "download":
        serve_fixture(handler, parts[5])
        return True
    return False


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def reply(self, code, body=b"", headers=None, send_body=True):
        self.send_response(code)
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        if not headers or "Content-Length" not in headers:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if send_body and self.command != "HEAD" and body:
            self.wfile.write(body)

    def handle_any(self):
        parsed = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(parsed.query)
        parts = [p for p in parsed.path.split("/") if p]
        length = int(self.headers.get("Content-Length") or 0)
        request_body = self.rfile.read(length).decode("latin-1") if length else ""
        log({
            "t": time.time(),
            "method": self.command,
            "path": self.path,
            "host": self.headers.get("Host", ""),
            "headers": {k: v for k, v in self.headers.items()},
            "body": request_body,
        })
        if not parts:
            return self.reply(200, b"root")
        if parts[-1] == "generate_204" and parts[0] != "status":
            return self.reply(204)
        kind = parts[0]
        if serve_release_site(self, parts):
            return
        if kind == "fixture" and len(parts) == 2:
            return serve_fixture(self, parts[1])
        if kind == "fixture" and len(parts) == 3 and parts[1] == "v2":
            return serve_fixture(self, parts[2])  # the service API's v2 path of the same fixture
        if kind == "file":
            size = int(parts[1])
            inm = self.headers.get("If-None-Match")
            ims = self.headers.get("If-Modified-Since")
            if (inm and inm == ETAG) or (ims and ims == LAST_MODIFIED):
                return self.reply(304, headers={"ETag": ETAG, "Last-Modified": LAST_MODIFIED,
                                                "Content-Length": "0"})
            return self.reply(200, body_of(size), {"ETag": ETAG, "Last-Modified": LAST_MODIFIED})
        if kind == "nocache":
            return self.reply(200, body_of(int(parts[1])))
        if kind == "big":
            size = int(parts[1])
            self.send_response(200)
            self.send_header("Content-Length", str(size))
            self.end_headers()
            if self.command == "HEAD":
                return
            chunk = b"x" * 1048576
            left = size
            try:
                while left > 0:
                    n = min(left, len(chunk))
                    self.wfile.write(chunk[:n])
                    left -= n
            except OSError:
                pass
            return
        if kind == "redirect":
            hops = int(parts[1])
            target = query.get("to", [None])[0]
            code = int(query.get("code", ["302"])[0])
            if hops > 0:
                rest = "?" + parsed.query if parsed.query else ""
                return self.reply(code, b"moved", {"Location": "/redirect/%d%s" % (hops - 1, rest)})
            if target:
                return self.reply(code, b"moved", {"Location": target})
            return self.reply(200, b"done")
        if kind == "goto":
            return self.reply(302, b"moved", {"Location": query["url"][0]})
        if kind == "status":
            code = int(parts[1])
            return self.reply(code, ("status %d" % code).encode())
        if kind == "always304":
            return self.reply(304, headers={"Content-Length": "0"})
        if kind == "empty":
            return self.reply(200, b"")
        if kind == "headers":
            text = "".join("%s: %s\n" % (k, v) for k, v in self.headers.items())
            return self.reply(200, text.encode())
        if kind == "echo":
            return self.reply(200, ("%s %s" % (self.command, request_body)).encode())
        if kind == "gzip":
            raw = body_of(int(parts[1]) if len(parts) > 1 else 4096)
            return self.reply(200, gzip.compress(raw), {"Content-Encoding": "gzip",
                                                        "Content-Type": "text/plain"})
        if kind == "stall":
            time.sleep(float(parts[1]) if len(parts) > 1 else 30)
            return self.reply(200, b"late")
        if kind == "slow":
            # Headers at once, then one byte every 100 ms.
            total = int(parts[1]) if len(parts) > 1 else 100
            self.send_response(200)
            self.send_header("Content-Length", str(total))
            self.end_headers()
            try:
                for _ in range(total):
                    self.wfile.write(b"s")
                    self.wfile.flush()
                    time.sleep(0.1)
            except OSError:
                pass
            return
        if kind == "flaky":
            # /flaky/<key>/<failures>/<code>: the first <failures> requests of
            # <key> fail with <code> (0: the connection closes unanswered).
            key, failures, code = parts[1], int(parts[2]), int(parts[3])
            with FLAKY_LOCK:
                seen = FLAKY.get(key, 0)
                FLAKY[key] = seen + 1
            if seen < failures:
                if code == 0:
                    self.close_connection = True
                    try:
                        self.connection.shutdown(socket.SHUT_RDWR)
                    except OSError:
                        pass
                    return
                return self.reply(code, b"fail")
            return self.reply(200, ("ok %s" % key).encode())
        if kind == "maker":
            return serve_maker(self, parts[1:], query)
        if kind == "dpi" and len(parts) == 2:
            return serve_dpi_target(self, parts[1])
        if kind in ("repo", "repo-html"):
            return serve_repo(self, parts[1:], kind == "repo-html")
        if serve_list_route(self, kind, parts, query):
            return
        return self.reply(404, b"not found")

    do_GET = handle_any
    do_HEAD = handle_any
    do_POST = handle_any
    do_PUT = handle_any
    do_DELETE = handle_any


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    tls = None

    def finish_request(self, request, client_address):
        if self.tls is not None:
            try:
                request = self.tls.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError):
                return
        self.RequestHandlerClass(request, client_address, self)


def run_http(args):
    server = Server((args.bind, args.port), Handler)
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        server.tls = ctx
    announce(server.server_address[1])
    server.serve_forever()


# ---------------------------------------------------------------- proxies

def relay(a, b):
    socks = [a, b]
    try:
        while True:
            readable, _, _ = select.select(socks, [], [], 60)
            if not readable:
                return
            for s in readable:
                data = s.recv(65536)
                if not data:
                    return
                (b if s is a else a).sendall(data)
    except OSError:
        pass
    finally:
        for s in socks:
            try:
                s.close()
            except OSError:
                pass


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise OSError("short read")
        data += chunk
    return data


class Socks5Handler(socketserver.BaseRequestHandler):
    def handle(self):
        c = self.request
        try:
            ver, nmethods = recv_exact(c, 2)
            recv_exact(c, nmethods)
            if ver != 5:
                return
            c.sendall(b"\x05\x00")
            ver, cmd, _, atyp = recv_exact(c, 4)
            if atyp == 1:
                host = socket.inet_ntoa(recv_exact(c, 4))
                kind = "ipv4"
            elif atyp == 3:
                host = recv_exact(c, recv_exact(c, 1)[0]).decode()
                kind = "domain"
            elif atyp == 4:
                host = socket.inet_ntop(socket.AF_INET6, recv_exact(c, 16))
                kind = "ipv6"
            else:
                return
            port = struct.unpack("!H", recv_exact(c, 2))[0]
            log({"kind": "socks5", "atyp": kind, "host": host, "port": port})
            if cmd != 1:
                c.sendall(b"\x05\x07\x00\x01\x00\x00\x00\x00\x00\x00")
                return
            try:
                upstream = socket.create_connection((host, port), timeout=5)
            except OSError:
                c.sendall(b"\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00")
                return
            upstream.settimeout(None)
            c.sendall(b"\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00")
            relay(c, upstream)
        except OSError:
            pass


class HttpProxyHandler(socketserver.StreamRequestHandler):
    def handle(self):
        try:
            line = self.rfile.readline(65537).decode("latin-1").rstrip("\r\n")
            method, target, version = line.split(" ", 2)
            headers = []
            while True:
                h = self.rfile.readline(65537).decode("latin-1")
                if h in ("\r\n", "\n", ""):
                    break
                headers.append(h.rstrip("\r\n"))
            log({"kind": "http", "method": method, "target": target})
            if method == "CONNECT":
                host, port = target.rsplit(":", 1)
                upstream = socket.create_connection((host.strip("[]"), int(port)), timeout=5)
                upstream.settimeout(None)
                self.connection.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
                relay(self.connection, upstream)
                return
            url = urllib.parse.urlsplit(target)
            upstream = socket.create_connection((url.hostname, url.port or 80), timeout=5)
            upstream.settimeout(None)
            path = url.path or "/"
            if url.query:
                path += "?" + url.query
            kept = [h for h in headers if not h.lower().startswith(("proxy-", "connection"))]
            request = "%s %s %s\r\n%s\r\nConnection: close\r\n\r\n" % (method, path, version, "\r\n".join(kept))
            upstream.sendall(request.encode("latin-1"))
            relay(self.connection, upstream)
        except (OSError, ValueError):
            pass


class TcpServer(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True


def run_proxy(args, handler):
    server = TcpServer((args.bind, args.port), handler)
    announce(server.server_address[1])
    server.serve_forever()


# ---------------------------------------------------------------- DNS

def run_dns(args):
    names = {}
    for item in args.map or []:
        name, ip = item.split("=", 1)
        names[name.lower().rstrip(".")] = ip
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((args.bind, args.port))
    announce(sock.getsockname()[1])
    while True:
        data, peer = sock.recvfrom(512)
        try:
            qid, flags, qd = struct.unpack("!HHH", data[:6])
            pos, labels = 12, []
            while data[pos] != 0:
                n = data[pos]
                labels.append(data[pos + 1:pos + 1 + n].decode())
                pos += 1 + n
            qtype = struct.unpack("!H", data[pos + 1:pos + 3])[0]
            question = data[12:pos + 5]
            name = ".".join(labels).lower()
            log({"kind": "dns", "name": name, "type": qtype})
            ip = names.get(name)
            if ip and qtype == 1:
                answer = b"\xc0\x0c" + struct.pack("!HHIH", 1, 1, 60, 4) + socket.inet_aton(ip)
                reply = struct.pack("!HHHHHH", qid, 0x8180, 1, 1, 0, 0) + question + answer
            else:
                reply = struct.pack("!HHHHHH", qid, 0x8183, 1, 0, 0, 0) + question
            sock.sendto(reply, peer)
        except (IndexError, struct.error, UnicodeDecodeError):
            continue


# ---------------------------------------------------------------- DNS responders
# `dnsx`: one DNS responder per transport (udp, tcp, dot, doh) that answers
# A queries of the mapped names after --latency-ms, every query on its own
# thread; --fail silent never answers, --fail servfail answers SERVFAIL and
# --fail refused REFUSED. With --control FILE the responder reads FILE at
# each query, {"fail": "<mode>", "latency_ms": <n>}, so a test switches a
# running responder; members the file lacks (or an unreadable file) keep the
# command line's values.

DNSX_RCODES = {"servfail": 2, "refused": 5}


def dnsx_mode(args):
    fail, latency_ms = args.fail, args.latency_ms
    if args.control:
        try:
            with open(args.control) as f:
                control = json.load(f)
            fail = control.get("fail", fail)
            latency_ms = int(control.get("latency_ms", latency_ms))
        except (OSError, ValueError, AttributeError, TypeError):
            pass
    return fail, latency_ms


def dnsx_answer(args, names, data, mode=None):
    qid = data[:2]
    pos, labels = 12, []
    while data[pos] != 0:
        n = data[pos]
        labels.append(data[pos + 1:pos + 1 + n].decode())
        pos += 1 + n
    qtype = struct.unpack("!H", data[pos + 1:pos + 3])[0]
    question = data[12:pos + 5]
    name = ".".join(labels).lower()
    fail, latency_ms = mode or dnsx_mode(args)
    log({"kind": "dnsx", "transport": args.transport, "name": name, "type": qtype, "t": time.time(), "fail": fail})
    if latency_ms:
        time.sleep(latency_ms / 1000.0)
    if fail == "silent":
        return None
    ip = names.get(name)
    if fail not in DNSX_RCODES and ip and qtype == 1:
        answer = b"\xc0\x0c" + struct.pack("!HHIH", 1, 1, 60, 4) + socket.inet_aton(ip)
        return qid + struct.pack("!HHHHH", 0x8180, 1, 1, 0, 0) + question + answer
    rcode = DNSX_RCODES.get(fail, 3)
    return qid + struct.pack("!HHHHH", 0x8180 | rcode, 1, 0, 0, 0) + question


def dnsx_stream(args, names, conn):
    try:
        while True:
            head = recv_exact(conn, 2)
            if not head:
                return
            reply = dnsx_answer(args, names, recv_exact(conn, struct.unpack("!H", head)[0]))
            if reply is None:
                time.sleep(3600)
                return
            conn.sendall(struct.pack("!H", len(reply)) + reply)
    except (OSError, IndexError, struct.error, UnicodeDecodeError):
        return
    finally:
        conn.close()


def dnsx_doh(args, names, conn):
    # HTTP/1.1 with keep-alive: requests are answered on one connection until
    # the client closes it or asks for "Connection: close".
    try:
        f = conn.makefile("rb")
        while True:
            request = f.readline()
            if not request:
                return
            length, close = 0, False
            while True:
                line = f.readline()
                if line in (b"\r\n", b"\n", b""):
                    break
                lower = line.lower()
                if lower.startswith(b"content-length:"):
                    length = int(line.split(b":", 1)[1])
                if lower.startswith(b"connection:") and b"close" in lower:
                    close = True
            reply = dnsx_answer(args, names, f.read(length))
            if reply is None:
                time.sleep(3600)
                return
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/dns-message\r\nContent-Length: %d\r\n"
                         b"Connection: %s\r\n\r\n" % (len(reply), b"close" if close else b"keep-alive") + reply)
            if close:
                return
    except (OSError, IndexError, ValueError, struct.error, UnicodeDecodeError):
        return
    finally:
        conn.close()


def run_dnsx(args):
    import ssl
    import threading
    names = {}
    for item in args.map or []:
        name, ip = item.split("=", 1)
        names[name.lower().rstrip(".")] = ip
    if args.transport == "udp":
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.bind((args.bind, args.port))
        announce(sock.getsockname()[1])

        def one(data, peer, mode):
            try:
                reply = dnsx_answer(args, names, data, mode)
                if reply is not None:
                    sock.sendto(reply, peer)
            except (IndexError, struct.error, UnicodeDecodeError):
                pass
        while True:
            data, peer = sock.recvfrom(512)
            # Only a query that waits before its answer gets its own thread,
            # so it holds up no other; the rest are answered at once, as a
            # resolver answers from memory.
            mode = dnsx_mode(args)
            if mode[1]:
                threading.Thread(target=one, args=(data, peer, mode), daemon=True).start()
            else:
                one(data, peer, mode)
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind((args.bind, args.port))
    sock.listen(64)
    announce(sock.getsockname()[1])
    context = None
    if args.transport in ("dot", "doh"):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
    handler = dnsx_doh if args.transport == "doh" else dnsx_stream

    def serve(conn):
        # Replies go out at once, as from a real resolver: without this the
        # reply waits on the client's delayed acknowledgement (about 40 ms).
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if context is not None:
            try:
                conn = context.wrap_socket(conn, server_side=True)
            except (OSError, ssl.SSLError):
                conn.close()
                return
        handler(args, names, conn)
    while True:
        conn, _ = sock.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


def main():
    global LOG_PATH
    parser = argparse.ArgumentParser()
    parser.add_argument("kind", choices=["http", "socks5", "httpproxy", "dns", "dnsx"])
    parser.add_argument("--transport", default="udp", choices=["udp", "tcp", "dot", "doh"])
    parser.add_argument("--latency-ms", type=int, default=0)
    parser.add_argument("--fail", default="none", choices=["none", "silent", "servfail", "refused"])
    parser.add_argument("--control")
    parser.add_argument("--log", required=True)
    parser.add_argument("--bind", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--map", action="append")
    parser.add_argument("--fixtures")
    args = parser.parse_args()
    LOG_PATH = args.log
    if args.fixtures:
        global FIXTURE_DIR
        FIXTURE_DIR = args.fixtures
    open(LOG_PATH, "a").close()
    if args.kind == "http":
        run_http(args)
    elif args.kind == "socks5":
        run_proxy(args, Socks5Handler)
    elif args.kind == "httpproxy":
        run_proxy(args, HttpProxyHandler)
    elif args.kind == "dnsx":
        run_dnsx(args)
    else:
        run_dns(args)


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        pass
