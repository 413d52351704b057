#!/usr/bin/python3
"""Fails when a co_await (or co_yield) sits where GCC 12 may build the coroutine wrong.

Two shapes are refused (docs/coroutines.md has the reproduction):
  - an await inside the parentheses of an if, while, for or switch (condition or
    init-statement, including a do-while's condition and a range-for's range), and
  - an await inside a conditional expression (a ? b : c), in any of its three operands.
The safe form is the same for both: await into a local first, then test or choose.

Usage: scripts/check-coroutines.py [PATH...]   (default: src/ and fuzz/ of the repository)
Prints one line per site, `file:line: ...`, and exits 1 if there is any.
"""

import re
import sys
from pathlib import Path

SUFFIXES = {".cpp", ".hpp", ".h", ".cc", ".cxx", ".ipp", ".inl"}
AWAITS = {"co_await", "co_yield"}
STATEMENTS = {"if", "while", "for", "switch"}
OPEN = {"(": ")", "[": "]", "{": "}"}
CLOSE = {v: k for k, v in OPEN.items()}

SAFE_FORM = {
    "if": "await into a local first, then test it: `auto r = co_await ...; if (r) ...`",
    "switch": "await into a local first, then switch on it",
    "while": "await into a local inside the loop, then test it: "
             "`for (;;) { auto r = co_await ...; if (!r) break; ... }`",
    "for": "await into a local before the loop or inside its body, then test it",
    "?:": "await into a local first, then choose with an if: "
          "`auto r = co_await ...; T v = c ? r : other;` or an if/else around the awaits",
}


def blank_non_code(text):
    """The text with comments, string and character literals replaced by spaces (newlines
    kept), so that offsets and line numbers stay those of the file."""
    out = list(text)
    i, n = 0, len(text)

    def blank(a, b):
        for k in range(a, b):
            if out[k] != "\n":
                out[k] = " "

    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            blank(i, j)
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            blank(i, j)
            i = j
        elif c == '"':
            raw = re.search(r'(?:\b(?:u8|u|U|L)?R)$', text[max(0, i - 3):i])
            if raw:
                m = re.match(r'"([^()\\\s]{0,16})\(', text[i:])
                if m:
                    end = text.find(")" + m.group(1) + '"', i + m.end())
                    end = n if end < 0 else end + len(m.group(1)) + 2
                    blank(i, end)
                    i = end
                    continue
            j = i + 1
            while j < n and text[j] != '"' and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            blank(i, min(j + 1, n))
            i = j + 1
        elif c == "'":
            # A digit separator (1'000'000) is not a literal: the token before it is a number.
            k = i
            while k > 0 and (text[k - 1].isalnum() or text[k - 1] in "_.'"):
                k -= 1
            if k < i and text[k].isdigit():
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != "'" and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            blank(i, min(j + 1, n))
            i = j + 1
        else:
            i += 1
    return "".join(out)


TOKEN = re.compile(r"[A-Za-z_]\w*|::|[()\[\]{};,?:]|\S")


def tokens(code):
    """(text, line) for every token of the code, preprocessor lines left out."""
    result = []
    line = 1
    pos = 0
    for m in TOKEN.finditer(code):
        line += code.count("\n", pos, m.start())
        pos = m.start()
        result.append((m.group(), line))
    # Drop preprocessor directives: from a # that starts a line to the end of that line
    # (continuations included).
    lines = code.split("\n")
    directive_lines = set()
    in_directive = False
    for number, text in enumerate(lines, start=1):
        if in_directive or text.lstrip().startswith("#"):
            directive_lines.add(number)
            in_directive = text.rstrip().endswith("\\")
        else:
            in_directive = False
    return [t for t in result if t[1] not in directive_lines]


def matching(toks, i):
    """Index of the bracket that closes the one at i (or len(toks) if none)."""
    depth = 0
    for j in range(i, len(toks)):
        t = toks[j][0]
        if t in OPEN:
            depth += 1
        elif t in CLOSE:
            depth -= 1
            if depth == 0:
                return j
    return len(toks)


def opening(toks, j):
    """Index of the bracket that opens the one that closes at j (or -1)."""
    depth = 0
    for i in range(j, -1, -1):
        t = toks[i][0]
        if t in CLOSE:
            depth += 1
        elif t in OPEN:
            depth -= 1
            if depth == 0:
                return i
    return -1


def statement_sites(toks):
    for i, (t, line) in enumerate(toks):
        if t not in STATEMENTS:
            continue
        if i > 0 and toks[i - 1][0] in {".", "->", "::"}:
            continue
        j = i + 1
        while j < len(toks) and toks[j][0] in {"constexpr", "consteval", "!"}:
            j += 1
        if j >= len(toks) or toks[j][0] != "(":
            continue
        end = matching(toks, j)
        for k in range(j + 1, end):
            if toks[k][0] in AWAITS:
                yield toks[k][1], t, line, toks[k][0]


def ternary_sites(toks):
    """A ? at a bracket level: the operands are what lies between the separators around it
    at that level (an opening or closing bracket, ; or , or a } closing an earlier block)."""
    for q, (t, line) in enumerate(toks):
        if t != "?":
            continue
        start = q - 1
        while start >= 0:
            s = toks[start][0]
            if s in {";", ",", "}"} or s in OPEN:
                break
            if s in CLOSE:
                start = opening(toks, start)
            start -= 1
        end = q + 1
        while end < len(toks):
            s = toks[end][0]
            if s in {";", ","} or s in CLOSE:
                break
            if s in OPEN:
                end = matching(toks, end)
            end += 1
        for k in range(start + 1, end):
            if toks[k][0] in AWAITS:
                yield toks[k][1], "?:", line, toks[k][0]


def check_file(path):
    code = blank_non_code(path.read_text(encoding="utf-8", errors="replace"))
    toks = tokens(code)
    found = set()
    for await_line, kind, kind_line, word in list(statement_sites(toks)) + list(ternary_sites(toks)):
        if kind == "?:":
            where = "inside a conditional expression (?:)"
            if kind_line != await_line:
                where += f" whose ? is on line {kind_line}"
        else:
            where = f"inside the parentheses of `{kind}`"
            if kind_line != await_line:
                where += f" on line {kind_line}"
        found.add((await_line, f"{path}:{await_line}: {word} {where}; {SAFE_FORM[kind]}"))
    return [msg for _, msg in sorted(found)]


def files_under(paths):
    for p in paths:
        if p.is_dir():
            yield from sorted(f for f in p.rglob("*") if f.suffix in SUFFIXES and f.is_file())
        elif p.is_file():
            yield p
        else:
            sys.exit(f"check-coroutines: no such file or folder: {p}")


def main(argv):
    if argv:
        paths = [Path(a) for a in argv]
    else:
        root = Path(__file__).resolve().parent.parent
        paths = [root / "src", root / "fuzz"]
        paths = [p.relative_to(Path.cwd()) if p.is_relative_to(Path.cwd()) else p for p in paths]
    problems = [msg for f in files_under(paths) for msg in check_file(f)]
    for msg in problems:
        print(msg)
    if problems:
        print(f"check-coroutines: {len(problems)} await(s) in a shape GCC 12 may build wrong "
              "(docs/coroutines.md)", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
