#!/usr/bin/env python3
"""Real S3 clients (boto3, the aws CLI, rclone, s3cmd, raw signed requests) against a running kav.

Usage: s3_e2e.py GROUP --endpoint URL --access-key AK --secret-key SK --region R --moto URL
                 [--kav-pid PID] [--ca-bundle PEM] [--upstream URL]

GROUP is one of: routes, bad-input, reads, cli, sigterm-download, rclone, s3cmd, invalidation
(re-signing mode), transparent (transparent mode; routes and reads run in both), and the cache groups
of cache_cases.py, which need --upstream, the test upstream (transparent_upstream.py) whose log of
requests shows what reached it. Each group prints one line per step and exits 0 only when every step
got the expected answer. Buckets are named after the group, so groups may run one after another
against the same kav and upstream.
"""
import argparse
import base64
import hashlib
import http.client
import json
import os
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

import boto3
import cache_cases
from botocore.auth import S3SigV4Auth, S3SigV4QueryAuth
from botocore.awsrequest import AWSRequest
from botocore.config import Config
from botocore.credentials import Credentials
from botocore.exceptions import ClientError

ARGS = None


def step(name, fn):
    start = time.monotonic()
    fn()
    print(f"ok   {name} ({time.monotonic() - start:.2f}s)", flush=True)


def expect(condition, what):
    if not condition:
        raise AssertionError(what)


def s3_client(checksums="when_required", secret=None, retries=None, read_timeout=60):
    return boto3.client(
        "s3", endpoint_url=ARGS.endpoint, region_name=ARGS.region,
        aws_access_key_id=ARGS.access_key, aws_secret_access_key=secret or ARGS.secret_key,
        verify=ARGS.ca_bundle or True,
        config=Config(s3={"addressing_style": "path"}, retries=retries or {"max_attempts": 1}, read_timeout=read_timeout,
                      request_checksum_calculation=checksums, response_checksum_validation="when_required"))


def client_error(fn):
    """The S3 error code and HTTP status that `fn` failed with."""
    try:
        fn()
    except ClientError as e:
        return e.response["Error"]["Code"], e.response["ResponseMetadata"]["HTTPStatusCode"]
    raise AssertionError("expected the request to fail")


def moto_auth(on):
    """Switches the upstream's own signature check (moto's check rejects some correctly signed
    requests, such as a "/" in a query value); kav still checks every signature itself."""
    req = urllib.request.Request(ARGS.moto + "/moto-api/reset-auth", data=b"0" if on else b"inf",
                                 headers={"Content-Type": "text/plain"}, method="POST")
    urllib.request.urlopen(req, timeout=30).read()


class FixedPayloadAuth(S3SigV4Auth):
    """Signs with a given payload hash (a streaming marker, or the hash of another body)."""

    def __init__(self, credentials, region, payload_hash):
        super().__init__(credentials, "s3", region)
        self._payload_hash = payload_hash

    def payload(self, request):
        return self._payload_hash


class Raw:
    """Requests built by hand: signed (or not) with botocore, sent with http.client, so that any
    header, length or body can be sent as it is."""

    def __init__(self):
        url = urllib.parse.urlsplit(ARGS.endpoint)
        self.scheme, self.host, self.port = url.scheme, url.hostname, url.port

    def connection(self):
        if self.scheme == "https":
            ctx = ssl.create_default_context(cafile=ARGS.ca_bundle)
            return http.client.HTTPSConnection(self.host, self.port, context=ctx, timeout=60)
        return http.client.HTTPConnection(self.host, self.port, timeout=60)

    def signed_headers(self, method, target, body=b"", headers=None, access_key=None, secret=None,
                       payload_hash=None):
        req = AWSRequest(method=method, url=f"{ARGS.endpoint}{target}", data=body, headers=dict(headers or {}))
        FixedPayloadAuth(Credentials(access_key or ARGS.access_key, secret or ARGS.secret_key), ARGS.region,
                         payload_hash or hashlib.sha256(body).hexdigest()).add_auth(req)
        return dict(req.headers.items())

    def send(self, method, target, body=b"", headers=None, sign=True, **sign_args):
        hdrs = self.signed_headers(method, target, body, headers, **sign_args) if sign else dict(headers or {})
        conn = self.connection()
        conn.request(method, target, body=body, headers=hdrs)
        resp = conn.getresponse()
        data = resp.read()
        conn.close()
        return resp.status, data, resp.headers

    def presigned(self, method, target, expires):
        req = AWSRequest(method=method, url=f"{ARGS.endpoint}{target}")
        S3SigV4QueryAuth(Credentials(ARGS.access_key, ARGS.secret_key), "s3", ARGS.region,
                         expires=expires).add_auth(req)
        return urllib.parse.urlsplit(req.url)._replace(scheme="", netloc="").geturl()


