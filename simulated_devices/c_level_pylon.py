"""A pylon stand-in whose per-frame operations are C callables of the interpreter.

pypylon's methods are Python wrappers around its C++ calls, and so are those
of simulated_devices.basler_pylon; calling a Python function costs a C caller
more than it costs Python code, and it runs bytecode, where the interpreter
may hand itself to another thread.  With these cameras every per-frame
operation (IsGrabbing, RetrieveResult, GrabSucceeded, the IDs and the time
stamp, Convert, GetArray) is
one C call that runs no bytecode, so what is left is the grab loop's own work
and its own manners towards other threads.

    pylon = c_level_pylon.make_pylon(rounds=1000)   # each camera: 1000 frames, then not grabbing
    monkeypatch.setattr(kx_camera_basler, "pylon", pylon)

Devices, constants and exceptions are those of basler_pylon's active world.
"""
import itertools
import time
import types

from simulated_devices import basler_pylon


class _Handle(object):
    pass


def make_pylon(rounds=10 ** 12, width=1920, height=1200):
    """basler_pylon's names, with a camera that hands over `rounds` ready frames of
    width x height as fast as they are asked for, and a converter for them."""
    images = {}

    class CLevelCamera(object):
        def __init__(self, device=None):
            self.IsGrabbing = itertools.repeat(False).__next__
            self.handed = itertools.repeat(None, 0)

        def Open(self):
            pass

        def Close(self):
            pass

        def StartGrabbing(self, strategy):
            frame = basler_pylon.ready_frames(width, height)[0]
            result, image = _Handle(), _Handle()
            result.GrabSucceeded = itertools.repeat(True).__next__
            # IDs and a nanosecond time stamp, as C calls too; the camera's
            # counter runs with the host's clock.
            result.GetID = itertools.count(1).__next__
            result.GetBlockID = itertools.count(0).__next__
            result.GetImageNumber = itertools.count(1).__next__
            result.GetTimeStamp = time.monotonic_ns
            self.handed = itertools.repeat(frame, rounds)
            image.GetArray = self.handed.__next__
            images[result] = image
            self.RetrieveResult = {5000: result}.get  # (5000, TimeoutHandling_ThrowException) -> result
            self.IsGrabbing = itertools.chain(itertools.repeat(True, rounds), itertools.repeat(False)).__next__

        def StopGrabbing(self):
            self.IsGrabbing = itertools.repeat(False).__next__

        def handed_over(self):
            return rounds - self.handed.__length_hint__()

    class CLevelConverter(object):
        def __init__(self):
            self.Convert = images.get

    names = dict((n, getattr(basler_pylon, n)) for n in dir(basler_pylon) if not n.startswith("_"))
    names.update(InstantCamera=CLevelCamera, ImageFormatConverter=CLevelConverter)
    return types.SimpleNamespace(**names)
