"""What the README and the Kubernetes test share: the source and build trees, the emulator, a child process
whose output is kept, and a wait for a line."""
import os
import re
import subprocess
import time

SOURCE = os.environ.get("VP_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
BUILD = os.environ.get("VP_BUILD_DIR", os.path.join(SOURCE, "build", "default"))
PYTHON = "/usr/bin/python3"
# Generous: the machine may be loaded; none of these waits is a measured bound.
STARTUP = 120


class Process:
    """A child whose standard output and error go to one log file."""

    def __init__(self, args, log_path, shell=False, env=None, cwd=SOURCE):
        self.log_path = log_path
        self._log = open(log_path, "w")
        self.process = subprocess.Popen(args, shell=shell, executable="/bin/bash" if shell else None, cwd=cwd,
                                        env=env, stdin=subprocess.DEVNULL, stdout=self._log,
                                        stderr=subprocess.STDOUT, start_new_session=True)

    def text(self):
        with open(self.log_path) as f:
            return f.read()

    def wait_for(self, pattern, timeout=STARTUP, alive=None):
        """Waits until the output has a line that matches `pattern` (a regular expression), while this
        process and `alive`, another Process whose work it waits for, run."""
        deadline = time.monotonic() + timeout
        while not re.search(pattern, self.text(), re.M):
            for process in (self, alive) if alive else (self,):
                assert process.process.poll() is None, "%s ended (status %s) before %s printed %r:\n%s" % (
                    process.log_path, process.process.returncode, self.log_path, pattern, process.text())
            assert time.monotonic() < deadline, "no %r in %s:\n%s" % (pattern, self.log_path, self.text())
            time.sleep(0.05)

    def terminate(self, timeout):
        """Sends SIGTERM to the child alone; returns (status, seconds until it ended)."""
        sent = time.monotonic()
        self.process.terminate()
        try:
            status = self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise AssertionError("%s did not end within %s s of SIGTERM:\n%s" % (self.log_path, timeout,
                                                                               self.text()))
        return status, time.monotonic() - sent

    def kill(self):
        if self.process.poll() is None:
            os.killpg(self.process.pid, 9)
            self.process.wait()
        self._log.close()


def start_emulator(tmp_path, *args):
    """The build's emulator on a port of the system's choice, with its URL."""
    port_file = tmp_path / "emulator.port"
    emulator = Process([os.path.join(BUILD, "vandelor-emulator"), "--port", "0", "--port-file", str(port_file),
                        *args], str(tmp_path / "emulator.log"))
    emulator.wait_for("^emulator: listening on")
    return emulator, "http://127.0.0.1:" + port_file.read_text().strip()