def error_code(body):
    text = body.decode("utf-8", "replace")
    start = text.find("<Code>")
    return text[start + 6:text.find("</Code>")] if start >= 0 else text[:200]


# ---------------------------------------------------------------------------------------------
def routes():
    """Every route of the table, each answered by the upstream through kav."""
    s3 = s3_client()
    raw = Raw()
    b = "e2e-routes"

    def health_and_metrics():
        expect(raw.send("GET", "/health", sign=False)[1] == b"OK", "health")
        status, body, _ = raw.send("GET", "/metrics", sign=False)
        expect(status == 200 and b"kav_" in body, "metrics")

    step("health, metrics", health_and_metrics)
    step("PUT bucket", lambda: s3.create_bucket(Bucket=b))
    step("HEAD bucket", lambda: s3.head_bucket(Bucket=b))
    step("GET / (list buckets)", lambda: expect(b in [x["Name"] for x in s3.list_buckets()["Buckets"]], "listed"))
    step("GET bucket?location (answered by kav)",
         lambda: expect(s3.get_bucket_location(Bucket=b).get("LocationConstraint") in (None, ARGS.region), "region"))

    def bucket_subresources():
        s3.put_bucket_versioning(Bucket=b, VersioningConfiguration={"Status": "Suspended"})
        s3.get_bucket_versioning(Bucket=b)
        s3.put_bucket_acl(Bucket=b, ACL="private")
        expect("Grants" in s3.get_bucket_acl(Bucket=b), "acl")
        s3.put_bucket_lifecycle_configuration(Bucket=b, LifecycleConfiguration={"Rules": [
            {"ID": "r", "Status": "Enabled", "Filter": {"Prefix": "tmp"}, "Expiration": {"Days": 1}}]})
        expect(s3.get_bucket_lifecycle_configuration(Bucket=b)["Rules"][0]["ID"] == "r", "lifecycle")
        s3.delete_bucket_lifecycle(Bucket=b)
        policy = {"Version": "2012-10-17", "Statement": [{"Effect": "Allow", "Principal": "*",
                                                          "Action": "s3:GetObject", "Resource": f"arn:aws:s3:::{b}/*"}]}
        s3.put_bucket_policy(Bucket=b, Policy=json.dumps(policy))
        expect("Statement" in s3.get_bucket_policy(Bucket=b)["Policy"], "policy")
        s3.delete_bucket_policy(Bucket=b)
        s3.put_bucket_cors(Bucket=b, CORSConfiguration={"CORSRules": [{"AllowedMethods": ["GET"], "AllowedOrigins": ["*"]}]})
        expect(s3.get_bucket_cors(Bucket=b)["CORSRules"], "cors")
        s3.delete_bucket_cors(Bucket=b)
        s3.put_bucket_tagging(Bucket=b, Tagging={"TagSet": [{"Key": "team", "Value": "kav"}]})
        expect(s3.get_bucket_tagging(Bucket=b)["TagSet"][0]["Value"] == "kav", "bucket tagging")
        s3.delete_bucket_tagging(Bucket=b)

    step("bucket versioning, acl, lifecycle, policy, cors, tagging", bucket_subresources)

    def objects():
        s3.put_object(Bucket=b, Key="k1", Body=b"one")
        expect(s3.get_object(Bucket=b, Key="k1")["Body"].read() == b"one", "GET object")
        expect(s3.head_object(Bucket=b, Key="k1")["ContentLength"] == 3, "HEAD object")
        s3.copy_object(Bucket=b, Key="k2", CopySource={"Bucket": b, "Key": "k1"})
        expect(s3.get_object(Bucket=b, Key="k2")["Body"].read() == b"one", "copied")
        expect([o["Key"] for o in s3.list_objects(Bucket=b)["Contents"]] == ["k1", "k2"], "list v1")
        expect(s3.list_objects_v2(Bucket=b)["KeyCount"] == 2, "list v2")
        s3.put_object_tagging(Bucket=b, Key="k1", Tagging={"TagSet": [{"Key": "a", "Value": "b"}]})
        expect(s3.get_object_tagging(Bucket=b, Key="k1")["TagSet"][0]["Key"] == "a", "object tagging")
        s3.delete_object_tagging(Bucket=b, Key="k1")
        s3.put_object_acl(Bucket=b, Key="k1", ACL="private")
        expect("Grants" in s3.get_object_acl(Bucket=b, Key="k1"), "object acl")
        s3.delete_object(Bucket=b, Key="k2")
        expect(client_error(lambda: s3.head_object(Bucket=b, Key="k2"))[1] == 404, "deleted")

    step("object PUT, GET, HEAD, copy, list v1/v2, tagging, acl, DELETE", objects)

    def multipart():
        part = b"p" * (5 * 1024 * 1024)
        up = s3.create_multipart_upload(Bucket=b, Key="mp")["UploadId"]
        e1 = s3.upload_part(Bucket=b, Key="mp", UploadId=up, PartNumber=1, Body=part)["ETag"]
        e2 = s3.upload_part(Bucket=b, Key="mp", UploadId=up, PartNumber=2, Body=b"tail")["ETag"]
        expect(len(s3.list_parts(Bucket=b, Key="mp", UploadId=up)["Parts"]) == 2, "list parts")
        expect(any(u["UploadId"] == up for u in s3.list_multipart_uploads(Bucket=b).get("Uploads", [])), "uploads")
        s3.complete_multipart_upload(Bucket=b, Key="mp", UploadId=up, MultipartUpload={"Parts": [
            {"PartNumber": 1, "ETag": e1}, {"PartNumber": 2, "ETag": e2}]})
        expect(s3.head_object(Bucket=b, Key="mp")["ContentLength"] == len(part) + 4, "completed")
        aborted = s3.create_multipart_upload(Bucket=b, Key="gone")["UploadId"]
        s3.abort_multipart_upload(Bucket=b, Key="gone", UploadId=aborted)

    step("multipart create, upload part, list parts, list uploads, complete, abort", multipart)

    def trailing_slash():
        status, body, _ = raw.send("GET", f"/{b}/?list-type=2")
        expect(status == 200 and b"<KeyCount>" in body, f"GET /{b}/ gave {status}")
        status, _, _ = raw.send("GET", f"/{b}/?versioning")
        expect(status == 200, f"GET /{b}/?versioning gave {status}")

    step("bucket routes with a trailing slash", trailing_slash)

    def delete_objects():
        out = s3.delete_objects(Bucket=b, Delete={"Objects": [{"Key": "k1"}, {"Key": "mp"}]})
        expect(len(out.get("Deleted", [])) == 2, out)
        s3.delete_bucket(Bucket=b)

    step("POST bucket?delete, DELETE bucket", delete_objects)


