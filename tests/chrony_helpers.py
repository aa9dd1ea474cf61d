"""A real chronyd that never touches the machine's clock (-x), in a folder of
its own: its SOCK reference clock socket, command socket, pid and drift files
all there, no NTP port (port 0) and no UDP command port (cmdport 0), so any
number run side by side. chronyc talks to it over its Unix command socket."""
import getpass
import os
import subprocess
import time

from tests.status_helpers import needs_program

REFID = "GNSS"


class Chronyd(object):
    """chronyd -x -d with `refclock SOCK <folder>/gnss.sock refid GNSS` and
    `extra` refclock options; stopped by stop()."""

    def __init__(self, folder, refclock_options="poll 0 noselect"):
        self.chronyd_path, self.chronyc_path = needs_program("chronyd"), needs_program("chronyc")
        self.folder = str(folder)
        self.run_dir = os.path.join(self.folder, "run")
        os.makedirs(self.run_dir, 0o700)  # chronyd takes a command socket only in a folder closed to others
        self.sample_socket = os.path.join(self.folder, "gnss.sock")
        self.command_socket = os.path.join(self.run_dir, "chronyd.sock")
        self.config = os.path.join(self.folder, "chrony.conf")
        with open(self.config, "w") as f:
            f.write("refclock SOCK %s refid %s %s\n" % (self.sample_socket, REFID, refclock_options))
            f.write("port 0\ncmdport 0\n")
            f.write("bindcmdaddress %s\n" % self.command_socket)
            f.write("pidfile %s\n" % os.path.join(self.run_dir, "chronyd.pid"))
            f.write("driftfile %s\n" % os.path.join(self.folder, "drift"))
        # As root chronyd would change to its own user, which cannot reach this folder.
        user = ["-u", "root"] if os.geteuid() == 0 else ["-U", "-u", getpass.getuser()]
        self.log = open(os.path.join(self.folder, "chronyd.log"), "w")
        self.process = subprocess.Popen([self.chronyd_path, "-x", "-d", "-f", self.config] + user,
                                        stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 60
        while not (os.path.exists(self.sample_socket) and os.path.exists(self.command_socket)):
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise AssertionError("chronyd did not start:\n" + self.log_text())
            time.sleep(0.05)

    def log_text(self):
        with open(self.log.name) as f:
            return f.read()

    def chronyc(self, *command):
        """The rows of `chronyc -c COMMAND` (comma-separated values), as lists."""
        result = subprocess.run([self.chronyc_path, "-h", self.command_socket, "-n", "-c"] + list(command),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True,
                                timeout=60)
        assert result.returncode == 0, (command, result.stdout, result.stderr)
        return [line.split(",") for line in result.stdout.splitlines() if line]

    def source(self):
        """(state, reach, last offset) of the GNSS row of `sources`; the offset is the local clock's
        less the source's, as chronyc gives it. None before chronyd lists it."""
        for row in self.chronyc("sources"):
            if row[2] == REFID:
                return row[1], int(row[5], 8), float(row[8])
        return None

    def sourcestats(self):
        """(samples, offset) of the GNSS row of `sourcestats`, or None."""
        for row in self.chronyc("sourcestats"):
            if row[0] == REFID:
                return int(row[1]), float(row[6])
        return None

    def wait_for_samples(self, count, seconds=180.0):
        """The sourcestats once it holds `count` samples; None when they did not come."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            stats = self.sourcestats()
            if stats is not None and stats[0] >= count:
                return stats
            if self.process.poll() is not None:
                raise AssertionError("chronyd ended:\n" + self.log_text())
            time.sleep(0.2)
        return None

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(30)
        self.log.close()
