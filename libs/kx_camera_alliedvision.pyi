import logging
import threading
from typing import Any, Dict, List, Optional, Tuple

import numpy

# An 8-bit BGR frame: shape (height, width, 3).
_Frame = numpy.ndarray[Any, numpy.dtype[numpy.uint8]]
# What getFrameAndInfo gives with a frame (see there).
_FrameInfo = Dict[str, Any]

day: str
logdir: str
logfile: str
l: logging.Logger
version: str

def setup_camera_xml(cam: Any, xml_config: str) -> None: ...
def setup_camera(cam: Any, exposureMax: float = 15000, exposureMin: float = 500, gamma: float = 0.75) -> None:
    """Writes exposure and white balance automatics, the exposure limits and the
    pixel format. `gamma` is accepted without effect: no feature is written from it."""
def setPixel(cam: Any) -> None: ...
def listCameras() -> List[Dict[str, Optional[str]]]: ...

class Handler:
    """Called by the Vimba API with each delivered frame."""

    shutdown_event: threading.Event
    flag: bool
    frame: Optional[_Frame]
    frameAndInfo: Tuple[_Frame, _FrameInfo]  # the newest frame with its info, published as one
    counter: int
    lastTime: float
    last_frame: Any  # an empty list until the first complete frame

    def __init__(self) -> None: ...
    def __call__(self, cam: Any, img: Any) -> None: ...

class kx_camera:
    """One Allied Vision camera; frames arrive through `handler` while `t1` streams.

    A missing device ends the process: when no camera with that serial number
    is listed, or it cannot be opened and set up, the constructor prints a
    line and raises SystemExit, which `except Exception` does not catch.

    Accepted without effect: `gamma` (recorded in the attribute; no camera
    feature is written from it). With `xml_config` the settings come from that
    file, and `exposureMax` and `exposureMin` are only recorded as well.

    `stop()` is needed before the interpreter can exit: the streaming thread
    is an ordinary (non-daemon) thread.
    """

    __version__: str
    exposureMax: Any
    exposureMin: Any
    gamma: Any
    stopCam: bool
    camname: str
    serial: str
    cam: Any  # vimba.Camera
    t1: threading.Thread
    handler: Handler
    flag: bool

    def __init__(
        self,
        serial: str,
        gpioreset: bool = False,
        usbreset: bool = False,
        exposureMax: float = 15000,
        exposureMin: float = 500,
        gamma: float = 0.75,
        xml_config: Optional[str] = None,
    ) -> None: ...
    def run(self) -> None: ...
    def read(self) -> None: ...
    def getFlagAndFrame(self) -> Tuple[bool, Optional[_Frame]]: ...
    def getFrameAndInfo(self) -> Tuple[Optional[_Frame], Optional[_FrameInfo]]:
        """The newest frame and its info, from one publication (never two frames);
        (None, None) before the first frame. The info is the caller's own dict:
        "frame_id" (the SDK's, or None), "timestamp" (the camera's tick count, or
        None where the camera gives none), "host_time" and "host_monotonic"
        (time.time() and time.monotonic() when the frame was taken from the SDK),
        "exposure_time" and "exposure_monotonic" (the camera's time stamp mapped
        onto those two clocks, or None)."""
    def stop(self) -> None: ...
    def getSerial(self) -> str: ...
    def getVersion(self) -> str: ...
    def gpio_reset_off(self) -> None: ...
    def gpio_reset_on(self) -> None: ...
    def usbreset(self, serial: str) -> None: ...
