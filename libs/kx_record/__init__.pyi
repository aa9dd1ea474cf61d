# Types of the field recorder for the application's type checker (mypy --strict).
import logging
import os
from types import TracebackType
from typing import Any, Callable, Dict, List, Optional, Type, Union

__all__ = ["Recorder", "scan"]

_Path = Union[str, "os.PathLike[str]"]

class Recorder(object):
    path: str
    max_fps: float
    quality: int
    split: bool
    split_seconds: Optional[float]
    split_bytes: Optional[int]
    keep_bytes: Optional[int]
    min_free_bytes: Optional[int]
    keep_around: float
    gnss_baud: Optional[int]
    cameras: List[Any]
    receivers: List[Any]
    error: Optional[str]
    bytes_written: int
    log_lines: int
    dropped_messages: int
    fixes_written: int
    marks: List[int]
    removed_files: List[str]
    upload: Any
    started: Optional[float]
    finished: bool
    def __init__(self, path: _Path, max_fps: float = ..., quality: int = ..., queue_frames: int = ...,
                 queue_messages: int = ..., chunk_size: int = ..., compression: str = ...,
                 image_compression: str = ..., stall_seconds: float = ..., flush_seconds: float = ...,
                 poll_seconds: float = ..., overwrite: bool = ..., sync_seconds: Optional[float] = ...,
                 split_seconds: Optional[float] = ...,
                 split_bytes: Optional[int] = ..., keep_bytes: Optional[int] = ...,
                 min_free_bytes: Optional[int] = ..., keep_around: float = ...,
                 upload: Any = ..., gnss_baud: Optional[int] = ...) -> None: ...
    def add_camera(self, cam: Any, maker: Optional[str] = ..., serial: Optional[str] = ...,
                   settings_file: Optional[str] = ...) -> None: ...
    def add_receiver(self, receiver: Any) -> None: ...
    def file_path(self, index: int = ...) -> str: ...
    def start(self) -> Recorder: ...
    @property
    def running(self) -> bool: ...
    def stop(self, timeout: float = ...) -> Dict[str, Any]: ...
    def mark(self, text: str = ...) -> int: ...
    def __enter__(self) -> Recorder: ...
    def __exit__(self, exc_type: Optional[Type[BaseException]], exc: Optional[BaseException],
                 tb: Optional[TracebackType]) -> bool: ...
    def event(self, text: str, level: int = ..., name: str = ...) -> None: ...
    def status(self) -> Dict[str, Any]: ...
    def status_line(self) -> str: ...

def scan(path: _Path, on_message: Optional[Callable[[str, int, bytes], object]] = ...) -> Any: ...
