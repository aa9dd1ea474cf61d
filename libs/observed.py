"""What the observing tools (the recorder, the status server, kx doctor)
ask of the device modules without reaching into them: which module an
object comes from, that module's logger, an installed package's version."""
import logging
import sys


def maker_of(obj):
    """"alliedvision" or "basler" for an object of a camera module, else None."""
    module = type(obj).__module__ or ""
    for maker in ("alliedvision", "basler"):
        if maker in module:
            return maker
    return None


def module_logger(obj):
    """The `l` logger of the device module the object comes from."""
    name = type(obj).__module__ or ""
    module = sys.modules.get(name) or sys.modules.get("libs." + name)
    logger = getattr(module, "l", None)
    return logger if isinstance(logger, logging.Logger) else None


def distribution_version(name):
    """The installed version of a distribution, or None."""
    try:
        from importlib import metadata  # novermin (Python 3.8 and later; 3.7 takes pkg_resources below)
        try:
            return metadata.version(name)
        except Exception:
            return None
    except ImportError:
        pass
    try:
        import pkg_resources
        return pkg_resources.get_distribution(name).version
    except Exception:
        return None


def accepted_after(receiver, seq):
    """What a kx_gps receiver accepted after number `seq` (None: all its ring
    holds), and how many it accepted in between that its ring no longer holds."""
    records = receiver.accepted_since(seq or 0)
    lost = records[0].seq - seq - 1 if records and seq is not None and records[0].seq > seq + 1 else 0
    return records, lost
