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

def listCameras() -> List[Dict[str, Optional[str]]]: ...

class kx_camera:
    """One Basler camera; frames arrive on the grab thread `t1`.

    A missing device ends the process: when no camera with that serial number
    can be found or opened, the constructor prints a line and raises
    SystemExit, which `except Exception` does not catch.

    Accepted without effect: `width`, `height`, `exposureTime`, `GainAuto`
    (the camera's GainAuto is always written "Off") and `pixelFormat` (frames
    always reach the host as 8-bit BGR). `gpioreset` and `usbreset` act on USB
    cameras only.

    `stop()` is needed before the interpreter can exit: the grab thread is an
    ordinary (non-daemon) thread.
    """

    lastTime: float
    serial: str
    modelname: str
    type: str
    ip: str
    cam: Any  # pylon.InstantCamera
    isActive: bool
    isInitializing: bool
    stopCam: bool
    frame: Optional[_Frame]
    frameAndInfo: Tuple[_Frame, _FrameInfo]  # the newest frame with its info, published as one
    converter: Any  # pylon.ImageFormatConverter
    fps: Any
    t1: threading.Thread

    def __init__(
        self,
        serial: str,
        width: int = 1920,
        height: int = 1200,
        exposureTime: float = 1000,
        GainAuto: str = "Once",
        pixelFormat: str = "BayerRG8",
        fps: float = 25,
        exposureMin: float = 27,
        exposureMax: float = 35000,
        lighttarget: float = 0.35,
        gpioreset: bool = False,
        usbreset: bool = False,
        lastImage: bool = False,
    ) -> None: ...
    def getSerial(self) -> str: ...
    def getModelName(self) -> str: ...
    def getIp(self) -> str: ...
    def setconverter(self) -> None: ...
    def read(self) -> None: ...
    def run(self) -> None: ...
    def getFlagAndFrame(self) -> Tuple[bool, Optional[_Frame]]: ...
    def getFrameAndInfo(self) -> Tuple[Optional[_Frame], Optional[_FrameInfo]]:
        """The newest frame and its info, from one publication (never two frames);
        (None, None) before the first frame. The info is the caller's own dict:
        "frame_id" (the SDK's, or None), "timestamp" (the camera's tick count, or
        None where the camera gives none), "host_time" and "host_monotonic"
        (time.time() and time.monotonic() when the frame was taken from the SDK),
        "exposure_time" and "exposure_monotonic" (the camera's time stamp mapped
        onto those two clocks, or None); also "block_id" and "image_number"."""
    def saveFrame(self, savename: str) -> bool: ...
    def stop(self) -> None: ...
    def getVersion(self) -> str: ...
    def getTemperature(self) -> float:
        """The camera's DeviceTemperature in degrees Celsius. Nothing is caught;
        raises subclasses of pypylon.genicam.GenericException (an Exception):
        LogicalErrorException when the camera has no DeviceTemperature feature
        (older GigE models, the SDK's emulated cameras), AccessException when
        the feature is not readable in the camera's state, TimeoutException
        when the camera does not answer (unplugged, busy)."""
    def gpio_reset_off(self) -> None: ...
    def gpio_reset_on(self) -> None: ...
    def usbreset(self, serial: str) -> None: ...
