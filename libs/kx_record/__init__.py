"""The field recorder: what the box's devices deliver, recorded into one MCAP file.

    rec = Recorder("session.mcap", max_fps=5, quality=85)
    rec.add_camera(cam)          # a kx_camera of either camera module
    rec.add_receiver(gps)        # a kx_gps
    rec.start()
    ...
    rec.stop()                   # summary and index written: a complete file

The recorder only observes: it polls the objects' published attributes on a
thread of its own and never calls into a device thread. Messages are
protobuf in Foxglove's official schemas, so standard MCAP viewers and the
mcap package's protobuf decoder read them; libs.kx_record.messages.decode
reads them, and the JSON messages of earlier recordings, alike.
"""
from libs.kx_record.file_scan import scan

__all__ = ["Recorder", "scan"]


def __getattr__(name):
    # The recorder (and with it OpenCV and numpy) only when asked for: the
    # readers of a recording (`kx info`) start without them.
    if name == "Recorder":
        from libs.kx_record.recorder import Recorder
        return Recorder
    raise AttributeError("module %r has no attribute %r" % (__name__, name))
