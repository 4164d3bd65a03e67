#!/usr/bin/env python3
"""An S3 upstream that speaks the gateway's transparent-mode protocol, for tests.

It stands where the upstream store stands in transparent mode and does what that store does:

- A request carrying the four X-Ostrel-Proxy headers comes from the gateway. Their signature (an
  HMAC-SHA-256 under the gateway's secret over forwarded host, timestamp, method and decoded path)
  is checked in constant time, within a time window; any fault is answered 403.
- The client's own SigV4 signature (header or presigned) is checked with botocore, an implementation
  independent of the gateway's, against the host the client addressed: X-Ostrel-Forwarded-Host for
  a proxied request, Host otherwise. Signed aws-chunked bodies have their chunk chain checked too.
  A bad or unknown signature is answered 403.
- Anonymous requests are allowed only on the buckets named public; others get 403.
- A client named as one without object reads may list buckets and do everything else, but its GETs
  and HEADs of objects get 403, as a bucket policy that allows listing but not reading would.
- Everything allowed is forwarded to moto, path style. This upstream is the one authority: at start
  it switches moto's own signature check off (that check has gaps of its own, such as "/" in query
  values, that deny correctly signed requests), and it signs what it forwards with the gateway's
  key only because moto applies object ACLs to unsigned requests.
- A 2xx answer to a proxied request of a client with valid credentials carries
  X-Ostrel-Proxy-Signing-Keys: the client's signing key for the request's date and region, as a JSON
  array sealed with AES-256-GCM under SHA-256 of the gateway's secret, the client's access key as
  additional data, in standard Base64 of nonce || ciphertext || tag.
- Virtual-host requests (bucket.<vhost-domain>) are mapped to path style.

Test hooks under /__test/ (no bucket name can start with "_"): GET /__test/requests gives what was
seen as JSON, POST /__test/reset forgets it. POST /__test/signing-keys with the body "tampered"
(one bit of the sealed bytes flipped), "truncated" (cut to fewer bytes than a sealed value has) or
"intact" (the default) spoils the signing-keys headers of the answers that follow, so that a
gateway can be shown to ignore them. POST /__test/hold with the body "on" holds every GET that
arrives after it (seen, not yet forwarded) until the same hook is called with "off", which lets
them all go on; a test gathers a gateway's concurrent requests behind one held upstream GET that
way. A held GET waits at most 60 seconds.

On start it prints "listening on http://127.0.0.1:<port>" on standard output. It serves until it
is terminated.
"""

import argparse
import base64
import dataclasses
import datetime
import hashlib
import hmac
import http.client
import http.server
import json
import os
import sys
import threading
import time
import urllib.parse
from xml.sax.saxutils import escape

from botocore.auth import S3SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

PROXY_HOST = "X-Ostrel-Forwarded-Host"
PROXY_ACCESS_KEY = "X-Ostrel-Proxy-Access-Key"
PROXY_TIMESTAMP = "X-Ostrel-Proxy-Timestamp"
PROXY_SIGNATURE = "X-Ostrel-Proxy-Signature"
PROXY_HEADERS = (PROXY_HOST, PROXY_ACCESS_KEY, PROXY_TIMESTAMP, PROXY_SIGNATURE)
SIGNING_KEYS = "X-Ostrel-Proxy-Signing-Keys"

HOP_BY_HOP = {"connection", "keep-alive", "proxy-authenticate", "proxy-authorization",
              "proxy-connection", "te", "trailer", "transfer-encoding", "upgrade"}
PRESIGN_PARAMS = {"X-Amz-Algorithm", "X-Amz-Credential", "X-Amz-Date", "X-Amz-Expires",
                  "X-Amz-SignedHeaders", "X-Amz-Signature", "X-Amz-Security-Token"}
STREAMING_SIGNED = "STREAMING-AWS4-HMAC-SHA256-PAYLOAD"
STREAMING_PREFIX = "STREAMING-"
EMPTY_SHA256 = hashlib.sha256(b"").hexdigest()
MAX_SKEW = 15 * 60  # seconds, for request dates and proxy timestamps alike
HOLD_LIMIT = 60  # seconds a held GET waits at most


