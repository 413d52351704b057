"""Fetches from a real nginx on loopback."""

from support.runner import assert_success, fetch

BIG = 12345678


def test_sizes_from_nginx(nginx):
    srv = nginx(server_extra="error_page 404 /notfound.html;")
    srv.write("big.bin", b"\x00\x01\x02\x03\xfe\xff" * (BIG // 6) + b"x" * (BIG % 6))
    srv.write("empty.txt", b"")
    srv.write("notfound.html", b"not found")
    srv.start()
    big, empty, missing = srv.url("/big.bin"), srv.url("/empty.txt"), srv.url("/nope")
    res = fetch(big, empty, missing, timeout=60)
    by_url = {line.rsplit(" ", 1)[1]: line for line in res.results}
    assert set(by_url) == {big, empty, missing}
    assert_success(by_url[big], BIG, big)
    assert " 12345678 " in by_url[big]  # eight digits fill the field: no leading blank
    assert_success(by_url[empty], 0, empty)
    assert " " * 6 + "0 " in by_url[empty]
    assert_success(by_url[missing], 9, missing)
