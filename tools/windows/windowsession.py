#!/usr/bin/python3
"""The Windows window (a Pellmore .exe with the window driver linked in, see
tests/windows/window/) under Wine, beside simulated devices, on an X display.

Run inside tools/netns-run and xvfb-run; every device and the window's own
traffic stay on the namespace's loopback. Each session has a Wine prefix of its
own, a copy of tools/wine-run's template with fonts linked in, whose server is
ended with the session.

As a program it saves a picture of the window halfway through an "UPGRADE
SAFELY" run, as `make screenshot` does for the Linux window:
    tools/netns-run xvfb-run -a -s "-screen 0 1280x800x24" \\
        /usr/bin/python3 tools/windows/windowsession.py \\
        --program build-win/tests/windows/window/Pellmore-driven.exe \\
        --linux-build build --screenshot docs/screenshot-windows.png
(tools/windows/screenshot.sh does all of it.)
"""
import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from winesupport import SOURCE_DIR, copy_prefix, make_signed_package, windows_path
WINDOW_TITLE = "PDU Pellmore V1.8--Signature"
# The window asks for "微软雅黑" (Microsoft YaHei) and Arial, which Windows has
# and Wine has not: without a stand-in Wine draws them with a serif face. The
# faces the Linux window gets for them, linked into the prefix and named as
# replacements in its registry (HKCU\Software\Wine\Fonts\Replacements).
FONT_REPLACEMENTS = {
    "\\x5fae\\x8f6f\\x96c5\\x9ed1": "WenQuanYi Micro Hei",  # 微软雅黑, as Wine's registry files write it
    "Microsoft YaHei": "WenQuanYi Micro Hei",
    "Arial": "Liberation Sans",
}
FONT_FILES = [
    "/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf",
    "/usr/share/fonts/truetype/liberation/LiberationSans-Bold.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf",
    "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc",
]
SIMULATOR_START_SECS = 20
SERVER_END_SECS = 30


