"""The ring's choice on its own: files, marks, budget and the time in, the
file that goes next (and whether a given one may go) out; no threads, no devices."""
import os

import pytest

from libs.kx_record.ring import Ring, RingFile

MB = 1000000


def ring_file(directory, name, opened_s, closed_s, size_mb=1, ours=True, marks=()):
    f = RingFile(os.path.join(directory, name), 0, int(opened_s * 1e9), (0, 0), ours=ours)
    f.closed_ns = None if closed_s is None else int(closed_s * 1e9)
    f.size = int(size_mb * MB)
    f.marks = [int(m * 1e9) for m in marks]
    return f


# (files as (name, opened s, closed s, MB, of this recording, marks held), the recording's marks (s),
#  keep_bytes MB, free MB, min_free MB, keep_around s, now s,
#  the file that goes next (None: nothing goes, within the budget or all protected), the files that may go)
CASES = [
    # Within the budget nothing goes, though a file may.
    ([("a", 0, 100, 1), ("open", 100, None, 1)], [], 3, None, None, 0, 200, None, ["a"]),
    # Over keep_bytes: the oldest closed file; the open one never.
    ([("a", 0, 100, 2), ("b", 100, 200, 2), ("open", 200, None, 1)], [], 3, None, None, 0, 300, "a", ["a", "b"]),
    # A mark within keep_around of a: b goes first, a may not go.
    ([("a", 0, 100, 2), ("b", 100, 200, 2), ("open", 200, None, 1)], [50], 3, None, None, 10, 300, "b", ["b"]),
    # The marked file stays; then, with b closed less than keep_around ago, nothing goes though over the budget.
    ([("a", 0, 100, 2, True, (50,)), ("b", 100, 200, 2), ("open", 200, None, 1)], [50], 1, None, None, 0, 210,
     "b", ["b"]),
    ([("a", 0, 100, 2, True, (50,)), ("b", 100, 200, 2), ("open", 200, None, 1)], [50], 1, None, None, 60, 210,
     None, []),
    # Free space below min_free_bytes: over the budget whatever keep_bytes says.
    ([("a", 0, 100, 1), ("open", 100, None, 1)], [], None, 5, 10, 0, 200, "a", ["a"]),
    ([("a", 0, 100, 1), ("open", 100, None, 1)], [], None, 50, 10, 0, 200, None, ["a"]),
    # An earlier recording's files count; its marked one stays.
    ([("old0", -300, -200, 1, False), ("old1", -200, -100, 1, False, (-150,)), ("a", 0, 100, 1),
      ("open", 100, None, 1)], [], 2, None, None, 0, 200, "old0", ["old0", "a"]),
]


@pytest.mark.parametrize("files, marks, keep_mb, free_mb, min_free_mb, around, now, goes, may_go", CASES)
def test_the_ring_chooses_by_files_marks_budget_and_time(tmp_path, files, marks, keep_mb, free_mb, min_free_mb,
                                                        around, now, goes, may_go):
    made = [ring_file(str(tmp_path), *f) for f in files]
    ring = Ring(str(tmp_path), None if keep_mb is None else keep_mb * MB,
                None if min_free_mb is None else min_free_mb * MB, around,
                ours=[f for f in made if f.ours], marks=[int(m * 1e9) for m in marks])
    open_file = made[-1]
    now_ns = int(now * 1e9)
    over = ring.over_budget(made, open_file, open_file.size, None if free_mb is None else free_mb * MB)
    chosen = ring.next(made, now_ns) if over else None
    assert (os.path.basename(chosen.path) if chosen is not None else None) == goes
    assert [os.path.basename(f.path) for f in made if ring.may_remove(f.path, now_ns, made)] == may_go


def test_may_remove_knows_only_the_ring_s_files_and_forgets_removed_ones(tmp_path):
    a = ring_file(str(tmp_path), "a.mcap", 0, 100)
    ring = Ring(str(tmp_path), keep_bytes=MB, ours=[a])
    assert ring.may_remove(str(tmp_path / "a.mcap"), int(200e9))
    assert not ring.may_remove(str(tmp_path / "other.mcap"), int(200e9))
    a.removed = True
    assert not ring.may_remove(str(tmp_path / "a.mcap"), int(200e9))


def test_may_remove_asks_the_folder_and_the_clock_when_not_told(tmp_path):
    """A caller outside the recorder (an upload) asks with the path alone."""
    closed = ring_file(str(tmp_path), "a.mcap", 0, 100)  # closed long ago
    still_open = ring_file(str(tmp_path), "b.mcap", 100, None)
    ring = Ring(str(tmp_path), keep_bytes=MB, keep_around=60, ours=[closed, still_open])
    assert ring.may_remove(str(tmp_path / "a.mcap"))
    assert not ring.may_remove(str(tmp_path / "b.mcap"))
