"""Object keys read from the store or built from names the store handed us.

A listing or a manifest is written by someone else: a key such as
`boxes/a/../b/x` or `/etc/x` must never become a path on the box nor reach
another box's prefix, so every key is checked before it is used.
"""
import re

MAX_KEY_LENGTH = 1024
# Letters, digits and a few punctuation marks; no backslash, no control characters.
_SEGMENT = re.compile(r"^[A-Za-z0-9._+=@,-]+$")


class BadKey(ValueError):
    """A key from the store, or a name for one, that is not safe to use."""


def check_key(key, under=None):
    """`key` itself when it is a plain relative key (and inside `under/` when
    given); BadKey otherwise."""
    if not isinstance(key, str) or not key:
        raise BadKey("empty or not a string: %r" % (key,))
    if len(key) > MAX_KEY_LENGTH:
        raise BadKey("longer than %d characters: %r..." % (MAX_KEY_LENGTH, key[:40]))
    if key.startswith("/"):
        raise BadKey("absolute: %r" % (key,))
    for segment in key.split("/"):
        if segment in ("", ".", ".."):
            raise BadKey("empty, '.' or '..' part: %r" % (key,))
        if not _SEGMENT.match(segment):
            raise BadKey("unexpected characters: %r" % (key,))
    if under is not None:
        prefix = under.rstrip("/") + "/"
        if not key.startswith(prefix):
            raise BadKey("not under %s: %r" % (prefix, key))
    return key


def check_name(name):
    """One key segment (a box id, a channel, a file name): no '/' at all."""
    if not isinstance(name, str) or "/" in name:
        raise BadKey("not a single name: %r" % (name,))
    return check_key(name)


def join(*parts):
    """The key of `parts` joined by '/', each part checked."""
    return check_key("/".join(p.strip("/") for p in parts if p))
