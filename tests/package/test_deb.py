"""The .deb as a distribution takes it: unpacked into a throwaway root, its program run on the
demo server, its copyright, changelog and man page checked, and lintian run over it.
$FANFETCH_DEB names the package (scripts/test.sh package builds it and runs these);
$FANFETCH_DEB_AGAIN, when set, the same commit's package built again elsewhere, and
$SOURCE_DATE_EPOCH the time both were stamped with."""

import gzip
import hashlib
import io
import os
import re
import socket
import subprocess
import tarfile
import threading
from pathlib import Path

import pytest

from conftest import REPO, check_demo_run, package_path, project_version

DOC = "usr/share/doc/fanfetch"
MAN = "usr/share/man/man1/fanfetch.1.gz"
# What the program and its package are made of, beside the C and C++ runtimes: each is named
# in the copyright file. Asio is compiled in; the others are linked from these packages.
LINKED_PACKAGES = {"libssl3", "libnghttp2-14", "libisal2", "zlib1g", "libidn2-0",
                   "libunistring2"}
RUNTIME_PACKAGES = {"libc6", "libstdc++6", "libgcc-s1"}
COMPONENTS = ["Asio", "OpenSSL", "nghttp2", "ISA-L", "zlib", "libidn2", "libunistring"]


def run(*args, **kw):
    return subprocess.run(args, capture_output=True, text=True, check=True, **kw).stdout


@pytest.fixture(scope="module")
def deb():
    return package_path("FANFETCH_DEB")


@pytest.fixture(scope="module")
def root(deb, tmp_path_factory):
    """The package's files, unpacked as dpkg would install them, under a throwaway root."""
    path = tmp_path_factory.mktemp("root")
    run("dpkg-deb", "-x", str(deb), str(path))
    return path


@pytest.fixture(scope="module")
def control(deb):
    fields = {}
    for name in ["Package", "Version", "Architecture", "Maintainer", "Depends", "Section"]:
        fields[name] = run("dpkg-deb", "-f", str(deb), name).strip()
    return fields


def changelog_field(path, name):
    return run("dpkg-parsechangelog", "-l", str(path), "-S", name).strip()


def test_holds_exactly_the_program_its_man_page_and_its_notices(deb):
    listing = run("dpkg-deb", "-c", str(deb))
    files = {}
    for line in listing.splitlines():
        mode, owner, _size, _date, _time, name = line.split(None, 5)
        assert owner == "root/root", line
        if mode.startswith("d"):
            assert mode == "drwxr-xr-x", line
        else:
            files[name.removeprefix("./")] = mode
    assert files == {
        "usr/bin/fanfetch": "-rwxr-xr-x",
        MAN: "-rw-r--r--",
        f"{DOC}/copyright": "-rw-r--r--",
        f"{DOC}/changelog.Debian.gz": "-rw-r--r--",
        "usr/share/lintian/overrides/fanfetch": "-rw-r--r--",
    }


def test_control_fields_follow_the_version_the_changelog_and_the_libraries(control, root):
    version = project_version()
    changelog = root / DOC / "changelog.Debian.gz"
    assert control["Package"] == "fanfetch"
    assert control["Version"] == changelog_field(changelog, "Version")
    assert control["Version"].startswith(version + "-")
    assert control["Maintainer"] == changelog_field(changelog, "Maintainer")
    assert control["Architecture"] == run("dpkg", "--print-architecture").strip()
    # Every library the program needs comes from a package it depends on (shlibdeps).
    depends = {d.split()[0] for d in control["Depends"].split(", ")}
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+)\]",
                        run("readelf", "-d", str(root / "usr/bin/fanfetch")))
    assert needed
    multiarch = run("dpkg-architecture", "-qDEB_HOST_MULTIARCH").strip()
    owners = set()
    for soname in needed:
        for line in run("dpkg-query", "-S", f"*/{multiarch}/{soname}").splitlines():
            owners.add(line.split(":")[0])
    assert owners <= depends, (owners, depends)
    assert owners == LINKED_PACKAGES | RUNTIME_PACKAGES, "a new library needs its copyright"


