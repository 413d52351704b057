"""Error lines for arguments that are no usable URL and for failed connections."""


import pytest

from support import netns
from support import rawserver as rs
from support.runner import WINDOWS, fetch, fetch_one
from support.texts import READ_RESET, REFUSED

PARSE_AND_SCHEME_CASES = [
    # (argument, whole result line)
    ("", 'Get "": unsupported protocol scheme ""'),
    ("example.com", 'Get "example.com": unsupported protocol scheme ""'),
    ("ftp://x/", 'Get "ftp://x/": unsupported protocol scheme "ftp"'),
    ("localhost:8080", 'Get "localhost:8080": unsupported protocol scheme "localhost"'),
    ("127.0.0.1:8080", 'parse "127.0.0.1:8080": first path segment in URL cannot contain colon'),
    (":foo", 'parse ":foo": missing protocol scheme'),
    ("http://", 'Get "http:": http: no Host in request URL'),
    ("http:///p", 'Get "http:///p": http: no Host in request URL'),
    ("http://exa mple.com/", 'parse "http://exa mple.com/": invalid character " " in host name'),
    ("http://[::1/", "parse \"http://[::1/\": missing ']' in host"),
    ("http://h:port/", 'parse "http://h:port/": invalid port ":port" after host'),
    # Digits parse as a port; one beyond 65535 fails when it is dialled.
    ("http://127.0.0.1:65536/", 'Get "http://127.0.0.1:65536/": dial tcp: address 65536: invalid port'),
    ("http://x/%zz", 'parse "http://x/%zz": invalid URL escape "%zz"'),
    # The quoted URL stops at the fragment unless the fragment itself is at fault.
    ("http://x/%zz#f", 'parse "http://x/%zz": invalid URL escape "%zz"'),
    ("http://x/#%zz", 'parse "http://x/#%zz": invalid URL escape "%zz"'),
    ("http://x/\x01", 'parse "http://x/\\x01": url: invalid control character in URL'),
    ("http://x/\x7f", 'parse "http://x/\\x7f": url: invalid control character in URL'),
    ('http://us"er@x/', 'parse "http://us\\"er@x/": url: invalid userinfo'),
    # Quoting: backslash before '"' and '\', invalid bytes escaped, printable non-ASCII kept.
    ('http://x"y/', 'Get "http://x\\"y/": dial tcp: lookup x"y: no such host'),
    ("http://x\\y/", 'parse "http://x\\\\y/": invalid character "\\\\" in host name'),
    (b"http://x/\xff%zz", 'parse "http://x/\\xff%zz": invalid URL escape "%zz"'),
    ("http://x/é%zz", 'parse "http://x/é%zz": invalid URL escape "%zz"'),
    # A URL that parses is named in its serialised form, with unsafe bytes percent-encoded.
    ('ex"ample', 'Get "ex%22ample": unsupported protocol scheme ""'),
    (b"ex\xffample", 'Get "ex%FFample": unsupported protocol scheme ""'),
    # A password never shows, whatever stopped the parser and wherever it stopped.
    ("http://user:s3cret@127.0.0.1:abc/",
     'parse "http://user:***@127.0.0.1:abc/": invalid port ":abc" after host'),
    ("http://user:s3cret@x/%zz", 'parse "http://user:***@x/%zz": invalid URL escape "%zz"'),
    ("http://user:s3cret@x/#%zz", 'parse "http://user:***@x/#%zz": invalid URL escape "%zz"'),
    ("http://us er:s3cret@x/", 'parse "http://us er:***@x/": url: invalid userinfo'),
    ("http://user:s3cret@[::1/", "parse \"http://user:***@[::1/\": missing ']' in host"),
    # A control byte anywhere, the fragment included, fails: one URL, one line.
    ("http://127.0.0.1:9/ok#x\n0.00s       5 http://forged.example/",
     'parse "http://127.0.0.1:9/ok#x\\n0.00s       5 http://forged.example/": '
     "url: invalid control character in URL"),
    ("http://127.0.0.1:9/#\x1b[2J\r", 'parse "http://127.0.0.1:9/#\\x1b[2J\\r": '
     "url: invalid control character in URL"),
]


def _case_id(arg):
    # Readable ids without slashes or raw control bytes.
    text = arg.decode("latin-1") if isinstance(arg, bytes) else arg
    return ascii(text).strip("'").replace("/", "|") or "empty"


@pytest.mark.parametrize("arg,line", PARSE_AND_SCHEME_CASES,
                         ids=[_case_id(a) for a, _ in PARSE_AND_SCHEME_CASES])
