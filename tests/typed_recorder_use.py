"""An application's use of the recorder, checked with mypy --strict (make check-stubs)."""
from typing import Any, Dict, List

from libs.kx_record import Recorder, scan


def record(cam: object, gps: object) -> List[str]:
    rec = Recorder("session.mcap", max_fps=5, quality=85, split_seconds=600.0, keep_bytes=8 * 10 ** 9,
                   keep_around=60.0)
    rec.add_camera(cam)
    rec.add_receiver(gps)
    rec.start()
    when: int = rec.mark("the minute that matters")
    status: Dict[str, Any] = rec.stop()
    files: List[str] = status["files"]
    if rec.error is not None or not rec.finished or when < 0:
        return []
    with Recorder("other.mcap") as other:
        other.event("started by hand")
        line: str = other.status_line()
    return files + [line, rec.file_path(1), str(scan(files[0]))]
