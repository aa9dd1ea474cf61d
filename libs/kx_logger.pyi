import logging

# Set once a device thread has asked for the process to end; every device
# thread ends when it sees it.
fatal_exit_requested: bool

class kx_logger:
    """Makes the loggers every device module writes its dated log file with."""

    def __init__(self) -> None: ...
    def createlogger(self, vname: str, logname: str) -> logging.Logger: ...
