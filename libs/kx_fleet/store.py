"""The store client: a bucket of an S3-compatible service, through boto3.

URLs:
- `s3://BUCKET[/PREFIX]`: the library's own endpoint (AWS, or AWS_ENDPOINT_URL);
- `http://HOST:PORT/BUCKET[/PREFIX]`, `https://...`: that service, path-style
  addressing; https is verified TLS (AWS_CA_BUNDLE for a private CA).

Credentials are the library's: AWS_ACCESS_KEY_ID / AWS_SECRET_ACCESS_KEY in
the environment, or the shared credentials file (AWS_SHARED_CREDENTIALS_FILE,
AWS_PROFILE). That file must be readable by its owner only (0600). They are
never taken on a command line, and no message here carries them.
"""
import os
import stat

from libs.kx_fleet.keys import BadKey, check_key

DEFAULT_REGION = "us-east-1"


class StoreError(Exception):
    """The store refused or could not be reached: one line, no credentials."""


class NotFound(StoreError):
    pass


def parse_url(url):
    """(endpoint or None, bucket, prefix) of a store URL; ValueError when malformed."""
    if not isinstance(url, str):
        raise ValueError("store URL must be a string")
    if url.startswith("s3://"):
        endpoint, rest = None, url[len("s3://"):]
    elif url.startswith("http://") or url.startswith("https://"):
        scheme, rest = url.split("://", 1)
        host, _, rest = rest.partition("/")
        if not host or "@" in host:
            # user:secret@host would put a secret on a command line
            raise ValueError("store URL %s: expected %s://HOST[:PORT]/BUCKET" % (_redact(url), scheme))
        endpoint = "%s://%s" % (scheme, host)
    else:
        raise ValueError("store URL %s: expected s3://BUCKET or http(s)://HOST:PORT/BUCKET" % _redact(url))
    bucket, _, prefix = rest.partition("/")
    if not bucket or "?" in rest or "#" in rest:
        raise ValueError("store URL %s: no bucket" % _redact(url))
    prefix = prefix.strip("/")
    if prefix:
        try:
            check_key(prefix)
        except BadKey as error:
            raise ValueError("store URL %s: bad prefix (%s)" % (_redact(url), error))
    return endpoint, bucket, prefix


def _redact(url):
    scheme, sep, rest = url.partition("://")
    if "@" in rest.split("/", 1)[0]:
        rest = "***@" + rest.split("@", 1)[1]
    return scheme + sep + rest


def check_credentials_file(environ=None):
    """Refuses a shared credentials file that others may read (as ssh does a key)."""
    environ = os.environ if environ is None else environ
    path = environ.get("AWS_SHARED_CREDENTIALS_FILE") or os.path.join(os.path.expanduser("~"), ".aws", "credentials")
    try:
        mode = os.stat(path).st_mode
    except OSError:
        return
    if stat.S_IMODE(mode) & 0o077:
        raise StoreError("credentials file %s is readable by others (mode %o): chmod 600 it"
                         % (path, stat.S_IMODE(mode)))


