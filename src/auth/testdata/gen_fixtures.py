#!/usr/bin/env python3
"""Writes the fixtures of the auth tests: requests signed by the installed botocore, exactly as its S3
client would send them, and signing keys wrapped with AES-256-GCM by the `cryptography` package.

Run once by hand (python3 gen_fixtures.py) from this folder; the output is committed beside it.
Nothing is sent anywhere: a hook captures each request before it would leave the client.
"""

import base64
import datetime
import hashlib
import hmac
import json
import os
import sys
from unittest import mock
from urllib.parse import urlsplit

import botocore.auth
import botocore.session
from botocore.config import Config
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

ACCESS_KEY = "AKIAFIXTURECLIENT001"
SECRET_KEY = "fixtureSecret/Key+With/Odd+Chars0000000"
REGION = "us-east-1"
ENDPOINT = "http://127.0.0.1:9555"
SIGNED_AT = datetime.datetime(2024, 3, 5, 10, 20, 30, tzinfo=datetime.timezone.utc)
BUCKET = "fixture-bucket"
EMPTY_HASH = hashlib.sha256(b"").hexdigest()
ODD_KEYS = ["a b+c", "x//y", "\u00fc", "~!*'()$&=;:@,", "a?b", "100%", "plain/key.txt"]


class Captured(Exception):
    pass


def make_client():
    session = botocore.session.get_session()
    return session.create_client(
        "s3",
        endpoint_url=ENDPOINT,
        region_name=REGION,
        aws_access_key_id=ACCESS_KEY,
        aws_secret_access_key=SECRET_KEY,
        config=Config(signature_version="s3v4", s3={"addressing_style": "path"},
                      retries={"max_attempts": 0}),
    )


def capture(client, operation, **params):
    """Runs one client operation and returns the request it would have sent."""
    seen = {}

    def before_send(request, **_):
        seen["request"] = request
        raise Captured()

    client.meta.events.register("before-send.s3", before_send)
    try:
        getattr(client, operation)(**params)
    except Captured:
        pass
    finally:
        client.meta.events.unregister("before-send.s3", before_send)
    request = seen["request"]
    url = urlsplit(request.url)
    headers = [[k, v.decode() if isinstance(v, bytes) else v] for k, v in request.headers.items()]
    if not any(k.lower() == "host" for k, _ in headers):
        headers.insert(0, ["Host", url.netloc])  # what the HTTP layer adds on the wire
    return {
        "method": request.method,
        "raw_path": url.path,
        "raw_query": url.query,
        "headers": headers,
    }


def header_signed_cases(client):
    cases = []

    def add(name, operation, **params):
        case = capture(client, operation, **params)
        case["name"] = name
        cases.append(case)

    for key in ODD_KEYS:
        add(f"get {key}", "get_object", Bucket=BUCKET, Key=key)
        add(f"put {key}", "put_object", Bucket=BUCKET, Key=key, Body=b"hello fixture\n",
            ContentType="text/plain")
        add(f"delete {key}", "delete_object", Bucket=BUCKET, Key=key)
    add("get with range and conditions", "get_object", Bucket=BUCKET, Key="a b+c",
        Range="bytes=0-9", IfNoneMatch='"abc"')
    add("put with double-spaced metadata", "put_object", Bucket=BUCKET, Key="meta.txt",
        Body=b"x", Metadata={"note": "two  spaces   and more", "plain": "value"})
    add("list v2 with prefix and delimiter", "list_objects_v2", Bucket=BUCKET,
        Prefix="dir/sub dir/", Delimiter="/", MaxKeys=5, StartAfter="a b+c")
    add("list v1 with marker", "list_objects", Bucket=BUCKET, Prefix="\u00fc/", Marker="x//y")
    add("list multipart uploads", "list_multipart_uploads", Bucket=BUCKET)
    add("create multipart upload", "create_multipart_upload", Bucket=BUCKET, Key="big file")
    add("head with if-modified-since", "head_object", Bucket=BUCKET, Key="x//y",
        IfModifiedSince=datetime.datetime(2024, 1, 1, tzinfo=datetime.timezone.utc))
    return cases


def presigned_cases(client):
    cases = []
    for method, operation, key in [("GET", "get_object", "a b+c"), ("GET", "get_object", "\u00fc"),
                                   ("PUT", "put_object", "~!*'()$&=;:@,")]:
        url = urlsplit(client.generate_presigned_url(
            operation, Params={"Bucket": BUCKET, "Key": key}, ExpiresIn=3600))
        cases.append({
            "name": f"presigned {method} {key}",
            "method": method,
            "raw_path": url.path,
            "raw_query": url.query,
            "headers": [["Host", url.netloc]],
            "expires": 3600,
        })
    return cases


