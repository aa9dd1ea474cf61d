"""The keys a box trusts and the operator's signing key, read as the
container commands read them (KX_TRUSTED_KEYS, a 0600 private key)."""
import os

TRUSTED_KEYS_VARIABLE = "KX_TRUSTED_KEYS"


class TrustError(ValueError):
    pass


def trusted_keys(path=None):
    """The public keys of `path`, or of the file KX_TRUSTED_KEYS names."""
    from libs.kx_cli.container_keys import load_public_keys
    from libs.kx_cli.errors import CommandError

    path = path or os.environ.get(TRUSTED_KEYS_VARIABLE)
    if not path:
        raise TrustError("no trust policy: set %s to a file of public keys" % TRUSTED_KEYS_VARIABLE)
    try:
        return path, load_public_keys(path)
    except CommandError as error:
        raise TrustError(str(error))


def signing_key(path):
    from libs.kx_cli.container_keys import load_private_key
    from libs.kx_cli.errors import CommandError

    try:
        return load_private_key(path)
    except CommandError as error:
        raise TrustError(str(error))
