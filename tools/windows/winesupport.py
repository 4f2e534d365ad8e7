"""What the Windows programs' tests and tools share under Wine: a prefix of
their own, copied from tools/wine-run's template; paths as a Windows program
names them; signed packages and what a device keeps of them."""

import os
import subprocess

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def wine_template():
    cache = os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache")
    return os.environ.get("PELLMORE_WINE_TEMPLATE") or os.path.join(cache, "pellmore", "wine-template")


def copy_prefix(destination, log=subprocess.DEVNULL):
    """Makes destination a Wine prefix of its own and gives the environment
    that runs wine in it. tools/wine-run makes the template first (once,
    under its lock)."""
    template = wine_template()
    if not os.path.exists(os.path.join(template, ".complete")):
        subprocess.run([os.path.join(SOURCE_DIR, "tools", "wine-run"), "cmd", "/c", "exit"],
                       stdin=subprocess.DEVNULL, stdout=log, stderr=log, timeout=300, check=True)
    subprocess.run(["cp", "-a", template, destination], check=True, timeout=120)
    return dict(os.environ, WINEPREFIX=destination, WINEDEBUG="-all",
                WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe=")


def windows_path(path):
    """A Linux path as the Windows program names it: drive Z: is the root."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def make_signed_package(sign_tool, folder, name, size, trailer):
    """A made-up firmware image of size bytes signed with the development key,
    as folder/name; gives its path."""
    image = os.path.join(folder, name + ".img")
    with open(image, "wb") as out:
        out.write(os.urandom(size))
    package = os.path.join(folder, name)
    subprocess.run([sign_tool, "--key", os.path.join(SOURCE_DIR, "keys", "dev-signing-key.pem"),
                    "--trailer", trailer, "--output", package, image],
                   check=True, stdout=subprocess.DEVNULL, timeout=60)
    return package


def package_body(package):
    """What an "UPGRADE SAFELY" device keeps of a package: all before its
    three-field trailer."""
    position = len(package)
    for _ in range(3):
        position = package.rindex(b"&", 0, position)
    return package[:position]