class Store(object):
    """One bucket (and prefix) of the store. Keys given to and returned by
    the methods are relative to the prefix and checked."""

    def __init__(self, url, connect_timeout=10.0, read_timeout=30.0, retries=3):
        import boto3
        from botocore.config import Config

        self.url = url
        self.endpoint, self.bucket, self.prefix = parse_url(url)
        check_credentials_file()
        session = boto3.session.Session()
        region = session.region_name or DEFAULT_REGION
        config = Config(s3={"addressing_style": "path"} if self.endpoint else {},
                        connect_timeout=connect_timeout, read_timeout=read_timeout,
                        retries={"max_attempts": retries, "mode": "standard"},
                        signature_version="s3v4")
        self.client = session.client("s3", endpoint_url=self.endpoint, region_name=region, config=config)

    def __repr__(self):
        return "Store(%r)" % _redact(self.url)

    def _full(self, key):
        check_key(key)
        return self.prefix + "/" + key if self.prefix else key

    def _error(self, what, key, error):
        from botocore.exceptions import BotoCoreError, ClientError

        if isinstance(error, ClientError):
            code = error.response.get("Error", {}).get("Code", "")
            status = error.response.get("ResponseMetadata", {}).get("HTTPStatusCode")
            if code in ("NoSuchKey", "404", "NotFound") or status == 404:
                return NotFound("%s %s: not in the store" % (what, key))
            return StoreError("%s %s: %s (HTTP %s)" % (what, key, code or "refused", status))
        if isinstance(error, BotoCoreError):
            return StoreError("%s %s: %s" % (what, key, type(error).__name__))
        return StoreError("%s %s: %s" % (what, key, error))

    def _call(self, what, key, method, **kwargs):
        from botocore.exceptions import BotoCoreError, ClientError

        try:
            return method(Bucket=self.bucket, **kwargs)
        except (BotoCoreError, ClientError, OSError) as error:
            raise self._error(what, key, error)

    def head(self, key):
        """(size, metadata dict) of an object; NotFound when missing."""
        reply = self._call("HEAD", key, self.client.head_object, Key=self._full(key))
        return int(reply["ContentLength"]), dict(reply.get("Metadata") or {})

    def exists(self, key):
        try:
            self.head(key)
            return True
        except NotFound:
            return False

    def get_bytes(self, key, max_size):
        """A small object whole; StoreError when larger than max_size (a
        manifest or status object is small: a huge one is an attack)."""
        reply = self._call("GET", key, self.client.get_object, Key=self._full(key))
        body = reply["Body"]
        try:
            if int(reply.get("ContentLength", 0)) > max_size:
                raise StoreError("GET %s: %s bytes, more than the %d expected" % (key, reply["ContentLength"], max_size))
            data = body.read(max_size + 1)
        except StoreError:
            raise
        except Exception as error:  # a dropped link while reading the body
            raise self._error("GET", key, error)
        finally:
            body.close()
        if len(data) > max_size:
            raise StoreError("GET %s: more than the %d bytes expected" % (key, max_size))
        return data

    def open_range(self, key, start):
        """A stream of the object from byte `start` on (a ranged read, for
        resuming); the caller reads and closes it."""
        kwargs = {"Key": self._full(key)}
        if start:
            kwargs["Range"] = "bytes=%d-" % start
        return self._call("GET", key, self.client.get_object, **kwargs)["Body"]

    def put_bytes(self, key, data, metadata=None, content_type="application/octet-stream"):
        self._call("PUT", key, self.client.put_object, Key=self._full(key), Body=data,
                   Metadata=dict(metadata or {}), ContentType=content_type)

    def upload_file(self, path, key, metadata=None):
        """A file, by the library's managed transfer (multipart when large)."""
        from boto3.s3.transfer import S3UploadFailedError

        try:
            self.client.upload_file(path, self.bucket, self._full(key),
                                    ExtraArgs={"Metadata": dict(metadata or {})})
        except S3UploadFailedError as error:
            raise StoreError("PUT %s: %s" % (key, str(error).split(":")[-1].strip()))
        except Exception as error:
            raise self._error("PUT", key, error)

    def delete(self, key):
        self._call("DELETE", key, self.client.delete_object, Key=self._full(key))

    def list(self, prefix, on_bad=None):
        """Keys under `prefix` (relative, checked). A key that fails the check
        is an error, not silently skipped: someone wrote it there; with
        on_bad(key, why) it is told there and left out."""
        full = self._full(prefix).rstrip("/") + "/"
        keys = []
        token = None
        while True:
            kwargs = {"Prefix": full}
            if token:
                kwargs["ContinuationToken"] = token
            reply = self._call("LIST", prefix, self.client.list_objects_v2, **kwargs)
            for item in reply.get("Contents") or []:
                key = item["Key"]
                if self.prefix:
                    key = key[len(self.prefix) + 1:]
                try:
                    keys.append(check_key(key, under=prefix))
                except BadKey as error:
                    if on_bad is None:
                        raise
                    on_bad(key, str(error))
            if not reply.get("IsTruncated"):
                return keys
            token = reply.get("NextContinuationToken")

    def list_folders(self, prefix, on_bad=None):
        """The names one level below `prefix` (S3's common prefixes with
        delimiter "/"), each a checked single name."""
        from libs.kx_fleet.keys import check_name

        full = self._full(prefix).rstrip("/") + "/"
        names, token = [], None
        while True:
            kwargs = {"Prefix": full, "Delimiter": "/"}
            if token:
                kwargs["ContinuationToken"] = token
            reply = self._call("LIST", prefix, self.client.list_objects_v2, **kwargs)
            for item in reply.get("CommonPrefixes") or []:
                name = item["Prefix"][len(full):].rstrip("/")
                try:
                    names.append(check_name(name))
                except BadKey as error:
                    if on_bad is None:
                        raise
                    on_bad(prefix.rstrip("/") + "/" + name, str(error))
            if not reply.get("IsTruncated"):
                return names
            token = reply.get("NextContinuationToken")

    def ensure_bucket(self):
        """Creates the bucket when missing (the operator's first publish)."""
        from botocore.exceptions import ClientError

        try:
            self.client.head_bucket(Bucket=self.bucket)
            return
        except ClientError:
            pass
        self._call("CREATE", self.bucket, self.client.create_bucket)
