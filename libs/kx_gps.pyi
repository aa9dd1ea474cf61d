import logging
import threading
from typing import Any, List, NamedTuple, Optional, Tuple

day: str
logdir: str
logfile: str
l: logging.Logger
version: str

class kx_error(Exception):
    """A receiver failure: logged and printed; code 1 ends the process."""

    message: str
    code: str

    def __init__(self, e: BaseException, error_code: int) -> None: ...

class kx_accepted(NamedTuple):
    """An accepted NAV-PVT message, numbered, with the host's clocks when it was read."""

    seq: int  # 1 for the receiver object's first accepted message; goes on over restart()
    host_time: float  # time.time() when the reader accepted it
    host_monotonic: float  # time.monotonic() then
    itow: Optional[int]  # the message's iTOW (ms); None when it has none
    utc: Optional[float]  # POSIX seconds from its date, time and nano when valid, else None
    message: Any  # the message object, as parsed_data was set to

class kx_gps:
    """One u-blox receiver on a serial port; the reader thread `t1` keeps the attributes current.

    A missing device ends the process: when the port cannot be opened, the
    constructor prints the line for error code 0001 and raises SystemExit
    with status 0, which `except Exception` does not catch.

    The port is always opened at 9600 baud; there is no baud rate argument.
    `stop()` is needed before the interpreter can exit: the reader thread is
    an ordinary (non-daemon) thread.
    """

    lat: float  # degrees; the integer 0 before the first solution
    lon: float
    acc: float  # position dilution of precision
    gpsmode: str
    parseddata: int
    numofsat: int
    gSpeed: int  # mm/s
    headAcc: int  # 1e-5 degrees
    headMot: int  # 1e-5 degrees
    last_Time: float
    parsed_data: Any  # the last accepted message
    index: int
    stopit: int
    flag: bool
    port: str
    ser: Any  # serial.Serial
    ubr: Any  # UBXReader
    t1: threading.Thread
    # NAV-PVT fields in the message's integer encoding; -1 until the first solution.
    fullyResolved: int
    validMag: int
    tAcc: int
    fixType: int
    gnssFixOk: int
    difSoln: int
    psmState: int
    headVehValid: int
    carrSoln: int
    confirmedAvai: int
    confirmedDate: int
    confirmedTime: int
    numSV: int
    height: int
    hMSL: int
    hAcc: int
    vAcc: int
    velN: int
    velE: int
    velD: int
    sAcc: int
    pDOP: int
    reserved1: int
    headVeh: int
    magDec: int
    magAcc: int
    accepted_seq: int  # number of the newest accepted message; 0 before any

    def __init__(self, gpsmode: str = "NAV-PVT", port: str = "/dev/ttyACM0") -> None: ...
    def run(self) -> None: ...
    def loop_gps(self) -> None: ...
    def restart(self) -> None: ...
    def stop(self) -> None: ...
    def getgps(self) -> Tuple[float, float, float, int, int, int, int]: ...
    def getparseddata(self) -> Tuple[float, float, float]: ...
    def getlat(self) -> float: ...
    def getlon(self) -> float: ...
    def getversion(self) -> str: ...
    def accepted_since(self, seq: int = 0) -> List[kx_accepted]:
        """The accepted messages numbered above `seq`, oldest first, from a ring
        of the last 64: a host that polls less often than messages arrive gets
        every one, as long as it comes back within 64 messages."""
    def setPowerMode(self, msg: object) -> None:
        """Writes the UBX power-mode message to the receiver. `msg` is required
        and accepted without effect: the message is always built anew."""