# ---------------------------------------------------------------------------------------------
def bad_input():
    """What kav refuses itself, and how, before anything reaches the upstream."""
    raw = Raw()
    b = "e2e-bad-input"
    s3_client().create_bucket(Bucket=b)

    def bucket_names():
        for name in ["ab", "x" * 64, "Bad_Bucket", "-abc", "abc-", "a..b", "a.-b", "a-.b", "UPPER"]:
            for target in [f"/{name}", f"/{name}/key"]:
                status, body, _ = raw.send("GET", target)
                expect((status, error_code(body)) == (400, "InvalidBucketName"), f"{target}: {status} {body[:200]}")

    step("invalid bucket names answer 400 InvalidBucketName", bucket_names)

    def lengths():
        # A chunked body without any declared length.
        conn = raw.connection()
        hdrs = raw.signed_headers("PUT", f"/{b}/chunked", payload_hash="UNSIGNED-PAYLOAD")
        conn.putrequest("PUT", f"/{b}/chunked", skip_accept_encoding=True)
        for k, v in hdrs.items():
            conn.putheader(k, v)
        conn.putheader("Transfer-Encoding", "chunked")
        conn.endheaders()
        conn.send(b"5\r\nhello\r\n0\r\n\r\n")
        resp = conn.getresponse()
        body = resp.read()
        conn.close()
        expect((resp.status, error_code(body)) == (411, "MissingContentLength"), f"{resp.status} {body[:200]}")
        # A streaming upload whose decoded length is missing or not a length.
        for decoded, want in [(None, (411, "MissingContentLength")), ("-5", (400, "BadContentLength")),
                              ("12x", (400, "BadContentLength"))]:
            headers = {"Content-Encoding": "aws-chunked"}
            if decoded is not None:
                headers["X-Amz-Decoded-Content-Length"] = decoded
            status, body, _ = raw.send("PUT", f"/{b}/streamed", body=b"0;chunk-signature=00\r\n\r\n",
                                       headers=headers, payload_hash="STREAMING-AWS4-HMAC-SHA256-PAYLOAD")
            expect((status, error_code(body)) == want, f"decoded length {decoded}: {status} {body[:200]}")

    step("missing and malformed lengths", lengths)

    def signatures():
        cases = [
            ("wrong secret", dict(secret="not-the-secret"), (403, "SignatureDoesNotMatch")),
            ("unknown access key", dict(access_key="AKIDUNKNOWNKEY000000"), (403, "InvalidAccessKeyId")),
        ]
        for name, sign_args, want in cases:
            status, body, _ = raw.send("GET", f"/{b}?list-type=2", **sign_args)
            expect((status, error_code(body)) == want, f"{name}: {status} {body[:200]}")
        status, body, _ = raw.send("GET", f"/{b}?list-type=2", sign=False,
                                   headers={"Authorization": "AWS4-HMAC-SHA256 garbage"})
        expect((status, error_code(body)) == (400, "AuthorizationHeaderMalformed"), f"malformed: {status} {body[:200]}")
        # Re-signing mode holds anonymous requests for malformed ones: there is nothing to re-sign.
        status, body, _ = raw.send("GET", f"/{b}?list-type=2", sign=False)
        expect((status, error_code(body)) == (400, "AuthorizationHeaderMalformed"), f"anonymous: {status} {body[:200]}")
        # A presigned URL that has expired.
        target = raw.presigned("GET", f"/{b}/nothing", expires=1)
        time.sleep(2)
        status, body, _ = raw.send("GET", target, sign=False)
        expect((status, error_code(body)) == (403, "AccessDenied"), f"expired presign: {status} {body[:200]}")

    step("bad, unknown, malformed, missing and expired signatures", signatures)

    def broken_xml():
        # Passed through to the upstream, which refuses them (moto with 400, or 500 for a multi-delete
        # it cannot parse); kav relays the refusal and goes on serving.
        for body in [b"<Delete><Object><Key>k", b"not xml at all", b""]:
            md5 = base64.b64encode(hashlib.md5(body).digest()).decode()
            status, resp, _ = raw.send("POST", f"/{b}?delete", body=body, headers={"Content-MD5": md5})
            expect(status >= 400, f"multi-delete {body!r}: {status} {resp[:200]}")
        s3 = s3_client()
        up = s3.create_multipart_upload(Bucket=b, Key="mp")["UploadId"]
        status, resp, _ = raw.send("POST", f"/{b}/mp?uploadId={up}", body=b"<CompleteMultipartUpload><Part>")
        expect(status >= 400, f"complete with broken XML: {status} {resp[:200]}")
        s3.abort_multipart_upload(Bucket=b, Key="mp", UploadId=up)
        expect(raw.send("GET", "/health", sign=False)[1] == b"OK", "kav still serves")

    step("broken XML bodies are refused", broken_xml)
    s3_client().delete_bucket(Bucket=b)