class WindowSession:
    """One window under Wine and the devices it talks to; close() ends all of
    them, whatever state they are in."""

    def __init__(self, program, linux_build):
        self.program = os.path.abspath(program)
        self.linux_build = os.path.abspath(linux_build)
        self.work = tempfile.mkdtemp(prefix="pellmore-window.")
        self.prefix = os.path.join(self.work, "prefix")
        self.driver_log = os.path.join(self.work, "driver.log")
        self.simulators = []
        self.window = None
        self.env = None

    # --- paths -----------------------------------------------------------------

    def windows_path(self, path):
        return windows_path(path)

    def linux_path(self, windows_path):
        """A path the Windows program printed, on this machine."""
        drive, rest = windows_path[:2].upper(), windows_path[2:].replace("\\", "/")
        if drive == "Z:":
            return rest
        return os.path.join(self.prefix, "dosdevices", drive.lower()) + rest

    # --- Wine ------------------------------------------------------------------

    def make_prefix(self):
        with open(os.path.join(self.work, "template.log"), "wb") as log:
            self.env = copy_prefix(self.prefix, log)
        fonts = os.path.join(self.prefix, "drive_c", "windows", "Fonts")
        os.makedirs(fonts, exist_ok=True)
        for font in FONT_FILES:
            if os.path.exists(font):
                os.symlink(font, os.path.join(fonts, os.path.basename(font)))
        with open(os.path.join(self.prefix, "user.reg"), "a", encoding="ascii") as registry:
            registry.write("\n[Software\\\\Wine\\\\Fonts\\\\Replacements] %d\n" % int(time.time()))
            for name, face in FONT_REPLACEMENTS.items():
                registry.write('"%s"="%s"\n' % (name, face))

    def start_window(self, settings, cwd=None):
        """Starts the program with the driver's settings (PELLMORE_DRIVER_*)."""
        if self.env is None:
            self.make_prefix()
        # The program names its driver itself: Wine passes no QT_ variable on.
        env = dict(self.env, PELLMORE_DRIVER_LOG=self.windows_path(self.driver_log), **settings)
        self.window_out = open(os.path.join(self.work, "window.out"), "wb")
        # Output to a file: Wine's background processes keep inherited pipes open.
        self.window = subprocess.Popen(["wine", self.program], env=env, cwd=cwd or self.work,
                                       stdin=subprocess.DEVNULL, stdout=self.window_out,
                                       stderr=subprocess.STDOUT)
        return self.window

    def run_program(self, arguments, timeout):
        """Runs the program to its end without the driver: (exit status, output)."""
        if self.env is None:
            self.make_prefix()
        output_path = os.path.join(self.work, "program.out")
        with open(output_path, "wb") as output:
            status = subprocess.run(["wine", self.program, *arguments], env=self.env, cwd=self.work,
                                    stdin=subprocess.DEVNULL, stdout=output, stderr=subprocess.STDOUT,
                                    timeout=timeout).returncode
        with open(output_path, "rb") as output:
            return status, output.read().decode("utf-8", "replace")

    def wait_window_exit(self, timeout):
        """The exit status of the program started first; None while it runs
        after timeout seconds."""
        try:
            return self.window.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None

    def wait_programs_end(self, timeout):
        """True once every program of the prefix has ended."""
        try:
            subprocess.run(["wineserver", "-w"], env=self.env, timeout=timeout,
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            return True
        except subprocess.TimeoutExpired:
            return False

    def window_output(self):
        path = os.path.join(self.work, "window.out")
        with open(path, "rb") as out:
            return out.read().decode("utf-8", "replace")

    # --- the driver's log ----------------------------------------------------------

    def events(self, kind=None):
        try:
            with open(self.driver_log, encoding="utf-8") as log:
                events = [json.loads(line) for line in log if line.strip()]
        except FileNotFoundError:
            return []
        return [e for e in events if kind is None or e.get("event") == kind]

    def wait_event(self, kind, timeout, count=1, stop_with_window=True):
        """The events of that kind once there are count of them; None after
        timeout seconds, or once the program started first has ended without
        them when stop_with_window."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = self.events(kind)
            if len(found) >= count:
                return found
            if stop_with_window and self.window is not None and self.window.poll() is not None:
                found = self.events(kind)
                return found if len(found) >= count else None
            time.sleep(0.1)
        return None

    # --- devices -----------------------------------------------------------------

    def tool(self, name):
        return os.path.join(self.linux_build, "tools", name)

    def start_simulator(self, *arguments):
        """One pellmore-devsim, returned once it listens."""
        log_path = os.path.join(self.work, "devsim-%d.log" % len(self.simulators))
        log = open(log_path, "wb")
        process = subprocess.Popen([self.tool("pellmore-devsim"), *arguments, "--stop-with-stdin"],
                                   stdin=subprocess.PIPE, stdout=log, stderr=subprocess.STDOUT)
        self.simulators.append((process, log))
        deadline = time.monotonic() + SIMULATOR_START_SECS
        while time.monotonic() < deadline:
            with open(log_path, "rb") as text:
                started = text.read()
            if b"TCP on" in started or b"TFTP on" in started:
                return process
            if process.poll() is not None:
                break
            time.sleep(0.1)
        with open(log_path, "rb") as text:
            raise RuntimeError("pellmore-devsim did not start: " + text.read().decode("utf-8", "replace"))

    def make_package(self, name="pdu-demo.bin", size=600000):
        """A made-up firmware image signed with the development key."""
        return make_signed_package(self.tool("pellmore-sign"), self.work, name, size, "&PDU&demo&")

    # --- the X display -------------------------------------------------------------

    def x_window(self, title):
        """The X window of that title: (width, height, has an icon), or None."""
        info = subprocess.run(["xwininfo", "-name", title], capture_output=True, text=True, timeout=10)
        if info.returncode != 0:
            return None
        size = {}
        for line in info.stdout.splitlines():
            key, _, value = line.strip().partition(":")
            if key in ("Width", "Height"):
                size[key] = int(value)
        icon = subprocess.run(["xprop", "-name", title, "_NET_WM_ICON"], capture_output=True, text=True,
                              timeout=10)
        has_icon = icon.returncode == 0 and "_NET_WM_ICON(CARDINAL) =" in icon.stdout
        return size.get("Width"), size.get("Height"), has_icon

    def save_picture(self, title, path):
        picture = subprocess.run(["xwd", "-silent", "-name", title], capture_output=True, timeout=30, check=True)
        subprocess.run(["convert", "xwd:-", "png:" + os.path.abspath(path)], input=picture.stdout,
                       check=True, timeout=60)

    # --- the end -----------------------------------------------------------------

    def close(self):
        for process, log in self.simulators:
            if process.poll() is None:
                process.send_signal(signal.SIGTERM)
                try:
                    process.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
            log.close()
        if self.env is not None:
            subprocess.run(["wineserver", "-k"], env=self.env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=SERVER_END_SECS)
        if self.window is not None:
            try:
                self.window.wait(timeout=SERVER_END_SECS)
            except subprocess.TimeoutExpired:
                self.window.kill()
                self.window.wait()
            self.window_out.close()
        if os.environ.get("PELLMORE_KEEP_WINDOW_SESSION"):
            print("window session kept in", self.work, file=sys.stderr)
        else:
            shutil.rmtree(self.work, ignore_errors=True)


def take_screenshot(program, linux_build, picture, timeout):
    """The window halfway through the demo's "UPGRADE SAFELY" run."""
    session = WindowSession(program, linux_build)
    try:
        received = os.path.join(session.work, "tcp-received")
        os.makedirs(received)
        package = session.make_package()
        session.start_simulator("--tcp", "127.0.0.2,127.0.0.4,127.0.0.5", "--user", "admin",
                                "--password", "tamsk", "--save", received)
        session.start_simulator("--tcp", "127.0.0.3", "--user", "admin", "--password", "not-tamsk")
        os.symlink(session.work, os.path.join(session.work, "demo"))
        session.start_window({
            "PELLMORE_DRIVER_MODE": "watch",
            "PELLMORE_DRIVER_TYPE": "UPGRADE SAFELY",
            "PELLMORE_DRIVER_USER": "admin",
            "PELLMORE_DRIVER_PASSWORD": "tamsk",
            "PELLMORE_DRIVER_RANGE": "127.0.0.2,127.0.0.5",
            # Relative to the program's working folder, a short text for the picture.
            "PELLMORE_DRIVER_PACKAGE": "demo\\" + os.path.basename(package),
        }, cwd=session.work)
        if session.wait_event("ready", timeout) is None:
            sys.exit("windowsession: the run did not get halfway; driver log:\n%s\n%s"
                     % (json.dumps(session.events(), indent=1), session.window_output()))
        os.makedirs(os.path.dirname(os.path.abspath(picture)), exist_ok=True)
        session.save_picture(window_title(session), picture)
        print("windowsession: saved", picture)
    finally:
        session.close()


def window_title(session):
    """The window's title as the driver read it: "(development key)" included
    when the build trusts that key."""
    for candidate in (WINDOW_TITLE + " (development key)", WINDOW_TITLE):
        if session.x_window(candidate) is not None:
            return candidate
    return WINDOW_TITLE


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--program", required=True, help="the .exe with the window driver")
    parser.add_argument("--linux-build", default=os.path.join(SOURCE_DIR, "build"),
                        help="the Linux build with tools/pellmore-devsim and tools/pellmore-sign")
    parser.add_argument("--screenshot", required=True, metavar="FILE")
    parser.add_argument("--timeout", type=float, default=180)
    arguments = parser.parse_args()
    take_screenshot(arguments.program, arguments.linux_build, arguments.screenshot, arguments.timeout)


if __name__ == "__main__":
    main()
