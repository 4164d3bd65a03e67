#!/usr/bin/env python3
"""Self-test of transparent_upstream.py against a real moto_server.

The requests are built here from first principles (botocore's signer for the client side, the
proxy signature and the unsealing written out again), so the test does not lean on the code it
tests. Run: python3 tests/support/transparent_upstream_test.py
"""

import base64
import datetime
import hashlib
import hmac
import http.client
import io
import json
import os
import re
import shutil
import subprocess
import sys
import threading
import time
import unittest
import urllib.error
import urllib.request

import boto3
from boto3.s3.transfer import TransferConfig
from botocore.auth import S3SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.config import Config
from botocore.credentials import Credentials
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

HERE = os.path.dirname(os.path.abspath(__file__))
REGION = "us-east-1"
GATEWAY_KEY = "GATEWAYACCESSKEY0001"
GATEWAY_SECRET = "gateway/secret+key"
CLIENT_HOST = "gateway.test:8080"  # the host a client addresses: the gateway
BUCKET = "photos"
PUBLIC_BUCKET = "public-pics"
VHOST_DOMAIN = "s3.ostrel.io"
# The client's credentials: the upstream is the authority that knows them (moto's own check is off).
CLIENT_KEY = "CLIENTACCESSKEY00001"
CLIENT_SECRET = "client/secret+key"
# A client that may list but not read objects.
LISTER_KEY = "LISTERACCESSKEY00001"
LISTER_SECRET = "lister/secret"



def start(args, pattern, env=None):
    """A started process and the first match of `pattern` in its output."""
    process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env,
                               text=True)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        line = process.stdout.readline()
        if not line:
            break
        found = re.search(pattern, line)
        if found:
            return process, found.group(1)
    process.kill()
    raise RuntimeError("%s did not come up" % args[0])


def proxy_headers(method, path, timestamp=None, secret=GATEWAY_SECRET, access_key=GATEWAY_KEY):
    timestamp = str(int(time.time())) if timestamp is None else str(timestamp)
    text = "%s\n%s\n%s\n%s" % (CLIENT_HOST, timestamp, method, path)
    signature = hmac.new(secret.encode(), text.encode(), hashlib.sha256).hexdigest()
    return {"X-Ostrel-Forwarded-Host": CLIENT_HOST, "X-Ostrel-Proxy-Access-Key": access_key,
            "X-Ostrel-Proxy-Timestamp": timestamp, "X-Ostrel-Proxy-Signature": signature}


def client_signed(method, path, access_key, secret, body=b"", headers=None, host=CLIENT_HOST):
    """Headers of a request signed by a client that addresses `host`."""
    request = AWSRequest(method=method, url="http://%s%s" % (host, path), data=body,
                         headers=dict(headers or {}))
    S3SigV4Auth(Credentials(access_key, secret), "s3", REGION).add_auth(request)
    signed = dict(request.headers)
    signed["Host"] = host
    return signed


def unseal(value, access_key):
    raw = base64.b64decode(value, validate=True)
    aes = AESGCM(hashlib.sha256(GATEWAY_SECRET.encode()).digest())
    return json.loads(aes.decrypt(raw[:12], raw[12:], access_key.encode()))


def derived_key(secret, date):
    key = ("AWS4" + secret).encode()
    for part in (date, REGION, "s3", "aws4_request"):
        key = hmac.new(key, part.encode(), hashlib.sha256).digest()
    return key


class TransparentUpstreamTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not shutil.which("moto_server"):
            raise unittest.SkipTest("moto_server is not installed")
        cls.key, cls.secret = CLIENT_KEY, CLIENT_SECRET
        env = dict(os.environ, PYTHONUNBUFFERED="1")
        cls.moto, port = start(["moto_server", "-H", "127.0.0.1", "-p", "0"],
                               r"Running on http://127\.0\.0\.1:(\d+)", env)
        cls.moto_endpoint = "http://127.0.0.1:" + port
        cls.upstream, port = start(
            [sys.executable, os.path.join(HERE, "transparent_upstream.py"),
             "--moto", cls.moto_endpoint, "--client", "%s:%s" % (cls.key, cls.secret),
             "--client", "%s:%s" % (LISTER_KEY, LISTER_SECRET), "--no-object-reads", LISTER_KEY,
             "--gateway-access-key", GATEWAY_KEY,
             "--gateway-secret-key", GATEWAY_SECRET, "--public-bucket", PUBLIC_BUCKET,
             "--vhost-domain", VHOST_DOMAIN],
            r"listening on http://127\.0\.0\.1:(\d+)")
        cls.port = int(port)
        for bucket in (BUCKET, PUBLIC_BUCKET):
            status, _, body = cls.send_proxied("PUT", "/" + bucket)
            assert status == 200, body
        for bucket, key in ((BUCKET, "cat.jpg"), (PUBLIC_BUCKET, "dog.jpg")):
            status, _, body = cls.send_proxied("PUT", "/%s/%s" % (bucket, key), body=b"meow")
            assert status == 200, body

    @classmethod
    def tearDownClass(cls):
        for process in (getattr(cls, "upstream", None), getattr(cls, "moto", None)):
            if process:
                process.terminate()
                process.wait(10)
                process.stdout.close()

    @classmethod
    def send(cls, method, path, headers, body=b"", host=None):
        connection = http.client.HTTPConnection("127.0.0.1", cls.port, timeout=30)
        try:
            headers = dict(headers)
            headers["Host"] = host or "127.0.0.1:%d" % cls.port
            connection.request(method, path, body=body, headers=headers)
            response = connection.getresponse()
            return response.status, dict(response.getheaders()), response.read()
        finally:
            connection.close()

    @classmethod
    def send_proxied(cls, method, path, body=b"", secret=None, headers=None):
        signed = client_signed(method, path, cls.key, secret or cls.secret, body, headers)
        signed.update(proxy_headers(method, path.split("?")[0]))
        return cls.send(method, path, signed, body)

    def test_valid_client_through_the_gateway_gets_its_sealed_signing_key(self):
        status, headers, body = self.send_proxied("GET", "/%s/cat.jpg" % BUCKET)
        self.assertEqual(status, 200, body)
        self.assertEqual(body, b"meow")
        entries = unseal(headers["X-Ostrel-Proxy-Signing-Keys"], self.key)
        today = datetime.datetime.now(datetime.timezone.utc).strftime("%Y%m%d")
        self.assertEqual(len(entries), 1)
        self.assertEqual(entries[0]["region"], REGION)
        self.assertIn(entries[0]["date"], (today,))
        self.assertEqual(bytes.fromhex(entries[0]["key"]), derived_key(self.secret, today))
        with self.assertRaises(Exception):  # sealed for this client only
            unseal(headers["X-Ostrel-Proxy-Signing-Keys"], "ANOTHERKEY")

    def test_signing_keys_can_be_spoiled_for_gateway_tests(self):
        path = "/%s/cat.jpg" % BUCKET
        try:
            for fault, want_error in (("tampered", "InvalidTag"), ("truncated", "too short")):
                with self.subTest(fault):
                    status, _, _ = self.send("POST", "/__test/signing-keys", {}, fault.encode())
                    self.assertEqual(status, 204)
                    status, headers, body = self.send_proxied("GET", path)
                    self.assertEqual(status, 200, body)
                    with self.assertRaises(Exception) as raised:
                        raw = base64.b64decode(headers["X-Ostrel-Proxy-Signing-Keys"])
                        if len(raw) < 29:
                            raise ValueError("too short")
                        unseal(headers["X-Ostrel-Proxy-Signing-Keys"], self.key)
                    self.assertIn(want_error, repr(raised.exception))
            status, _, _ = self.send("POST", "/__test/signing-keys", {}, b"nonsense")
            self.assertEqual(status, 400)
        finally:
            self.send("POST", "/__test/signing-keys", {}, b"intact")
        status, headers, _ = self.send_proxied("GET", path)
        self.assertEqual(status, 200)
        unseal(headers["X-Ostrel-Proxy-Signing-Keys"], self.key)

    def test_held_gets_wait_until_released(self):
        answers = []
        try:
            self.assertEqual(self.send("POST", "/__test/hold", {}, b"on")[0], 204)
            reader = threading.Thread(
                target=lambda: answers.append(self.send_proxied("GET", "/%s/cat.jpg" % BUCKET)))
            reader.start()
            # A HEAD is never held.
            self.assertEqual(self.send_proxied("HEAD", "/%s/cat.jpg" % BUCKET)[0], 200)
            reader.join(0.5)
            self.assertTrue(reader.is_alive(), "a held GET was answered")
            self.assertEqual(self.send("POST", "/__test/hold", {}, b"sideways")[0], 400)
        finally:
            self.send("POST", "/__test/hold", {}, b"off")
        reader.join(30)
        self.assertFalse(reader.is_alive())
        self.assertEqual((answers[0][0], answers[0][2]), (200, b"meow"))

    def test_query_requests_are_verified_and_forwarded(self):
        status, headers, body = self.send_proxied("GET", "/%s?list-type=2&prefix=ca" % BUCKET)
        self.assertEqual(status, 200, body)
        self.assertIn(b"<Key>cat.jpg</Key>", body)
        self.assertIn("X-Ostrel-Proxy-Signing-Keys", headers)

    def test_denials(self):
        path = "/%s/cat.jpg" % BUCKET
        good_client = client_signed("GET", path, self.key, self.secret)
        cases = [
            ("proxy signature under another secret",
             dict(good_client, **proxy_headers("GET", path, secret="wrong")), "AccessDenied"),
            ("proxy signature over another path",
             dict(good_client, **proxy_headers("GET", "/%s/dog.jpg" % BUCKET)), "AccessDenied"),
            ("stale proxy timestamp",
             dict(good_client, **proxy_headers("GET", path, timestamp=int(time.time()) - 3600)),
             "AccessDenied"),
            ("unknown proxy key",
             dict(good_client, **proxy_headers("GET", path, access_key="SOMEONEELSE")),
             "AccessDenied"),
            ("incomplete proxy headers",
             {k: v for k, v in dict(good_client, **proxy_headers("GET", path)).items()
              if k != "X-Ostrel-Proxy-Timestamp"}, "AccessDenied"),
            ("client signature under a wrong secret",
             dict(client_signed("GET", path, self.key, "not-the-secret"),
                  **proxy_headers("GET", path)), "SignatureDoesNotMatch"),
            ("client signed another host",
             dict(client_signed("GET", path, self.key, self.secret, host="elsewhere:1"),
                  **proxy_headers("GET", path)), "SignatureDoesNotMatch"),
            ("unknown client key",
             dict(client_signed("GET", path, "NOSUCHKEY", "x"), **proxy_headers("GET", path)),
             "InvalidAccessKeyId"),
            ("anonymous on a private bucket", proxy_headers("GET", path), "AccessDenied"),
        ]
        for name, headers, code in cases:
            with self.subTest(name):
                status, answer_headers, body = self.send("GET", path, headers)
                self.assertEqual(status, 403, body)
                self.assertIn(("<Code>%s</Code>" % code).encode(), body)
                self.assertNotIn("X-Ostrel-Proxy-Signing-Keys", answer_headers)

    def test_a_client_without_object_reads_may_list_but_not_read(self):
        cases = [
            ("a listing", "GET", "/%s?list-type=2" % BUCKET, 200),
            ("a bucket's head", "HEAD", "/%s" % BUCKET, 200),
            ("an object", "GET", "/%s/cat.jpg" % BUCKET, 403),
            ("an object's head", "HEAD", "/%s/cat.jpg" % BUCKET, 403),
        ]
        for name, method, path, want in cases:
            with self.subTest(name):
                headers = client_signed(method, path, LISTER_KEY, LISTER_SECRET)
                headers.update(proxy_headers(method, path.split("?")[0]))
                status, answer_headers, body = self.send(method, path, headers)
                self.assertEqual(status, want, body)
                self.assertEqual("X-Ostrel-Proxy-Signing-Keys" in answer_headers, want == 200)
                if method == "GET":
                    self.assertIn(b"<Key>cat.jpg</Key>" if want == 200 else b"<Code>AccessDenied</Code>",
                                  body)

    def test_no_signing_keys_without_a_proxied_2xx(self):
        cases = [
            ("a direct signed request", "/%s/cat.jpg" % BUCKET, False, 200),
            ("a proxied request answered 404", "/%s/missing.jpg" % BUCKET, True, 404),
        ]
        for name, path, proxied, want in cases:
            with self.subTest(name):
                headers = client_signed("GET", path, self.key, self.secret,
                                        host="127.0.0.1:%d" % self.port)
                if proxied:
                    headers = client_signed("GET", path, self.key, self.secret)
                    headers.update(proxy_headers("GET", path))
                status, answer_headers, body = self.send("GET", path, headers)
                self.assertEqual(status, want, body)
                self.assertNotIn("X-Ostrel-Proxy-Signing-Keys", answer_headers)

    def test_anonymous_virtual_host_request_on_a_public_bucket_is_served(self):
        self.send("POST", "/__test/reset", {})
        host = "%s.%s:%d" % (PUBLIC_BUCKET, VHOST_DOMAIN, self.port)
        status, headers, body = self.send("GET", "/dog.jpg", proxy_headers("GET", "/dog.jpg"),
                                          host=host)
        self.assertEqual(status, 200, body)
        self.assertEqual(body, b"meow")
        self.assertNotIn("X-Ostrel-Proxy-Signing-Keys", headers)
        _, _, seen = self.send("GET", "/__test/requests", {})
        self.assertEqual([(r["vhost"], r["path"], r["status"]) for r in json.loads(seen)],
                         [(True, "/dog.jpg", 200)])

    def test_aws_chunked_upload_is_checked_chunk_by_chunk(self):
        chunks = [b"a" * 100, b"b" * 7]
        for name, tamper, want in (("intact", False, 200), ("tampered", True, 403)):
            with self.subTest(name):
                path = "/%s/chunked-%s" % (BUCKET, name)
                status, _, body = self.send_streaming(path, chunks, tamper)
                self.assertEqual(status, want, body)
                status, _, stored = self.send_proxied("GET", path)
                self.assertEqual((status, stored) if want == 200 else status,
                                 (200, b"".join(chunks)) if want == 200 else 404)

    def test_a_real_client_addressing_the_upstream_directly(self):
        # Keys and queries whose canonical forms differ from what was sent, multipart, presigning.
        endpoint = "http://127.0.0.1:%d" % self.port
        s3 = boto3.client("s3", endpoint_url=endpoint, region_name=REGION,
                          aws_access_key_id=self.key, aws_secret_access_key=self.secret,
                          config=Config(signature_version="s3v4"))
        s3.put_object(Bucket=BUCKET, Key="dir/a b+c~ü.txt", Body=b"x" * 1000)
        listed = s3.list_objects_v2(Bucket=BUCKET, Prefix="dir/")["Contents"]
        self.assertEqual([o["Key"] for o in listed], ["dir/a b+c~ü.txt"])
        s3.upload_fileobj(io.BytesIO(b"y" * (9 << 20)), BUCKET, "multipart",
                          Config=TransferConfig(multipart_threshold=5 << 20))
        url = s3.generate_presigned_url("get_object", Params={"Bucket": BUCKET, "Key": "multipart"})
        self.assertEqual(len(urllib.request.urlopen(url).read()), 9 << 20)
        with self.assertRaises(urllib.error.HTTPError) as denied:
            urllib.request.urlopen(url.replace("X-Amz-Signature=", "X-Amz-Signature=0"))
        self.assertEqual(denied.exception.code, 403)

    def send_streaming(self, path, chunks, tamper):
        amz_date = datetime.datetime.now(datetime.timezone.utc).strftime("%Y%m%dT%H%M%SZ")
        decoded = sum(len(c) for c in chunks)
        headers = {"X-Amz-Content-SHA256": "STREAMING-AWS4-HMAC-SHA256-PAYLOAD",
                   "Content-Encoding": "aws-chunked", "X-Amz-Date": amz_date,
                   "X-Amz-Decoded-Content-Length": str(decoded)}
        request = AWSRequest(method="PUT", url="http://%s%s" % (CLIENT_HOST, path),
                             headers=headers)
        auth = S3SigV4Auth(Credentials(self.key, self.secret), "s3", REGION)
        request.context["timestamp"] = amz_date
        canonical = auth.canonical_request(request)
        seed = auth.signature(auth.string_to_sign(request, canonical), request)
        request.headers["Authorization"] = (
            "AWS4-HMAC-SHA256 Credential=%s/%s/%s/s3/aws4_request, SignedHeaders=%s, Signature=%s"
            % (self.key, amz_date[:8], REGION, auth.signed_headers(auth.headers_to_sign(request)),
               seed))
        key = derived_key(self.secret, amz_date[:8])
        scope = "%s/%s/s3/aws4_request" % (amz_date[:8], REGION)
        body, previous = b"", seed
        for data in chunks + [b""]:
            text = "\n".join(["AWS4-HMAC-SHA256-PAYLOAD", amz_date, scope, previous,
                              hashlib.sha256(b"").hexdigest(), hashlib.sha256(data).hexdigest()])
            previous = hmac.new(key, text.encode(), hashlib.sha256).hexdigest()
            sent = data.replace(b"b", b"c") if tamper else data
            body += b"%x;chunk-signature=%s\r\n%s\r\n" % (len(data), previous.encode(), sent)
        headers = dict(request.headers)
        headers.update(proxy_headers("PUT", path))
        return self.send("PUT", path, headers, body)


if __name__ == "__main__":
    unittest.main()
