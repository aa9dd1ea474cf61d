"""A `serial` module whose every port is one pseudo-terminal.

The GNSS module opens its receiver through its module global `serial`
(`serial.Serial(port=..., baudrate=..., timeout=...)`), by default on
/dev/ttyACM0. Put in that global's place, this module sends any port asked
for to the simulated receiver, so that an application reads a replay with
the port it uses in the field:

    import libs.kx_gps as kx_gps
    kx_gps.serial = serial_to(receiver.port)

Everything else (exceptions, constants, tools) is pyserial's own.
"""
import types

import serial


def serial_to(port, real=None, on_open=None):
    """A stand-in for the `serial` module (pyserial, or `real`) that opens `port` whatever port is asked;
    on_open() is called each time a port is opened through it."""
    return _SerialTo(port, serial if real is None else real, on_open)


class _SerialTo(types.ModuleType):
    def __init__(self, replay_port, real, on_open=None):
        types.ModuleType.__init__(self, real.__name__, real.__doc__)
        self.port = replay_port
        self._real = real

        class Serial(real.Serial):
            """pyserial's Serial on the replay's pseudo-terminal, whatever port is given."""

            def __init__(self, port=None, *args, **kwargs):
                # Without a port pyserial leaves the port closed; so does this one.
                real.Serial.__init__(self, None if port is None else replay_port, *args, **kwargs)
                if port is not None and on_open is not None:
                    on_open()

        Serial.__module__ = __name__
        self.Serial = Serial

    def __getattr__(self, name):
        # Only names this object lacks come here: pyserial's, as they are now.
        return getattr(self._real, name)

    def __repr__(self):
        return "<serial module with every port on %s>" % (self.port,)