def test_program_is_stripped_and_hardened(root):
    sections = run("readelf", "-S", "-W", str(root / "usr/bin/fanfetch"))
    assert ".symtab" not in sections
    assert ".debug_" not in sections
    headers = run("readelf", "-h", "-l", "-d", "-W", str(root / "usr/bin/fanfetch"))
    assert "DYN (Position-Independent Executable file)" in headers
    assert "GNU_RELRO" in headers
    assert re.search(r"\(FLAGS\)\s+BIND_NOW", headers)


def test_installed_program_runs_the_demo(root, demo, closed_port):
    program = root / "usr/bin/fanfetch"
    check_demo_run(lambda urls: subprocess.run([str(program), *urls], capture_output=True,
                                               text=True, timeout=60),
                   demo, closed_port)


def test_copyright_is_machine_readable_and_names_what_is_linked(root):
    text = (root / DOC / "copyright").read_text(encoding="utf-8")
    paragraphs = [p for p in re.split(r"\n[ \t]*\n", text.strip("\n"))]
    header = paragraphs[0]
    assert header.startswith(
        "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n")
    assert re.search(r"^Upstream-Name: fanfetch$", header, re.M)

    def field(paragraph, name):
        m = re.search(rf"^{name}: ?(.*(?:\n[ \t].*)*)", paragraph, re.M)
        return m and m.group(1)

    files = [p for p in paragraphs[1:] if field(p, "Files")]
    standalone = {field(p, "License").split("\n")[0]: field(p, "License")
                  for p in paragraphs[1:] if not field(p, "Files")}
    assert files and files[0].startswith("Files: *\n")
    for paragraph in files:
        assert field(paragraph, "Copyright"), paragraph
        licence = field(paragraph, "License")
        name, _, own_text = licence.partition("\n")
        if own_text.strip():
            continue
        # A short name with no text: each licence it names has a paragraph of its own.
        for part in re.split(r" or | and ", name):
            assert standalone.get(part, "").count("\n") >= 2, f"no text for {part}"
    for component in COMPONENTS:
        assert re.search(rf"\b{re.escape(component)}\b", text), component
    for package in LINKED_PACKAGES:
        assert f"({package})" in text, package


def _gzip_header(path):
    """(flags, mtime, extra flags) of a gzip file's header."""
    head = path.read_bytes()[:10]
    assert head[:3] == b"\x1f\x8b\x08"
    return head[3], int.from_bytes(head[4:8], "little"), head[8]


@pytest.mark.parametrize("name", [MAN, f"{DOC}/changelog.Debian.gz"])
def test_compressed_as_gzip_9n(root, name):
    flags, mtime, extra = _gzip_header(root / name)
    assert flags & 0x08 == 0, "no file name (gzip -n)"
    assert mtime == 0, "no time stamp (gzip -n)"
    assert extra == 2, "maximum compression (gzip -9)"


def test_changelog_latest_entry_is_this_release(root):
    changelog = root / DOC / "changelog.Debian.gz"
    assert gzip.decompress(changelog.read_bytes()) == (REPO / "packaging/changelog").read_bytes()
    assert changelog_field(changelog, "Version") == f"{project_version()}-" + \
        changelog_field(changelog, "Version").rsplit("-", 1)[1]
    assert changelog_field(changelog, "Source") == "fanfetch"


@pytest.fixture(scope="module")
def man_page(root):
    """The installed page as man shows it on a terminal of 80 columns."""
    env = dict(os.environ, MANWIDTH="80", LANG="C.UTF-8")
    return subprocess.run(["man", "--warnings", "-l", str(root / MAN)], env=env,
                          capture_output=True, text=True)


