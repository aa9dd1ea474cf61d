import logging
import threading
from typing import Any, Dict, List, Optional, Tuple

import numpy

day: str
logdir: str
logfile: str
l: logging.Logger
version: str

def listCameras() -> List[Dict[str, Optional[str]]]: ...

class kx_camera:
    """One Basler camera; frames arrive on the grab thread `t1`."""

    lastTime: float
    serial: str
    modelname: str
    type: str
    ip: str
    cam: Any  # pylon.InstantCamera
    isActive: bool
    isInitializing: bool
    stopCam: bool
    frame: Optional[numpy.ndarray]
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
    def getFlagAndFrame(self) -> Tuple[bool, Optional[numpy.ndarray]]: ...
    def saveFrame(self, savename: str) -> bool: ...
    def stop(self) -> None: ...
    def getVersion(self) -> str: ...
    def getTemperature(self) -> float: ...
    def gpio_reset_off(self) -> None: ...
    def gpio_reset_on(self) -> None: ...
    def usbreset(self, serial: str) -> None: ...
