"""What the simulators keep of their past is bounded, so that they can run
for hours in one process (bench/soak.py): each record holds its last
entries, which is what a test looks at."""
import serial

from simulated_devices import allied_vimba, basler_pylon, ubx_receiver
from simulated_devices.device_time import DeviceTime
from simulated_devices.ubx_receiver import SimulatedReceiver, nav_pvt
from tests.test_basler_pylon_standin import open_camera
from tests.device_helpers import wait_until


def test_a_camera_clock_keeps_the_truth_of_its_last_frames():
    clock = DeviceTime(keep=5)
    for frame_id in range(20):
        clock.next_frame(frame_id)
    assert list(clock.truth) == list(clock.arrivals) == list(range(15, 20))
    every = DeviceTime(keep=None)  # a test that asks for every frame
    for frame_id in range(20):
        every.next_frame(frame_id)
    assert len(every.truth) == 20


def test_a_receiver_keeps_the_last_transfers_of_a_stream_and_the_last_bytes_written(monkeypatch, tmp_path):
    monkeypatch.setattr(ubx_receiver, "SENT_KEPT", 5)
    monkeypatch.setattr(ubx_receiver, "WRITTEN_KEPT", 8)
    with SimulatedReceiver(baudrate=None, directory=str(tmp_path)) as receiver:
        port = serial.Serial(port=receiver.port, baudrate=115200, timeout=5)
        try:
            sent = receiver.stream(1000, lambda i: dict(lon=i), count=20)
            assert wait_until(lambda: sent and sent[-1].data == nav_pvt(lon=19))
            assert [transfer.data for transfer in sent] == [nav_pvt(lon=i) for i in range(15, 20)]
            port.write(b"0123456789abcdefghij")
            assert receiver.wait_written(20) == b"cdefghij" and receiver.written_count == 20
        finally:
            port.close()


def test_a_simulated_camera_keeps_its_last_feature_writes(monkeypatch):
    monkeypatch.setattr(allied_vimba, "RECORDS_KEPT", 3)
    device = allied_vimba.System().add_camera("50-0536")
    for gamma in (0.5, 0.6, 0.7, 0.8, 0.9):
        device.feature("Gamma").set(gamma)
    assert device.writes == [("Gamma", 0.7), ("Gamma", 0.8), ("Gamma", 0.9)]

    monkeypatch.setattr(basler_pylon, "WRITES_KEPT", 3)
    world = basler_pylon.World(timeout_scale=0.01)
    sim = world.add_camera("1")
    try:
        _, cam = open_camera(world, sim)
        for count in range(2, 7):
            cam.MaxNumBuffer = count
        assert sim.writes == [("MaxNumBuffer", 4), ("MaxNumBuffer", 5), ("MaxNumBuffer", 6)]
    finally:
        basler_pylon.World().activate()