def hand_signed_cases():
    """Requests botocore cannot produce (it always sends X-Amz-Date), signed here by hand from the
    published SigV4 rules: a request dated only by a Date header with a numeric zone, and a request
    that signs a header it does not carry."""

    def sign(name, method, path, headers, signed, request_time):
        lines = "".join(f"{h}:{' '.join(dict(headers).get(h, '').split())}\n" for h in signed)
        canonical = "\n".join([method, path, "", lines, ";".join(signed), EMPTY_HASH])
        scope = f"{request_time:%Y%m%d}/{REGION}/s3/aws4_request"
        to_sign = "\n".join(["AWS4-HMAC-SHA256", f"{request_time:%Y%m%dT%H%M%SZ}", scope,
                              hashlib.sha256(canonical.encode()).hexdigest()])
        key = signing_key(SECRET_KEY, f"{request_time:%Y%m%d}", REGION)
        signature = hmac.new(key, to_sign.encode(), hashlib.sha256).hexdigest()
        auth = (f"AWS4-HMAC-SHA256 Credential={ACCESS_KEY}/{request_time:%Y%m%d}/{REGION}/s3/"
                f"aws4_request, SignedHeaders={';'.join(signed)}, Signature={signature}")
        return {"name": name, "method": method, "raw_path": path, "raw_query": "",
                "headers": [[k, v] for k, v in headers] + [["Authorization", auth]]}

    host = urlsplit(ENDPOINT).netloc
    return [
        sign("date header with a numeric zone", "GET", f"/{BUCKET}/dated",
             [("host", host), ("date", "Tue, 05 Mar 2024 12:20:30 +0200"),
              ("x-amz-content-sha256", EMPTY_HASH)],
             ["date", "host", "x-amz-content-sha256"], SIGNED_AT),
        sign("signed header the request lacks", "GET", f"/{BUCKET}/absent",
             [("host", host), ("x-amz-date", f"{SIGNED_AT:%Y%m%dT%H%M%SZ}"),
              ("x-amz-content-sha256", EMPTY_HASH)],
             ["host", "x-amz-content-sha256", "x-amz-date", "x-amz-meta-absent"], SIGNED_AT),
    ]


def signing_key(secret, date, region):
    k = hmac.new(("AWS4" + secret).encode(), date.encode(), hashlib.sha256).digest()
    for part in (region, "s3", "aws4_request"):
        k = hmac.new(k, part.encode(), hashlib.sha256).digest()
    return k


def wrapped_keys():
    gateway_secret = "gatewaySecretKey/For+Fixtures000000000"
    client_key = "AKIAWRAPPEDCLIENT001"
    client_secret = "wrappedClientSecret000000000000000000000"
    aes = AESGCM(hashlib.sha256(gateway_secret.encode()).digest())

    def wrap(entries):
        nonce = os.urandom(12)
        sealed = aes.encrypt(nonce, json.dumps(entries).encode(), client_key.encode())
        return base64.b64encode(nonce + sealed).decode()

    entries = [{"date": d, "region": r, "key": signing_key(client_secret, d, r).hex()}
               for d, r in [("20240305", "us-east-1"), ("20240306", "us-east-1"),
                            ("20240305", "eu-west-2")]]
    return {
        "gateway_secret": gateway_secret,
        "client_access_key": client_key,
        "client_secret": client_secret,
        "entries": entries,
        "wrapped": wrap(entries),
        "wrapped_empty": wrap([]),
        "wrapped_not_json": base64.b64encode(
            (lambda n: n + aes.encrypt(n, b"{not json", client_key.encode()))(os.urandom(12))).decode(),
    }


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    with mock.patch.object(botocore.auth, "get_current_datetime", return_value=SIGNED_AT):
        client = make_client()
        requests = {
            "botocore_version": botocore.__version__,
            "access_key": ACCESS_KEY,
            "secret_key": SECRET_KEY,
            "region": REGION,
            "signed_at": SIGNED_AT.strftime("%Y%m%dT%H%M%SZ"),
            "header_signed": header_signed_cases(client) + hand_signed_cases(),
            "presigned": presigned_cases(client),
        }
    with open(os.path.join(here, "botocore_requests.json"), "w") as f:
        json.dump(requests, f, indent=1, ensure_ascii=False)
        f.write("\n")
    with open(os.path.join(here, "wrapped_signing_keys.json"), "w") as f:
        json.dump(wrapped_keys(), f, indent=1)
        f.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