class Denied(Exception):
    """A request the upstream refuses: answered with this S3 code and status (403 by default)."""

    def __init__(self, code, message, status=403):
        super().__init__(message)
        self.code = code
        self.message = message
        self.status = status


def proxy_signature(secret, forwarded_host, timestamp, method, path):
    text = "\n".join([forwarded_host, timestamp, method, path])
    return hmac.new(secret.encode(), text.encode(), hashlib.sha256).hexdigest()


def signing_key(secret, date, region, service="s3"):
    key = ("AWS4" + secret).encode()
    for part in (date, region, service, "aws4_request"):
        key = hmac.new(key, part.encode(), hashlib.sha256).digest()
    return key


def seal_signing_keys(gateway_secret, access_key, entries):
    """The X-Ostrel-Proxy-Signing-Keys value for `entries` (dicts of date, region, key)."""
    aes = AESGCM(hashlib.sha256(gateway_secret.encode()).digest())
    nonce = os.urandom(12)
    sealed = aes.encrypt(nonce, json.dumps(entries).encode(), access_key.encode())
    return base64.b64encode(nonce + sealed).decode()


def spoil_signing_keys(value, fault):
    """`value` as the signing-keys fault `fault` of the test hook makes it."""
    if fault == "tampered":
        raw = bytearray(base64.b64decode(value))
        raw[len(raw) // 2] ^= 0x01
        return base64.b64encode(bytes(raw)).decode()
    if fault == "truncated":
        return value[:36]  # 27 bytes: less than nonce, tag and one byte
    return value


SIGNING_KEY_FAULTS = ("intact", "tampered", "truncated")


def split_query(raw_query):
    """(name, value) pairs of a raw query, percent-decoded ("+" stays "+", as S3 reads it); the
    value is None for a name without "=" ("?acl")."""
    pairs = []
    for part in raw_query.split("&") if raw_query else []:
        name, eq, value = part.partition("=")
        pairs.append((urllib.parse.unquote(name), urllib.parse.unquote(value) if eq else None))
    return pairs


def join_query(pairs):
    """A query in SigV4's encoding (RFC 3986 unreserved characters kept), in the given order."""
    quote = lambda text: urllib.parse.quote(text, safe="-_.~")
    return "&".join(quote(n) if v is None else quote(n) + "=" + quote(v) for n, v in pairs)


def parse_authorization(value):
    """(access key, date, region, service, signed header names, signature) of an Authorization."""
    scheme, _, rest = value.partition(" ")
    if scheme != "AWS4-HMAC-SHA256":
        raise Denied("AccessDenied", "unsupported authorization scheme")
    fields = {}
    for item in rest.split(","):
        name, _, field = item.strip().partition("=")
        fields[name] = field
    try:
        access_key, date, region, service, terminal = fields["Credential"].split("/")
        signed = fields["SignedHeaders"].split(";")
        signature = fields["Signature"]
    except (KeyError, ValueError):
        raise Denied("AuthorizationHeaderMalformed", "malformed authorization header")
    if terminal != "aws4_request":
        raise Denied("AuthorizationHeaderMalformed", "bad credential scope")
    return access_key, date, region, service, signed, signature


def check_date(amz_date):
    try:
        when = datetime.datetime.strptime(amz_date, "%Y%m%dT%H%M%SZ").replace(
            tzinfo=datetime.timezone.utc)
    except ValueError:
        raise Denied("AccessDenied", "unreadable request date")
    return when


class _Verifier(S3SigV4Auth):
    """botocore's S3 signer with the payload hash fixed to what the client declared; the canonical
    request takes the hash from x-amz-content-sha256 only when the client signed that header."""

    def __init__(self, credentials, service, region, payload):
        super().__init__(credentials, service, region)
        self._payload = payload

    def payload(self, request):
        return self._payload


@dataclasses.dataclass(frozen=True)
class Verified:
    """A client signature that checked out."""

    access_key: str
    secret: str
    amz_date: str  # the request's time, yyyymmddThhmmssZ
    date: str      # the credential scope's date, yyyymmdd
    region: str
    signature: str


class Upstream:
    def __init__(self, args):
        self.moto = urllib.parse.urlsplit(args.moto)
        self.gateway_access_key = args.gateway_access_key
        self.gateway_secret = args.gateway_secret_key
        self.clients = {args.gateway_access_key: args.gateway_secret_key}
        for pair in args.client:
            key, _, secret = pair.partition(":")
            self.clients[key] = secret
        self.public_buckets = set(args.public_bucket)
        self.no_object_reads = set(args.no_object_reads)
        self.vhost_domain = args.vhost_domain.lower()
        self.seen_lock = threading.Lock()
        self.seen = []
        self.signing_keys_fault = "intact"
        self.released = threading.Event()  # cleared while GETs are held
        self.released.set()

    def record(self, entry):
        with self.seen_lock:
            self.seen.append(entry)

    # --- the proxy signature -------------------------------------------------------------------

    def check_proxy(self, headers, method, decoded_path):
        """True for a request from the gateway, False for a direct one; Denied for a bad proxy."""
        present = [h for h in PROXY_HEADERS if headers.get(h) is not None]
        if not present:
            return False
        if len(present) != len(PROXY_HEADERS):
            raise Denied("AccessDenied", "incomplete proxy headers")
        if not hmac.compare_digest(headers[PROXY_ACCESS_KEY].encode(),
                                   self.gateway_access_key.encode()):
            raise Denied("AccessDenied", "unknown proxy access key")
        timestamp = headers[PROXY_TIMESTAMP]
        if not timestamp.isdigit() or abs(time.time() - int(timestamp)) > MAX_SKEW:
            raise Denied("AccessDenied", "proxy timestamp outside the allowed window")
        want = proxy_signature(self.gateway_secret, headers[PROXY_HOST], timestamp, method,
                               decoded_path)
        if not hmac.compare_digest(want.encode(), headers[PROXY_SIGNATURE].encode()):
            raise Denied("AccessDenied", "proxy signature mismatch")
        return True

    # --- the client's signature ----------------------------------------------------------------

    def check_client(self, method, client_host, raw_path, raw_query, headers):
        """The Verified client, None for an anonymous request; Denied for a bad signature."""
        query = split_query(raw_query)
        presigned = any(name == "X-Amz-Credential" and value for name, value in query)
        authorization = headers.get("Authorization")
        if authorization is None and not presigned:
            return None
        if presigned:
            params = {n: v or "" for n, v in query}
            try:
                access_key, date, region, service, _ = params["X-Amz-Credential"].split("/")
                signed = params["X-Amz-SignedHeaders"].split(";")
                signature = params["X-Amz-Signature"]
                amz_date = params["X-Amz-Date"]
                expires = int(params["X-Amz-Expires"])
            except (KeyError, ValueError):
                raise Denied("AuthorizationQueryParametersError", "malformed presigned query")
            when = check_date(amz_date)
            now = datetime.datetime.now(datetime.timezone.utc)
            if not 1 <= expires <= 604800 or now > when + datetime.timedelta(seconds=expires):
                raise Denied("AccessDenied", "request has expired")
            query = [(n, v) for n, v in query if n != "X-Amz-Signature"]
            payload = "UNSIGNED-PAYLOAD"
        else:
            access_key, date, region, service, signed, signature = parse_authorization(
                authorization)
            amz_date = headers.get("X-Amz-Date", "")
            when = check_date(amz_date)
            now = datetime.datetime.now(datetime.timezone.utc)
            if abs((now - when).total_seconds()) > MAX_SKEW:
                raise Denied("RequestTimeTooSkewed", "request time too skewed")
            payload = headers.get("X-Amz-Content-Sha256")
            if payload is None:
                raise Denied("InvalidRequest", "missing x-amz-content-sha256")
        if amz_date[:8] != date:
            raise Denied("SignatureDoesNotMatch", "credential date differs from request date")
        secret = self.clients.get(access_key)
        if secret is None:
            raise Denied("InvalidAccessKeyId", "unknown access key")

        # The canonical request as botocore builds it; only the signed headers take part, the
        # host being the one the client addressed.
        signed_headers = {}
        for name in signed:
            if name == "host":
                signed_headers["host"] = client_host
                continue
            values = headers.get_all(name)
            if values is None:
                raise Denied("SignatureDoesNotMatch", "signed header %s missing" % name)
            signed_headers[name] = ",".join(values)
        canonical_path = urllib.parse.quote(urllib.parse.unquote(raw_path), safe="/~")
        request = AWSRequest(method=method, url="http://" + client_host + canonical_path,
                             headers=signed_headers,
                             params=[(n, "" if v is None else v) for n, v in query])
        request.context["timestamp"] = amz_date
        auth = _Verifier(Credentials(access_key, secret), service, region, payload)
        canonical = auth.canonical_request(request)
        want = auth.signature(auth.string_to_sign(request, canonical), request)
        if not hmac.compare_digest(want.encode(), signature.encode()):
            raise Denied("SignatureDoesNotMatch", "signature mismatch")
        return Verified(access_key, secret, amz_date, date, region, signature)

    # --- the body ------------------------------------------------------------------------------

    def decode_aws_chunked(self, body, headers, client):
        """The payload of an aws-chunked body; signed chunks are checked against the chain."""
        payload = bytearray()
        previous = client.signature if client else ""
        signed = headers.get("X-Amz-Content-Sha256") == STREAMING_SIGNED
        if signed and client is None:
            raise Denied("AccessDenied", "signed chunks without a signed request")
        key = signing_key(client.secret, client.date, client.region) if client else b""
        scope = "/".join([client.date, client.region, "s3", "aws4_request"]) if client else ""
        at = 0
        while True:
            end = body.find(b"\r\n", at)
            if end < 0:
                raise Denied("IncompleteBody", "truncated aws-chunked body", 400)
            size_text, _, extension = body[at:end].decode("latin-1").partition(";")
            try:
                size = int(size_text, 16)
            except ValueError:
                raise Denied("IncompleteBody", "malformed aws-chunked size", 400)
            data = bytes(body[end + 2:end + 2 + size])
            if len(data) != size:
                raise Denied("IncompleteBody", "truncated aws-chunked body", 400)
            if signed:
                name, _, chunk_signature = extension.partition("=")
                text = "\n".join(["AWS4-HMAC-SHA256-PAYLOAD", client.amz_date, scope, previous,
                                  EMPTY_SHA256, hashlib.sha256(data).hexdigest()])
                want = hmac.new(key, text.encode(), hashlib.sha256).hexdigest()
                if name != "chunk-signature" or not hmac.compare_digest(
                        want.encode(), chunk_signature.encode()):
                    raise Denied("SignatureDoesNotMatch", "chunk signature mismatch")
                previous = chunk_signature
            payload += data
            at = end + 2 + size
            if size == 0:
                return bytes(payload)  # trailers, if any, follow; they are not forwarded
            if body[at:at + 2] != b"\r\n":
                raise Denied("IncompleteBody", "malformed aws-chunked body", 400)
            at += 2

    # --- forwarding ----------------------------------------------------------------------------

    def switch_moto_auth_off(self):
        # moto reads the setting from the raw body, which it keeps only for a non-form type.
        status, _, answer = self.call_moto("POST", "/moto-api/reset-auth",
                                           {"Content-Type": "text/plain"}, b"inf")
        if status != 200:
            raise RuntimeError("moto reset-auth answered %d: %r" % (status, answer))

    def call_moto(self, method, target, headers, body):
        connection = http.client.HTTPConnection(self.moto.hostname, self.moto.port, timeout=60)
        try:
            connection.request(method, target, body=body, headers=headers)
            response = connection.getresponse()
            return response.status, response.getheaders(), response.read()
        finally:
            connection.close()

    def forward(self, method, path, raw_query, headers, body):
        """(status, headers, body) of moto's answer to the request."""
        # Presign parameters belong to the client's signature, not to moto's.
        query = join_query([(n, v) for n, v in split_query(raw_query) if n not in PRESIGN_PARAMS])
        target = path + ("?" + query if query else "")
        dropped = HOP_BY_HOP | {"host", "authorization", "x-amz-date", "x-amz-content-sha256",
                                "x-amz-security-token", "x-amz-decoded-content-length",
                                "content-length", "expect"} | {h.lower() for h in PROXY_HEADERS}
        forwarded = [(n, v) for n, v in headers.items() if n.lower() not in dropped]
        encodings = [e.strip() for e in headers.get("Content-Encoding", "").split(",")]
        forwarded = [(n, v) for n, v in forwarded if n.lower() != "content-encoding"]
        rest = [e for e in encodings if e and e != "aws-chunked"]
        if rest:
            forwarded.append(("Content-Encoding", ", ".join(rest)))
        request = AWSRequest(method=method, url="http://%s%s" % (self.moto.netloc, target),
                             data=body, headers=dict(forwarded))
        S3SigV4Auth(Credentials(self.gateway_access_key, self.gateway_secret), "s3",
                    "us-east-1").add_auth(request)
        return self.call_moto(method, target, dict(request.headers), body)


def make_handler(upstream):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, fmt, *args):  # quiet: tests read /__test/requests instead
            pass

        def do_GET(self):
            try:
                self.handle_any()
            except Exception as failure:  # a fault of this test server: say so, keep serving
                self.close_connection = True
                self.send(500, [("Content-Type", "text/plain")], repr(failure).encode())

        do_HEAD = do_PUT = do_POST = do_DELETE = do_GET

        def read_body(self):
            # Malformed framing raises ValueError, which do_GET answers with 500.
            if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
                body = bytearray()
                while True:
                    size = int(self.rfile.readline().split(b";")[0].strip(), 16)
                    if size == 0:
                        while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                            pass
                        return bytes(body)
                    body += self.rfile.read(size)
                    self.rfile.readline()
            length = int(self.headers.get("Content-Length") or 0)
            return self.rfile.read(length) if length else b""

        def send(self, status, headers, body):
            self.send_response(status)
            length = str(len(body))
            for name, value in headers:
                if name.lower() == "content-length":
                    # A HEAD answer declares the length of the body it does not carry.
                    if self.command == "HEAD":
                        length = value
                elif name.lower() not in HOP_BY_HOP:
                    self.send_header(name, value)
            self.send_header("Content-Length", length)
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(body)

        def deny(self, denied, entry):
            entry.update(status=denied.status, denied=denied.code, reason=denied.message)
            upstream.record(entry)
            xml = ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>%s</Code>"
                   "<Message>%s</Message></Error>" % (denied.code, escape(denied.message)))
            self.send(denied.status, [("Content-Type", "application/xml")], xml.encode())

        def handle_any(self):
            raw_path, _, raw_query = self.path.partition("?")
            if raw_path.startswith("/__test/"):
                return self.test_hook(raw_path)
            body = self.read_body()
            decoded_path = urllib.parse.unquote(raw_path)
            host = self.headers.get("Host", "")
            host_name = host.rsplit(":", 1)[0].lower() if not host.startswith("[") else host
            entry = {"method": self.command, "host": host, "path": raw_path, "query": raw_query,
                     "vhost": False}
            try:
                proxied = upstream.check_proxy(self.headers, self.command, decoded_path)
                entry["proxied"] = proxied
                client_host = self.headers[PROXY_HOST] if proxied else host
                client = upstream.check_client(self.command, client_host, raw_path, raw_query,
                                               self.headers)
                entry["client"] = client.access_key if client else None
                moto_path = raw_path
                bucket_label = ""
                if upstream.vhost_domain and host_name.endswith("." + upstream.vhost_domain):
                    bucket_label = host_name[:-len(upstream.vhost_domain) - 1]
                    moto_path = "/" + bucket_label + ("" if raw_path == "/" else raw_path)
                    entry["vhost"] = True
                bucket, _, key = urllib.parse.unquote(moto_path).lstrip("/").partition("/")
                if client is None and bucket not in upstream.public_buckets:
                    raise Denied("AccessDenied", "anonymous access to a private bucket")
                if client is not None and client.access_key in upstream.no_object_reads \
                        and self.command in ("GET", "HEAD") and key:
                    raise Denied("AccessDenied", "object reads are not allowed to this client")
                if self.headers.get("X-Amz-Content-Sha256", "").startswith(STREAMING_PREFIX) \
                        or "aws-chunked" in self.headers.get("Content-Encoding", ""):
                    body = upstream.decode_aws_chunked(body, self.headers, client)
            except Denied as denied:
                return self.deny(denied, entry)
            if self.command == "GET":
                upstream.released.wait(HOLD_LIMIT)
            status, headers, answer = upstream.forward(self.command, moto_path, raw_query,
                                                       self.headers, body)
            if proxied and client is not None and 200 <= status < 300:
                entries = [{"date": client.date, "region": client.region,
                            "key": signing_key(client.secret, client.date, client.region).hex()}]
                sealed = seal_signing_keys(upstream.gateway_secret, client.access_key, entries)
                with upstream.seen_lock:
                    fault = upstream.signing_keys_fault
                headers.append((SIGNING_KEYS, spoil_signing_keys(sealed, fault)))
                entry["keys_sent"] = True
            entry["status"] = status
            upstream.record(entry)
            self.send(status, headers, answer)

        def test_hook(self, raw_path):
            body = self.read_body()
            if raw_path == "/__test/requests" and self.command == "GET":
                with upstream.seen_lock:
                    answer = json.dumps(upstream.seen).encode()
                return self.send(200, [("Content-Type", "application/json")], answer)
            if raw_path == "/__test/reset" and self.command == "POST":
                with upstream.seen_lock:
                    upstream.seen.clear()
                return self.send(204, [], b"")
            if raw_path == "/__test/signing-keys" and self.command == "POST":
                fault = body.decode(errors="replace").strip()
                if fault not in SIGNING_KEY_FAULTS:
                    return self.send(400, [], b"")
                with upstream.seen_lock:
                    upstream.signing_keys_fault = fault
                return self.send(204, [], b"")
            if raw_path == "/__test/hold" and self.command == "POST":
                switch = body.decode(errors="replace").strip()
                if switch not in ("on", "off"):
                    return self.send(400, [], b"")
                if switch == "on":
                    upstream.released.clear()
                else:
                    upstream.released.set()
                return self.send(204, [], b"")
            return self.send(404, [], b"")

    return Handler


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--moto", required=True, help="moto's endpoint, http://127.0.0.1:PORT")
    parser.add_argument("--gateway-access-key", required=True)
    parser.add_argument("--gateway-secret-key", required=True)
    parser.add_argument("--client", action="append", default=[],
                        help="ACCESS_KEY:SECRET of a client whose signatures are accepted (the "
                             "gateway's own key always is)")
    parser.add_argument("--public-bucket", action="append", default=[],
                        help="a bucket that anonymous requests may use")
    parser.add_argument("--no-object-reads", action="append", default=[], metavar="ACCESS_KEY",
                        help="a client whose GETs and HEADs of objects are refused (it may list)")
    parser.add_argument("--vhost-domain", default="",
                        help="hosts BUCKET.<this> address BUCKET in virtual-host style")
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args(argv)

    upstream = Upstream(args)
    upstream.switch_moto_auth_off()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), make_handler(upstream))
    server.daemon_threads = True
    print("listening on http://127.0.0.1:%d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main(sys.argv[1:])
