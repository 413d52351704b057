"""The await-shape check (scripts/check-coroutines.py) on small sources: what it must refuse,
what it must let through, and where it points.

Run: /usr/bin/python3 -m pytest tests/toolchain -q -p no:cacheprovider
"""

import subprocess
import sys
from pathlib import Path

import pytest

CHECK = Path(__file__).resolve().parents[2] / "scripts" / "check-coroutines.py"

# (name, source, lines that must be reported). Line 1 is the first line of the source.
CASES = [
    ("if init with bindings", "if (auto [ec] = co_await s.wait(); ec) co_return;", [1]),
    ("if condition", "if (!(co_await f())) co_return;", [1]),
    ("else if", "if (a) x();\nelse if (co_await f()) y();", [2]),
    ("while condition", "while (co_await f()) ++n;", [1]),
    ("do-while condition", "do {\n  ++n;\n} while (n < 3 && co_await f());", [3]),
    ("for init", "for (auto x = co_await f(); x; ++x) {}", [1]),
    ("range-for range", "for (auto& v : co_await f()) {}", [1]),
    ("switch condition", "switch (co_await f()) { default: break; }", [1]),
    ("if constexpr", "if constexpr (N) { }\nif constexpr (co_await f()) {}", [2]),
    ("multi-line condition, await on its third line",
     "if (a &&\n    b &&\n    (co_await f()).ok()) {\n  x();\n}", [3]),
    ("co_yield too", "while (co_yield n) {}", [1]),
    ("ternary, await in an operand", "auto v = c ? co_await f() : T{};", [1]),
    ("ternary, await in the condition", "auto v = (co_await f()) ? a : b;", [1]),
    ("ternary over lines", "auto v = c\n    ? T{}\n    : co_await f();", [3]),
    ("ternary inside call arguments", "g(1, c ? co_await f() : 0);", [1]),
    # Let through: the safe forms and awaits that are only near a condition or a ternary.
    ("await into a local, then test", "auto [ec] = co_await s.wait();\nif (ec) co_return;", []),
    ("await in an if body", "if (a) co_await f();\nwhile (b) co_await g();", []),
    ("await in a braced body", "if (a) {\n  co_await f();\n}\nfor (;;) { co_await g(); }", []),
    ("ternary in an await's argument", "co_await f(c ? 1 : 2);", []),
    ("ternary beside an await, other argument", "g(co_await f(), c ? 1 : 2);", []),
    ("ternary in an earlier statement", "int k = c ? 1 : 2;\nco_await f(k);", []),
    ("ternary in the statement after a block",
     "if (a) { co_await f(); }\nint k = c ? 1 : 2;", []),
    ("words in comments and strings",
     '// if (co_await f())\n/* while (co_await g()) */\n'
     'auto s = "if (co_await h())";\nauto r = R"x(for (co_await i()))x";\n'
     "char q = '?'; int m = 1'000; auto t = co_await j();", []),
    ("names that contain the keywords", "if_ready(co_await f()); for_each(co_await g());", []),
    ("a member called like a keyword's neighbour", "x.switch_to(co_await f());", []),
]


def run(paths):
    return subprocess.run([sys.executable, str(CHECK), *map(str, paths)],
                          capture_output=True, text=True)


@pytest.mark.parametrize("name,source,lines", CASES, ids=[c[0] for c in CASES])
def test_shapes(tmp_path, name, source, lines):
    f = tmp_path / "snippet.cpp"
    f.write_text("awaitable<void> g() {\n" + source + "\n}\n")
    got = run([f])
    reported = [int(line.split(":")[1]) - 1 for line in got.stdout.splitlines()]
    assert reported == lines, got.stdout
    assert got.returncode == (1 if lines else 0)


def test_message_names_the_site_and_the_safe_form(tmp_path):
    f = tmp_path / "loop.cpp"
    f.write_text("x\nwhile (n > 0 &&\n       co_await f()) {}\n")
    got = run([f])
    assert got.stdout.startswith(f"{f}:3: co_await inside the parentheses of `while` on line 2;")
    assert "await into a local inside the loop, then test it" in got.stdout
    assert "docs/coroutines.md" in got.stderr


def test_folders_are_searched_for_sources_only(tmp_path):
    (tmp_path / "a").mkdir()
    (tmp_path / "a" / "x.hpp").write_text("if (co_await f()) {}\n")
    (tmp_path / "a" / "notes.md").write_text("if (co_await f()) {}\n")
    got = run([tmp_path])
    assert got.stdout.splitlines() == [
        line for line in got.stdout.splitlines() if line.startswith(f"{tmp_path}/a/x.hpp:1:")
    ]
    assert len(got.stdout.splitlines()) == 1


def test_a_missing_path_is_an_error(tmp_path):
    got = run([tmp_path / "nope"])
    assert got.returncode != 0
    assert "no such file or folder" in got.stderr