# ---------------------------------------------------------------------------------------------
def reads():
    """Ranges and conditional reads of objects through kav."""
    s3 = s3_client()
    b = "e2e-reads"
    s3.create_bucket(Bucket=b)
    body = bytes(range(256)) * 4096  # 1 MiB
    etag = s3.put_object(Bucket=b, Key="obj", Body=body)["ETag"]

    def ranges():
        for rng, want in [("bytes=0-9", body[:10]), ("bytes=1000-", body[1000:]), ("bytes=-7", body[-7:]),
                          ("bytes=1048575-1048575", body[-1:])]:
            got = s3.get_object(Bucket=b, Key="obj", Range=rng)
            expect(got["ResponseMetadata"]["HTTPStatusCode"] == 206, rng)
            expect(got["Body"].read() == want, f"{rng}: bytes differ")
        expect(client_error(lambda: s3.get_object(Bucket=b, Key="obj", Range="bytes=2000000-"))[1] == 416, "416")

    step("single byte ranges, and one past the end", ranges)

    def conditional():
        expect(client_error(lambda: s3.get_object(Bucket=b, Key="obj", IfNoneMatch=etag))[1] == 304, "304")
        expect(client_error(lambda: s3.get_object(Bucket=b, Key="obj", IfMatch='"nope"'))[1] == 412, "412")
        expect(s3.get_object(Bucket=b, Key="obj", IfMatch=etag)["Body"].read() == body, "If-Match")
        try:
            answer = s3.head_object(Bucket=b, Key="obj", IfNoneMatch=etag)["ResponseMetadata"]
        except ClientError as e:
            answer = e.response["ResponseMetadata"]
        # The cached head is answered as it is, whatever the condition; only the upstream answers 304.
        got = (answer["HTTPStatusCode"], answer["HTTPHeaders"].get("x-cache"))
        expect(got in [(200, "HIT"), (304, "MISS")], f"HEAD If-None-Match: {got}")

    step("conditional GET and HEAD", conditional)

    def overwrite_and_delete():
        s3.put_object(Bucket=b, Key="obj", Body=b"second")
        expect(s3.get_object(Bucket=b, Key="obj")["Body"].read() == b"second", "overwritten")
        s3.delete_object(Bucket=b, Key="obj")
        expect(client_error(lambda: s3.get_object(Bucket=b, Key="obj"))[0] == "NoSuchKey", "deleted")

    step("a read after an overwrite and after a delete", overwrite_and_delete)
    s3.delete_bucket(Bucket=b)