def test_man_page_renders_without_warnings_and_shows_version_and_date(man_page, root, tmp_path):
    page = man_page
    assert page.returncode == 0
    assert page.stderr == ""
    assert "fanfetch - fetch many URLs at once" in page.stdout
    footer = page.stdout.rstrip("\n").split("\n")[-1].split()
    date = changelog_field(root / DOC / "changelog.Debian.gz", "Date")
    iso_date = run("date", "-u", "-d", date, "+%Y-%m-%d").strip()
    assert footer == ["fanfetch", project_version(), iso_date, "FANFETCH(1)"]
    # groff itself, all warnings on: the page's own mistakes, beyond what man reports.
    source = tmp_path / "fanfetch.1"
    source.write_bytes(gzip.decompress((root / MAN).read_bytes()))
    groff = subprocess.run(["groff", "-ww", "-man", "-Tutf8", "-z", str(source)],
                           capture_output=True, text=True)
    assert (groff.returncode, groff.stderr) == (0, "")


# The escapes that the page's examples use, and what a reader sees for each: an example line
# must come out as the ASCII its author meant, or it cannot be copied.
EXAMPLE_ESCAPES = {"\\-": "-", "\\(aq": "'", "\\(dq": '"', "\\(ha": "^", "\\e": "\\"}
# Error lines, which name their argument or URL: these must be what the program prints.
ERROR_EXAMPLE = re.compile(r'(?:Get|parse) "(?P<arg>[^"]*)"|While reading (?P<url>\S+?):(?: |$)')
# A success line or the elapsed line, the count right-aligned in seven.
SUCCESS_EXAMPLE = re.compile(r"\d+\.\d\ds (?:(?=[ \d]{7} ) *\d+ \S+|elapsed)")


def _shown(escape):
    assert escape in EXAMPLE_ESCAPES, f"an escape that the test does not know: {escape}"
    return EXAMPLE_ESCAPES[escape]


def _example_lines(source):
    """The lines between .EX and .EE in the page's source, as a reader should see them."""
    lines, inside = [], False
    for line in source.splitlines():
        if line.startswith((".EX", ".EE")):
            inside = line.startswith(".EX")
        elif inside and line:
            assert not line.startswith((".", "'")), f"a request inside an example: {line!r}"
            lines.append(re.sub(r"\\(?:\(..|.)", lambda m: _shown(m.group(0)), line))
    return lines


@pytest.fixture
def body_cut_short():
    """A loopback server whose every answer promises 1,000 bytes and ends after 3."""
    listener = socket.create_server(("127.0.0.1", 0))

    def serve():
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:  # closed: the test is over
                return
            with conn:
                request = b""
                while b"\r\n\r\n" not in request:
                    piece = conn.recv(4096)
                    if not piece:
                        break
                    request += piece
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nabc")

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    try:
        yield "http://127.0.0.1:%d/big" % listener.getsockname()[1]
    finally:
        listener.shutdown(socket.SHUT_RDWR)
        listener.close()
        thread.join(timeout=10)


def test_man_page_examples_read_as_written_and_as_the_program_prints_them(man_page, root,
                                                                         body_cut_short):
    # Each example line is a line of the page at 80 columns, whole: not joined, broken,
    # hyphenated or spread by justification. Then each result line among them is compared
    # with what the program prints for its argument; a URL whose line needs a server is
    # fetched from a loopback stand-in and named back in the program's line.
    stand_ins = {"http://a.test/big": body_cut_short}
    source = gzip.decompress((root / MAN).read_bytes()).decode()
    examples = _example_lines(source)
    shown = {line.strip() for line in man_page.stdout.splitlines()}
    assert [line for line in examples if line not in shown] == []
    assert [line for line in man_page.stdout.splitlines() if len(line) > 80] == []

    results = [line for line in examples if ERROR_EXAMPLE.match(line)]
    assert results, "the page shows error lines"
    arguments = []
    for line in results:
        m = ERROR_EXAMPLE.match(line)
        argument = m["arg"] if m["arg"] is not None else m["url"]
        arguments.append(stand_ins.get(argument, argument))
    proc = subprocess.run([str(root / "usr/bin/fanfetch"), *arguments], capture_output=True,
                          text=True, timeout=60)
    printed = proc.stdout
    for example, stand_in in stand_ins.items():
        printed = printed.replace(stand_in, example)
    assert sorted(results) == sorted(printed.splitlines()[:-1])
    for line in examples:
        if re.match(r"\d", line):
            assert SUCCESS_EXAMPLE.fullmatch(line), line


