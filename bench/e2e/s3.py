#!/usr/bin/env python3
"""S3 side of bench/e2e/run.sh: moto's identity, the objects, presigned paths and the miss probe.

  s3.py identity ENDPOINT
      Spends moto's unauthenticated actions on an IAM user with an allow-all policy and prints
      "<access key> <secret key>".
  s3.py fill ENDPOINT BUCKET NAME=SIZE...
      Creates BUCKET and puts one object of SIZE bytes under each NAME.
  s3.py presign ENDPOINT BUCKET KEY COUNT
      Prints COUNT presigned GET paths (path and query) of KEY for ENDPOINT, each signed at its
      own moment so that no two are the same.
  s3.py miss KAV_ENDPOINT UPSTREAM_ENDPOINT BUCKET PREFIX SIZE COUNT
      Puts COUNT fresh objects of SIZE bytes, reads each once straight from the upstream and once
      through kav (its first read there, a miss), each header-signed (moto checks no presigned
      URL) and on a new connection, and prints "<upstream p50 ms> <kav p50 ms> <upstream mean ms> <kav mean ms>".
Credentials and region come from the AWS_* environment.
"""
import http.client
import statistics
import sys
import time
import urllib.parse

import boto3
from botocore.auth import SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.config import Config


def client(endpoint, service="s3"):
    return boto3.client(service, endpoint_url=endpoint,
                        config=Config(s3={"addressing_style": "path"}, signature_version="s3v4"))


def identity(endpoint):
    import json
    iam = boto3.client("iam", endpoint_url=endpoint, region_name="us-east-1",
                       aws_access_key_id="bootstrap", aws_secret_access_key="bootstrap")
    iam.create_user(UserName="kav-bench")
    key = iam.create_access_key(UserName="kav-bench")["AccessKey"]
    iam.put_user_policy(UserName="kav-bench", PolicyName="allow-all", PolicyDocument=json.dumps(
        {"Version": "2012-10-17", "Statement": [{"Effect": "Allow", "Action": "*", "Resource": "*"}]}))
    print(key["AccessKeyId"], key["SecretAccessKey"])


def put(s3, bucket, name, size):
    # public-read: moto answers the unsigned GETs of nginx and Varnish only for public objects.
    s3.put_object(Bucket=bucket, Key=name, ACL="public-read",
                  Body=(name.encode() * (size // len(name) + 1))[:size])


def fill(endpoint, bucket, objects):
    s3 = client(endpoint)
    s3.create_bucket(Bucket=bucket)
    for item in objects:
        name, _, size = item.partition("=")
        put(s3, bucket, name, int(size))


def presign(endpoint, bucket, key, count):
    s3 = client(endpoint)
    for i in range(count):
        # The signature covers the time to the second: vary the expiry instead of waiting.
        url = urllib.parse.urlsplit(s3.generate_presigned_url(
            "get_object", Params={"Bucket": bucket, "Key": key}, ExpiresIn=3600 + i))
        print(url.path + "?" + url.query)


def signed_headers(endpoint, path):
    request = AWSRequest(method="GET", url=endpoint + path)
    request.headers["X-Amz-Content-SHA256"] = "UNSIGNED-PAYLOAD"
    SigV4Auth(boto3.Session().get_credentials(), "s3", boto3.Session().region_name).add_auth(request)
    return dict(request.headers.items())


def timed_get(endpoint, path):
    host = urllib.parse.urlsplit(endpoint)
    headers = signed_headers(endpoint, path)
    start = time.perf_counter()
    conn = http.client.HTTPConnection(host.hostname, host.port, timeout=60)
    conn.request("GET", path, headers=headers)
    answer = conn.getresponse()
    answer.read()
    conn.close()
    if answer.status != 200:
        sys.exit(f"GET {endpoint}{path}: status {answer.status}")
    return (time.perf_counter() - start) * 1e3


def miss(kav, upstream, bucket, prefix, size, count):
    direct, through = [], []
    for i in range(count):
        key = f"{prefix}{i}"
        put(client(upstream), bucket, key, size)
        direct.append(timed_get(upstream, f"/{bucket}/{key}"))
        through.append(timed_get(kav, f"/{bucket}/{key}"))
    print(f"{statistics.median(direct):.2f} {statistics.median(through):.2f} "
          f"{statistics.fmean(direct):.2f} {statistics.fmean(through):.2f}")


def main(argv):
    command, args = argv[1], argv[2:]
    if command == "identity":
        identity(*args)
    elif command == "fill":
        fill(args[0], args[1], args[2:])
    elif command == "presign":
        presign(args[0], args[1], args[2], int(args[3]))
    elif command == "miss":
        miss(args[0], args[1], args[2], args[3], int(args[4]), int(args[5]))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
