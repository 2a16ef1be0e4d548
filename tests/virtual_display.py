"""A display for the tests that draw with Qt: the desktop's, or a virtual X server.

Qt needs a display even for a viewer that only takes screenshots: its
``offscreen`` platform gets no OpenGL context, and under a virtual X server
it draws black, so the ``xcb`` platform is used on a virtual X server
(Xvfb) when there is no display.
"""

from __future__ import annotations

import atexit
import os
import select
import shutil
import subprocess
import sys
import time

_SCREEN = "1280x1024x24"
_server: subprocess.Popen | None = None

# Creates the application and an OpenGL context the way the viewer will,
# in a child process: a Qt that cannot reach the display aborts its process.
_PROBE = """
from qtpy.QtGui import QOpenGLContext, QOffscreenSurface
from qtpy.QtWidgets import QApplication
app = QApplication([])
context = QOpenGLContext()
if not context.create():
    raise SystemExit("Qt cannot create an OpenGL context on this display")
surface = QOffscreenSurface()
surface.create()
if not context.makeCurrent(surface):
    raise SystemExit("Qt cannot use an OpenGL context on this display")
"""


def _start_xvfb(xvfb: str) -> str:
    """Start Xvfb on a free display number; return the display, e.g. ``':3'``."""
    global _server
    read, write = os.pipe()
    try:
        _server = subprocess.Popen(
            [xvfb, "-displayfd", str(write), "-screen", "0", _SCREEN, "-nolisten", "tcp"],
            pass_fds=(write,),
            stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE,
        )
        os.close(write)
        write = -1
        ready, _, _ = select.select([read], [], [], 20)
        number = os.read(read, 16).decode().strip() if ready else ""
    finally:
        os.close(read)
        if write >= 0:
            os.close(write)
    atexit.register(_stop_xvfb)
    if not number.isdigit():
        _stop_xvfb()
        raise RuntimeError("Xvfb did not start")
    return f":{number}"


def _stop_xvfb() -> None:
    global _server
    if _server is not None:
        _server.terminate()
        try:
            _server.wait(10)
        except subprocess.TimeoutExpired:
            _server.kill()
            _server.wait()
        _server = None


def ensure_display() -> str | None:
    """Make Qt able to draw in this process; return None, or why it cannot.

    Without a display (``DISPLAY`` or ``WAYLAND_DISPLAY``) a virtual X
    server is started for the rest of the session, and ``DISPLAY`` and
    ``QT_QPA_PLATFORM=xcb`` are set for this process and its children.
    """
    if not (os.environ.get("DISPLAY") or os.environ.get("WAYLAND_DISPLAY")):
        xvfb = shutil.which("Xvfb")
        if xvfb is None:
            return "no display and no Xvfb to make one (apt-get install xvfb)"
        try:
            os.environ["DISPLAY"] = _start_xvfb(xvfb)
        except (OSError, RuntimeError) as error:
            os.environ.pop("DISPLAY", None)
            return f"cannot start Xvfb: {error}"
        os.environ["QT_QPA_PLATFORM"] = "xcb"
    # A server that has just said it is ready can still refuse its first
    # client on a busy machine, so a failed probe is tried once more.
    for attempt in range(2):
        if attempt:
            time.sleep(2)
        try:
            probe = subprocess.run(
                [sys.executable, "-c", _PROBE], capture_output=True, text=True, timeout=60
            )
        except subprocess.TimeoutExpired:
            return "Qt did not start on the display within a minute"
        if probe.returncode == 0:
            return None
    lines = [line for line in probe.stderr.splitlines() if line.strip()]
    return "Qt cannot start: " + (lines[-1] if lines else f"exit status {probe.returncode}")