# ---------------------------------------------------------------------------------------------
def cli():
    """The aws CLI's high-level commands: uploads (multipart past its 8 MiB threshold), downloads,
    listing, sync and removal."""
    b = "e2e-cli"
    env = dict(os.environ, AWS_ACCESS_KEY_ID=ARGS.access_key, AWS_SECRET_ACCESS_KEY=ARGS.secret_key,
               AWS_DEFAULT_REGION=ARGS.region, AWS_CONFIG_FILE="/dev/null", AWS_SHARED_CREDENTIALS_FILE="/dev/null",
               AWS_MAX_ATTEMPTS="1", AWS_EC2_METADATA_DISABLED="true")
    base = ["aws", "--endpoint-url", ARGS.endpoint] + (["--ca-bundle", ARGS.ca_bundle] if ARGS.ca_bundle else [])

    def run(*args):
        done = subprocess.run(base + list(args), env=env, capture_output=True, timeout=120)
        expect(done.returncode == 0, f"aws {' '.join(args)}: {done.stderr.decode()[-500:]}")
        return done.stdout

    with tempfile.TemporaryDirectory() as work:
        big = os.path.join(work, "big.bin")
        with open(big, "wb") as f:
            f.write(os.urandom(20 * 1024 * 1024))
        small = os.path.join(work, "small.txt")
        with open(small, "wb") as f:
            f.write(b"from the cli\n")
        step("aws s3 mb", lambda: run("s3", "mb", f"s3://{b}"))
        step("aws s3 cp (single put)", lambda: run("s3", "cp", small, f"s3://{b}/small.txt"))
        step("aws s3 cp (multipart)", lambda: run("s3", "cp", big, f"s3://{b}/big.bin"))

        def download():
            back = os.path.join(work, "back.bin")
            run("s3", "cp", f"s3://{b}/big.bin", back)
            expect(open(back, "rb").read() == open(big, "rb").read(), "big file differs")
            expect(run("s3", "cp", f"s3://{b}/small.txt", "-") == b"from the cli\n", "small file differs")

        step("aws s3 cp downloads", download)

        def ranged():
            out = os.path.join(work, "range.bin")
            run("s3api", "get-object", "--bucket", b, "--key", "big.bin", "--range", "bytes=100-199", out)
            expect(open(out, "rb").read() == open(big, "rb").read()[100:200], "range differs")

        step("aws s3api get-object --range", ranged)

        def listing_and_removal():
            moto_auth(False)  # the listing's delimiter=/ trips moto's own check
            try:
                listed = run("s3", "ls", f"s3://{b}/")
                expect(b"big.bin" in listed and b"small.txt" in listed, listed)
                run("s3", "rm", f"s3://{b}", "--recursive")
                run("s3", "rb", f"s3://{b}")
            finally:
                moto_auth(True)

        step("aws s3 ls, rm --recursive, rb", listing_and_removal)


