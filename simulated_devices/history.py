"""Bounded records of what was done to a simulated device.

A simulator that runs for hours (a soak, an application tried on a desk)
must not keep everything it ever did: each record holds the last few
thousand entries, which is all a test looks at.

    writes = History(1000)       # a list that keeps its last 1000 items
    truth = RecentMap(10000)     # a dict that keeps its last 10000 keys
"""
import collections


class History(list):
    """A list that keeps only its last `keep` items (all with keep=None):
    tests compare it with a list, index it and clear it as they did before."""

    def __init__(self, keep, items=()):
        list.__init__(self, items)
        self.keep = keep
        self._trim()

    def _trim(self):
        if self.keep is not None and len(self) > self.keep:
            del self[:len(self) - self.keep]

    def append(self, item):
        list.append(self, item)
        self._trim()

    def extend(self, items):
        list.extend(self, items)
        self._trim()


class RecentMap(collections.OrderedDict):
    """A dict that keeps only the last `keep` keys set (all with keep=None)."""

    def __init__(self, keep):
        collections.OrderedDict.__init__(self)
        self.keep = keep

    def __setitem__(self, key, value):
        collections.OrderedDict.__setitem__(self, key, value)
        if self.keep is not None and len(self) > self.keep:
            self.popitem(last=False)
