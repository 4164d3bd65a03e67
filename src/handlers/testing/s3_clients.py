#!/usr/bin/env python3
"""Drives the front end with real S3 clients (boto3 and the aws CLI) against a fake S3 service.

Usage: s3_clients.py ENDPOINT [--ca-bundle CERT] [--large-mib N]
Exits 0 when every step gave the expected answer; prints each step and its time.
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time

import boto3
from botocore.config import Config

BUCKET = "real-clients"


def step(name, fn):
    start = time.monotonic()
    fn()
    print(f"ok   {name} ({time.monotonic() - start:.3f}s)", flush=True)


def client(endpoint, ca_bundle, checksums="when_required"):
    return boto3.client(
        "s3",
        endpoint_url=endpoint,
        region_name="us-east-1",
        aws_access_key_id="AKIDEXAMPLE",
        aws_secret_access_key="secret",
        verify=ca_bundle if ca_bundle else True,
        config=Config(
            s3={"addressing_style": "path"},
            retries={"max_attempts": 1},
            request_checksum_calculation=checksums,
            response_checksum_validation="when_required",
        ),
    )


def boto3_steps(endpoint, ca_bundle, large_mib, workdir):
    s3 = client(endpoint, ca_bundle)
    step("boto3 create_bucket", lambda: s3.create_bucket(Bucket=BUCKET))

    def small_roundtrip():
        s3.put_object(Bucket=BUCKET, Key="dir/small.txt", Body=b"hello world")
        got = s3.get_object(Bucket=BUCKET, Key="dir/small.txt")["Body"].read()
        assert got == b"hello world", got
        head = s3.head_object(Bucket=BUCKET, Key="dir/small.txt")
        assert head["ContentLength"] == 11, head
        keys = [o["Key"] for o in s3.list_objects_v2(Bucket=BUCKET, Prefix="dir/")["Contents"]]
        assert keys == ["dir/small.txt"], keys

    step("boto3 put/get/head/list", small_roundtrip)

    def missing_key():
        try:
            s3.get_object(Bucket=BUCKET, Key="nope")
        except s3.exceptions.NoSuchKey:
            return
        raise AssertionError("expected NoSuchKey")

    step("boto3 missing key", missing_key)

    def bad_bucket():
        try:
            s3.head_object(Bucket="Bad_Bucket", Key="k")
        except Exception as e:  # botocore validates names only for some calls; the gateway answers 400
            assert "400" in str(e) or "Invalid" in str(e), e
            return
        raise AssertionError("expected a refusal of the bucket name")

    step("boto3 invalid bucket name", bad_bucket)

    def chunked_checksum_upload():
        # The clients' default: an aws-chunked body with a checksum trailer.
        s3_default = client(endpoint, ca_bundle, checksums="when_supported")
        s3_default.put_object(Bucket=BUCKET, Key="trailer.txt", Body=b"x" * 5000)
        got = s3.get_object(Bucket=BUCKET, Key="trailer.txt")["Body"].read()
        assert got == b"x" * 5000, len(got)

    step("boto3 aws-chunked upload", chunked_checksum_upload)

    if large_mib:
        path = os.path.join(workdir, "large.bin")
        with open(path, "wb") as f:
            f.truncate(large_mib * 1024 * 1024)

        def large_upload():
            with open(path, "rb") as f:
                # A file body makes botocore send Expect: 100-continue and stream the file.
                s3.put_object(Bucket=BUCKET, Key="large.bin", Body=f)
            head = s3.head_object(Bucket=BUCKET, Key="large.bin")
            assert head["ContentLength"] == large_mib * 1024 * 1024, head

        step(f"boto3 {large_mib} MiB upload with 100-continue", large_upload)

    step("boto3 delete_object", lambda: s3.delete_object(Bucket=BUCKET, Key="dir/small.txt"))


def cli_steps(endpoint, ca_bundle, workdir):
    env = dict(os.environ, AWS_ACCESS_KEY_ID="AKIDEXAMPLE", AWS_SECRET_ACCESS_KEY="secret",
               AWS_DEFAULT_REGION="us-east-1", AWS_REQUEST_CHECKSUM_CALCULATION="when_required",
               AWS_RESPONSE_CHECKSUM_VALIDATION="when_required", AWS_MAX_ATTEMPTS="1")
    base = ["aws", "--endpoint-url", endpoint]
    if ca_bundle:
        base += ["--ca-bundle", ca_bundle]

    def run(*args, stdin=None):
        done = subprocess.run(base + list(args), env=env, input=stdin, capture_output=True, timeout=60)
        assert done.returncode == 0, (args, done.stdout, done.stderr)
        return done.stdout

    local = os.path.join(workdir, "cli.txt")
    with open(local, "wb") as f:
        f.write(b"from the cli\n")
    step("aws s3 cp upload", lambda: run("s3", "cp", local, f"s3://{BUCKET}/cli/file.txt"))
    step("aws s3 ls", lambda: b"file.txt" in run("s3", "ls", f"s3://{BUCKET}/cli/") or sys.exit(1))

    def download():
        out = run("s3", "cp", f"s3://{BUCKET}/cli/file.txt", "-")
        assert out == b"from the cli\n", out

    step("aws s3 cp download", download)
    step("aws s3api head-object",
         lambda: b'"ContentLength": 13' in run("s3api", "head-object", "--bucket", BUCKET, "--key", "cli/file.txt")
         or sys.exit(1))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("endpoint")
    parser.add_argument("--ca-bundle")
    parser.add_argument("--large-mib", type=int, default=0)
    parser.add_argument("--skip-cli", action="store_true")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as workdir:
        boto3_steps(args.endpoint, args.ca_bundle, args.large_mib, workdir)
        if not args.skip_cli:
            cli_steps(args.endpoint, args.ca_bundle, workdir)
    print("all steps passed")


if __name__ == "__main__":
    main()
