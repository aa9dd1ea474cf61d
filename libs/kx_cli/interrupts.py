"""Ctrl-C that leaves nothing running.

A device object owns a non-daemon thread from inside its constructor on; a
KeyboardInterrupt raised before the constructor has returned would lose the
object and leave the thread holding the process. `held_back` notes the
interrupt instead; the command raises it once it holds the object and can
stop it. A second Ctrl-C meanwhile ends the process at once.
`join_stopped` waits for a device thread that was told to stop the same way:
an interrupt cannot cut the wait short and leave the thread running while the
interpreter shuts down. `at_forced_exit` names what must go even then (a
socket file): the second Ctrl-C ends the process only after it.
"""
import os
import signal
import sys
import threading

from libs.kx_cli.errors import INTERRUPTED


_LAST_WORDS = []


def at_forced_exit(call, add=True):
    """`call` runs before a second Ctrl-C ends the process at once (add=False: no more)."""
    if add:
        _LAST_WORDS.append(call)
    else:
        while call in _LAST_WORDS:
            _LAST_WORDS.remove(call)


def terminate_as_interrupt():
    """SIGTERM ends a command the way Ctrl-C does (clean-up runs)."""

    def raise_interrupt(signum, frame):
        raise KeyboardInterrupt

    signal.signal(signal.SIGTERM, raise_interrupt)


class held_back(object):
    """Within the block a Ctrl-C (or SIGTERM) is only noted: `raise_pending` raises it later."""

    def __init__(self):
        self.pending = False
        self._saved = {}

    def _note(self, signum, frame):
        if self.pending:
            # A second Ctrl-C: the operator will not wait for a constructor
            # that hangs. Nothing of ours is half-written at this point.
            for call in list(_LAST_WORDS):
                try:
                    call()
                except Exception:
                    pass
            sys.stderr.write("\nkx: interrupted\n")
            sys.stderr.flush()
            os._exit(INTERRUPTED)
        self.pending = True

    def raise_pending(self):
        if self.pending:
            self.pending = False
            raise KeyboardInterrupt

    def __enter__(self):
        if threading.current_thread() is threading.main_thread():
            for signum in (signal.SIGINT, signal.SIGTERM):
                self._saved[signum] = signal.signal(signum, self._note)
        return self

    def __exit__(self, exc_type, exc, tb):
        for signum, handler in self._saved.items():
            signal.signal(signum, handler)
        return False


def join_stopped(thread, timeout):
    """Waits up to `timeout` s for a device thread that was asked to stop; a Ctrl-C
    meanwhile is raised once the wait is over (a second one ends the process)."""
    hold = held_back()
    with hold:
        thread.join(timeout=timeout)
    hold.raise_pending()