# ---------------------------------------------------------------------------------------------
def sigterm_download():
    """SIGTERM while a large download runs: the download ends whole, new connections are refused."""
    s3 = s3_client()
    b = "e2e-sigterm"
    s3.create_bucket(Bucket=b)
    size = 64 * 1024 * 1024
    block = os.urandom(1024 * 1024)
    payload = block * (size // len(block))
    s3.put_object(Bucket=b, Key="large", Body=payload)
    want = hashlib.sha256(payload).hexdigest()
    del payload

    def download_through_shutdown():
        got = s3.get_object(Bucket=b, Key="large")
        stream = got["Body"]
        digest = hashlib.sha256()
        first = stream.read(1024 * 1024)
        digest.update(first)
        os.kill(ARGS.kav_pid, signal.SIGTERM)
        time.sleep(0.5)
        os.kill(ARGS.kav_pid, signal.SIGTERM)  # a second signal changes nothing
        raw = Raw()
        try:
            raw.send("GET", "/health", sign=False)
            refused = False
        except OSError:
            refused = True
        expect(refused, "a new connection was accepted during shutdown")
        total = len(first)
        while True:
            chunk = stream.read(1024 * 1024)
            if not chunk:
                break
            digest.update(chunk)
            total += len(chunk)
            time.sleep(0.005)  # a slow reader: the transfer is still running when shutdown starts
        expect(total == size, f"got {total} of {size} bytes")
        expect(digest.hexdigest() == want, "the bytes differ")

    step("a 64 MiB download runs to its end through SIGTERM", download_through_shutdown)


# ---------------------------------------------------------------------------------------------
def metric(name):
    """The value of one series of kav's /metrics, 0 when absent."""
    status, body, _ = Raw().send("GET", "/metrics", sign=False)
    expect(status == 200, f"/metrics gave {status}")
    for line in body.decode().splitlines():
        if line.startswith(name + " "):
            return float(line.split()[-1])
    return 0.0


def invalidation():
    """With the cache on, every object write or delete invalidates the object before it is
    forwarded (counted once per PUT or DELETE), whatever the upstream answers."""
    s3 = s3_client()
    b = "e2e-invalidation"
    s3.create_bucket(Bucket=b)
    series = 'kav_cache_operations_total{operation="delete",result="success"}'

    def counted(action, want):
        before = metric(series)
        action()
        expect(metric(series) - before == want, f"counted {metric(series) - before}, want {want}")

    step("PUT object invalidates", lambda: counted(lambda: s3.put_object(Bucket=b, Key="k", Body=b"v"), 1))
    step("DELETE object invalidates", lambda: counted(lambda: s3.delete_object(Bucket=b, Key="k"), 1))
    step("a PUT the upstream refuses still invalidates",
         lambda: counted(lambda: client_error(lambda: s3.put_object(Bucket="e2e-missing-bucket", Key="k", Body=b"v")), 1))
    step("reads invalidate nothing",
         lambda: counted(lambda: client_error(lambda: s3.get_object(Bucket=b, Key="k")), 0))
    s3.delete_bucket(Bucket=b)


# ---------------------------------------------------------------------------------------------
def transparent():
    """Transparent mode: the upstream decides on the client's own signature, and what it hands
    kav for itself never reaches the client."""
    s3 = s3_client()
    raw = Raw()
    b, public = "e2e-transparent", "e2e-public"
    s3.create_bucket(Bucket=b)
    s3.create_bucket(Bucket=public)

    def own_signature_decides():
        s3.put_object(Bucket=b, Key="k", Body=b"v")
        for _ in range(2):  # the second read may be validated by kav itself
            status, body, headers = raw.send("GET", f"/{b}/k")
            expect((status, body) == (200, b"v"), f"{status} {body[:200]}")
            expect("X-Ostrel-Proxy-Signing-Keys" not in headers, "the signing keys reached the client")
        code, status = client_error(lambda: s3_client(secret="not-the-secret").get_object(Bucket=b, Key="k"))
        expect((code, status) == ("SignatureDoesNotMatch", 403), f"wrong secret: {code} {status}")

    step("the client's own signature decides; signing keys are stripped", own_signature_decides)

    def anonymous():
        s3.put_object(Bucket=public, Key="open", Body=b"for all")
        status, body, _ = raw.send("GET", f"/{public}/open", sign=False)
        expect((status, body) == (200, b"for all"), f"public: {status} {body[:200]}")
        status, body, _ = raw.send("GET", f"/{b}/k", sign=False)
        expect(status == 403, f"private: {status} {body[:200]}")

    step("anonymous reads: a public bucket answers, a private one refuses", anonymous)

    def cleanup():
        s3.delete_objects(Bucket=b, Delete={"Objects": [{"Key": "k"}]})
        s3.delete_object(Bucket=public, Key="open")
        s3.delete_bucket(Bucket=b)
        s3.delete_bucket(Bucket=public)

    step("cleanup through kav", cleanup)


# ---------------------------------------------------------------------------------------------
def run_tool(argv, env=None, listing=False):
    """Runs a client program; `listing` switches moto's own check off around it (listings send
    delimiter=/, which moto verifies wrongly)."""
    if listing:
        moto_auth(False)
    try:
        done = subprocess.run(argv, env=env, capture_output=True, timeout=180)
    finally:
        if listing:
            moto_auth(True)
    expect(done.returncode == 0, f"{' '.join(argv)}: {done.stderr.decode()[-800:]}")
    return done.stdout


def smoke_files(work):
    """A small file and one past the clients' multipart thresholds."""
    small, big = os.path.join(work, "small.txt"), os.path.join(work, "big.bin")
    with open(small, "wb") as f:
        f.write(b"smoke through kav\n")
    with open(big, "wb") as f:
        f.write(os.urandom(12 * 1024 * 1024))
    return small, big


def rclone():
    """rclone's smoke set: put, get, list, a multipart upload, a ranged read, delete."""
    b = "e2e-rclone"
    env = dict(os.environ, RCLONE_CONFIG="/dev/null", RCLONE_CONFIG_KAV_TYPE="s3", RCLONE_CONFIG_KAV_PROVIDER="Other",
               RCLONE_CONFIG_KAV_ACCESS_KEY_ID=ARGS.access_key, RCLONE_CONFIG_KAV_SECRET_ACCESS_KEY=ARGS.secret_key,
               RCLONE_CONFIG_KAV_ENDPOINT=ARGS.endpoint, RCLONE_CONFIG_KAV_REGION=ARGS.region,
               RCLONE_CONFIG_KAV_FORCE_PATH_STYLE="true")
    # rclone's SDK refuses to start with AWS_CA_BUNDLE set (it cannot apply it to its transport).
    env.pop("AWS_CA_BUNDLE", None)
    # --s3-no-head: after a multipart upload rclone checks the object with HEAD ?versionId=null,
    # which moto refuses on an unversioned bucket (S3 accepts it).
    base = ["rclone", "--retries", "1", "--low-level-retries", "1", "--s3-upload-cutoff", "5M",
            "--s3-chunk-size", "5M", "--s3-no-head"] + (["--ca-cert", ARGS.ca_bundle] if ARGS.ca_bundle else [])

    def rc(*args, listing=False):
        return run_tool(base + list(args), env, listing)

    with tempfile.TemporaryDirectory() as work:
        small, big = smoke_files(work)
        step("rclone mkdir", lambda: rc("mkdir", f"kav:{b}"))
        step("rclone copyto (put)", lambda: rc("copyto", small, f"kav:{b}/small.txt"))
        step("rclone copyto (multipart)", lambda: rc("copyto", big, f"kav:{b}/big.bin"))

        def get_and_range():
            back = os.path.join(work, "back.bin")
            # rclone finds the source objects by listing them first.
            rc("copyto", f"kav:{b}/big.bin", back, listing=True)
            data = open(big, "rb").read()
            expect(open(back, "rb").read() == data, "big file differs")
            expect(rc("cat", f"kav:{b}/small.txt", listing=True) == b"smoke through kav\n", "small file differs")
            expect(rc("cat", "--offset", "1000", "--count", "100", f"kav:{b}/big.bin", listing=True) ==
                   data[1000:1100], "range")

        step("rclone copyto (get), cat, cat --offset --count", get_and_range)
        step("rclone lsf", lambda: expect(set(rc("lsf", f"kav:{b}", listing=True).split()) ==
                                         {b"big.bin", b"small.txt"}, "listing"))

        def delete():
            rc("deletefile", f"kav:{b}/small.txt")
            rc("deletefile", f"kav:{b}/big.bin")
            rc("rmdir", f"kav:{b}")

        step("rclone deletefile, rmdir", delete)


def s3cmd():
    """s3cmd's smoke set: put, get, list, a multipart upload, delete."""
    b = "e2e-s3cmd"
    url = urllib.parse.urlsplit(ARGS.endpoint)
    with tempfile.TemporaryDirectory() as work:
        config = os.path.join(work, "s3cfg")
        with open(config, "w") as f:
            f.write("[default]\n"
                    f"access_key = {ARGS.access_key}\nsecret_key = {ARGS.secret_key}\n"
                    f"host_base = {url.netloc}\nhost_bucket = {url.netloc}\n"
                    f"use_https = {url.scheme == 'https'}\nbucket_location = {ARGS.region}\n"
                    "signature_v2 = False\nmultipart_chunk_size_mb = 5\n"
                    + (f"ca_certs_file = {ARGS.ca_bundle}\n" if ARGS.ca_bundle else ""))
        base = ["s3cmd", "-c", config, "--no-progress"]

        def sc(*args, listing=False):
            return run_tool(base + list(args), listing=listing)

        small, big = smoke_files(work)
        step("s3cmd mb", lambda: sc("mb", f"s3://{b}"))
        step("s3cmd put", lambda: sc("put", small, f"s3://{b}/small.txt"))
        step("s3cmd put (multipart)", lambda: sc("put", big, f"s3://{b}/big.bin"))

        def get():
            back = os.path.join(work, "back.bin")
            sc("get", f"s3://{b}/big.bin", back)
            expect(open(back, "rb").read() == open(big, "rb").read(), "big file differs")
            small_back = os.path.join(work, "small-back.txt")
            sc("get", f"s3://{b}/small.txt", small_back)
            expect(open(small_back, "rb").read() == b"smoke through kav\n", "small file differs")

        step("s3cmd get", get)
        step("s3cmd ls", lambda: expect(b"big.bin" in sc("ls", f"s3://{b}", listing=True), "listing"))

        def delete():
            sc("del", f"s3://{b}/small.txt", f"s3://{b}/big.bin")
            sc("rb", f"s3://{b}")

        step("s3cmd del, rb", delete)


GROUPS = {"routes": routes, "bad-input": bad_input, "reads": reads, "cli": cli, "sigterm-download": sigterm_download,
          "rclone": rclone, "s3cmd": s3cmd, "transparent": transparent,
          "invalidation": invalidation}
GROUPS.update(cache_cases.groups(sys.modules[__name__]))


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("group", choices=sorted(GROUPS))
    parser.add_argument("--endpoint", required=True)
    parser.add_argument("--access-key", required=True)
    parser.add_argument("--secret-key", required=True)
    parser.add_argument("--region", required=True)
    parser.add_argument("--moto", required=True)
    parser.add_argument("--kav-pid", type=int)
    parser.add_argument("--ca-bundle")
    parser.add_argument("--upstream")
    ARGS = parser.parse_args()
    GROUPS[ARGS.group]()
    print("all steps passed")


if __name__ == "__main__":
    main()