def test_unusable_argument(arg, line):
    if WINDOWS and isinstance(arg, bytes):
        # Every such argument holds a byte that is not UTF-8.
        pytest.skip("a Windows command line is UTF-16: no argument holds a byte that is not "
                    "UTF-8 (wine hands the program U+FFFD in its place)")
    assert fetch_one(arg) == line


@pytest.mark.parametrize("userinfo,shown", [("", ""), ("user:secret@", "user:***@")])
def test_connection_refused(closed_port, userinfo, shown):
    url = f"http://{userinfo}127.0.0.1:{closed_port}/"
    assert fetch_one(url) == (f'Get "http://{shown}127.0.0.1:{closed_port}/": '
                              f"dial tcp 127.0.0.1:{closed_port}: {REFUSED}")


def test_unknown_host(in_netns):
    # Asked of the suite's own DNS server, which knows no name: the host's resolver, or the
    # lack of one, cannot change the answer.
    res = in_netns(netns.Rig(), "http://nonexistent.invalid/")
    assert res.results == [
        'Get "http://nonexistent.invalid/": dial tcp: lookup nonexistent.invalid: no such host']
    assert ("nonexistent.invalid", "A") in res.dns_queries


# A reset read on a plain connection names both ends, the local one as the server saw it:
# before any byte of the answer it fails the GET, in the middle of the body the read.
RESET_CASES = [
    ("before-the-head", b"", 'Get "{url}": read tcp {ends}: ' + READ_RESET),
    ("mid-body", b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc",
     "While reading {url}: read tcp {ends}: " + READ_RESET),
    ("mid-chunked-body", b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\na\r\nabc",
     "While reading {url}: read tcp {ends}: " + READ_RESET),
]


@pytest.mark.parametrize("sent,line", [c[1:] for c in RESET_CASES],
                         ids=[c[0] for c in RESET_CASES])
def test_reset_names_both_ends(raw_server, sent, line):
    client_ends = []

    def reset(c):
        client_ends.append("%s:%d" % c.sock.getpeername())
        c.reset()

    # The pause lets the bytes sent reach the client before the reset would discard them.
    srv = raw_server([rs.recv_request(), rs.send(sent), rs.sleep(0.2), reset])
    url = srv.url("/r")
    got = fetch_one(url)
    assert got == line.format(url=url, ends=f"{client_ends[0]}->{srv.host}")


def _no_terminal_controls(text):
    """No C0 control but the line feeds, no DEL, no C1 control, and valid UTF-8."""
    decoded = text.decode("utf-8")  # raises on invalid UTF-8
    bad = [c for c in decoded
           if c != "\n" and (ord(c) < 0x20 or ord(c) == 0x7F or 0x80 <= ord(c) <= 0x9F)]
    assert not bad, f"raw control characters in output: {text!r}"


# What a hostile server or proxy sends reaches the error text escaped: escape sequences, bare
# CR, C1 controls and invalid UTF-8 as backslash escapes; printable text, non-ASCII too, as is.
HOSTILE = b"\x1b[2J\x1b]0;owned\x07\rforged \xc2\x9b31m \xff caf\xc3\xa9"
HOSTILE_SHOWN = "\\x1b[2J\\x1b]0;owned\\a\\rforged \\u009b31m \\xff café"


def test_hostile_header_line_is_escaped(raw_server):
    srv = raw_server(rs.respond(b"HTTP/1.1 200 OK\r\nBad" + HOSTILE + b"\r\n\r\n"))
    res = fetch(srv.url("/"))
    assert res.results == [f'Get "{srv.url("/")}": malformed MIME header line: Bad{HOSTILE_SHOWN}']
    _no_terminal_controls(res.stdout)


def test_hostile_connect_refusal_is_escaped(raw_server):
    proxy = raw_server(rs.respond(b"HTTP/1.1 403 No" + HOSTILE + b"\r\nContent-Length: 0\r\n\r\n"))
    res = fetch("https://origin.test/", env={"HTTPS_PROXY": f"http://{proxy.host}"})
    assert res.results == [f'Get "https://origin.test/": No{HOSTILE_SHOWN}']
    _no_terminal_controls(res.stdout)


def test_hostile_location_host_is_escaped(raw_server):
    # A C1 control in a host name is no control byte to the URL parser; the name is then
    # looked up, and the lookup error names it.
    srv = raw_server(routes={"/a": b"HTTP/1.1 302 Found\r\nLocation: http://\xc2\x9b31m.invalid/"
                                   b"\r\nContent-Length: 0\r\n\r\n"})
    res = fetch(srv.url("/a"))
    assert res.results == ['Get "http://%C2%9B31m.invalid/": '
                           "dial tcp: lookup \\u009b31m.invalid: no such host"]
    _no_terminal_controls(res.stdout)
