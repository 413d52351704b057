"""The Windows .zip as users receive it: fanfetch.exe and the licence texts of everything
linked into it, unpacked into a throwaway folder and run under wine on the demo server.
$FANFETCH_ZIP names the .zip and WINEPREFIX a prepared wine prefix (scripts/windows-test.sh
makes both and runs these)."""

import os
import re
import subprocess
import zipfile

import pytest

from conftest import REPO, check_demo_run, package_path, project_version

# OpenSSL, nghttp2, libidn2, libunistring and zlib as scripts/windows-deps.sh collects them;
# then Asio, the mingw-w64 runtime with winpthreads, GCC's runtime, the GPL-3 text the LGPL-3
# and GCC's exception build on, and fanfetch's own notice (cmake/packaging.cmake).
LICENCES = {
    "OpenSSL-LICENSE.txt", "nghttp2-COPYING.txt", "libidn2-COPYING.LESSERv3.txt",
    "libidn2-COPYINGv2.txt", "libunistring-COPYING.LIB.txt", "zlib-copyright.txt",
    "asio-copyright.txt", "mingw-w64-runtime-copyright.txt", "gcc-runtime-copyright.txt",
    "GPL-3.txt", "fanfetch.txt",
}
# Windows' own DLLs: the program needs no other.
SYSTEM_DLLS = {"advapi32.dll", "bcrypt.dll", "crypt32.dll", "kernel32.dll", "msvcrt.dll",
               "mswsock.dll", "user32.dll", "ws2_32.dll"}


@pytest.fixture(scope="module")
def archive():
    path = package_path("FANFETCH_ZIP")
    assert path.name == f"fanfetch-{project_version()}-win64.zip"
    return path


@pytest.fixture(scope="module")
def unpacked(archive, tmp_path_factory):
    folder = tmp_path_factory.mktemp("zip")
    with zipfile.ZipFile(archive) as z:
        z.extractall(folder)
    return folder


def test_holds_the_program_and_every_licence(archive, unpacked):
    with zipfile.ZipFile(archive) as z:
        files = {name for name in z.namelist() if not name.endswith("/")}
    assert files == {"fanfetch.exe"} | {f"licenses/{name}" for name in LICENCES}
    for name in LICENCES:
        assert (unpacked / "licenses" / name).stat().st_size > 0, name
    # The notice names every other licence file, so that a reader finds each library's.
    notice = (unpacked / "licenses/fanfetch.txt").read_text()
    words = set(re.findall(r"[\w.+-]+\.txt", notice))
    assert LICENCES - {"fanfetch.txt"} <= words, LICENCES - words


def test_program_is_stripped_and_needs_only_windows_dlls(unpacked):
    headers = subprocess.run(["x86_64-w64-mingw32-objdump", "-h", "-p",
                              str(unpacked / "fanfetch.exe")],
                             capture_output=True, text=True, check=True).stdout
    assert ".debug_" not in headers
    dlls = {d.lower() for d in re.findall(r"DLL Name: (\S+)", headers)}
    assert dlls and dlls <= SYSTEM_DLLS, dlls - SYSTEM_DLLS


def test_unpacked_program_runs_the_demo_under_wine(unpacked, demo, closed_port):
    if not os.environ.get("WINEPREFIX"):
        pytest.fail("WINEPREFIX must name a prepared wine prefix (scripts/windows-test.sh)")
    env = dict(os.environ, FANFETCH_EXE=str(unpacked / "fanfetch.exe"))
    launcher = REPO / "tests/windows/fanfetch-wine"
    check_demo_run(lambda urls: subprocess.run([str(launcher), *urls], capture_output=True,
                                               text=True, env=env, timeout=120),
                   demo, closed_port)