def _ar_members(data):
    """[(name, mtime, the rest of the header, contents)] of an ar archive (a .deb)."""
    assert data[:8] == b"!<arch>\n"
    members, pos = [], 8
    while pos < len(data):
        header = data[pos:pos + 60]
        size = int(header[48:58])
        members.append((header[:16].decode().strip(), int(header[16:28]), header[28:],
                        data[pos + 60:pos + 60 + size]))
        pos += 60 + size + size % 2
    return members


def _tar_entries(blob):
    with tarfile.open(fileobj=io.BytesIO(blob)) as tar:
        return {m.name: (m.mtime, m.mode, m.uid, m.gid, m.size,
                         hashlib.sha256(tar.extractfile(m).read()).hexdigest() if m.isfile()
                         else m.linkname)
                for m in tar.getmembers()}


def _differences(a, b):
    """What differs between two .debs, down to the tar entries."""
    found = []
    members_a, members_b = _ar_members(a), _ar_members(b)
    if [m[0] for m in members_a] != [m[0] for m in members_b]:
        return [f"ar members {[m[0] for m in members_a]} against {[m[0] for m in members_b]}"]
    for (name, mtime_a, rest_a, body_a), (_, mtime_b, rest_b, body_b) in zip(members_a,
                                                                           members_b):
        if mtime_a != mtime_b:
            found.append(f"{name}: ar time stamp {mtime_a} against {mtime_b}")
        if body_a == body_b:
            continue
        if rest_a != rest_b:
            found.append(f"{name}: ar header {rest_a!r} against {rest_b!r}")
        if name.endswith(".gz") and body_a[4:8] != body_b[4:8]:
            found.append(f"{name}: gzip time stamp {body_a[4:8].hex()} against "
                         f"{body_b[4:8].hex()}")
        if ".tar" in name:
            entries_a, entries_b = _tar_entries(body_a), _tar_entries(body_b)
            for entry in sorted(entries_a.keys() | entries_b.keys()):
                if entries_a.get(entry) != entries_b.get(entry):
                    found.append(f"{name}: {entry}: (mtime, mode, uid, gid, size, content) "
                                 f"{entries_a.get(entry)} against {entries_b.get(entry)}")
        found.append(f"{name}: {len(body_a)} against {len(body_b)} bytes")
    return found


def test_another_build_of_the_commit_elsewhere_gives_the_same_bytes(deb):
    again = os.environ.get("FANFETCH_DEB_AGAIN")
    if not again:
        pytest.skip("$FANFETCH_DEB_AGAIN names no second build (scripts/package-test.sh "
                    "makes one)")
    a, b = deb.read_bytes(), Path(again).read_bytes()
    assert a == b, "\n".join(_differences(a, b))
    # Identical because both carry the commit's time, not because both were made within
    # one second: every stamp is that time (the gzip header's is 0, i.e. none).
    epoch = int(os.environ["SOURCE_DATE_EPOCH"])
    for name, mtime, _, body in _ar_members(a):
        assert mtime == epoch, name
        if ".tar" in name:
            assert {e[0] for e in _tar_entries(body).values()} == {epoch}, name


def test_lintian_reports_no_error_or_warning(deb):
    # --pedantic and --display-info: everything is listed, so that the log shows it, but only
    # errors and warnings fail. Overridden tags (packaging/lintian-overrides) are not reported.
    proc = subprocess.run(["lintian", "--pedantic", "--display-info", str(deb)],
                          capture_output=True, text=True)
    print(proc.stdout)
    tags = [line for line in proc.stdout.splitlines() if re.match(r"[EW]: ", line)]
    assert tags == []
    assert proc.returncode == 0, proc.stderr
