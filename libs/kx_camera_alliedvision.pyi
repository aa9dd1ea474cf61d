import logging
import threading
from typing import Any, Dict, List, Optional, Tuple

import numpy

day: str
logdir: str
logfile: str
l: logging.Logger
version: str

def setup_camera_xml(cam: Any, xml_config: str) -> None: ...
def setup_camera(cam: Any, exposureMax: float = 15000, exposureMin: float = 500, gamma: float = 0.75) -> None: ...
def setPixel(cam: Any) -> None: ...
def listCameras() -> List[Dict[str, Optional[str]]]: ...

class Handler:
    """Called by the Vimba API with each delivered frame."""

    shutdown_event: threading.Event
    flag: bool
    frame: Optional[numpy.ndarray]
    counter: int
    lastTime: float
    last_frame: Any  # an empty list until the first complete frame

    def __init__(self) -> None: ...
    def __call__(self, cam: Any, img: Any) -> None: ...

class kx_camera:
    """One Allied Vision camera; frames arrive through `handler` while `t1` streams."""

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
    def getFlagAndFrame(self) -> Tuple[bool, Optional[numpy.ndarray]]: ...
    def stop(self) -> None: ...
    def getSerial(self) -> str: ...
    def getVersion(self) -> str: ...
    def gpio_reset_off(self) -> None: ...
    def gpio_reset_on(self) -> None: ...
    def usbreset(self, serial: str) -> None: ...
