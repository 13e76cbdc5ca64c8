#!/usr/bin/env python3
"""Fails, naming each place, when a co_await stands inside the condition of an if, while or switch.

g++ 12 builds some such coroutines wrongly: `if (!co_await f())`, `while ((co_await f()).ok())` and
the like, with f a free or static function, crash or never resume (seen with an asio awaitable at
every optimisation level). The awaited value is named in a statement of its own first, or in an
init-statement (`if (auto x = co_await f(); !x)`), which it builds correctly.
Usage: check_await_in_conditions.py <folder>...
"""
import pathlib
import re
import sys

STRING = re.compile(r'"(\\.|[^"\\\n])*"')
COMMENT = re.compile(r'//[^\n]*')
STATEMENT = re.compile(r'\b(if|while|switch)\s*\(')
DECLARATION = re.compile(r'\s*(const\s+)?[\w:<>]+\s+\w+\s*=\s*co_await')


def blank(match):
    return " " * len(match.group())


def offending(text):
    clean = COMMENT.sub(blank, STRING.sub(blank, text))
    for found in STATEMENT.finditer(clean):
        end, depth = found.end(), 1
        while end < len(clean) and depth:
            depth += {"(": 1, ")": -1}.get(clean[end], 0)
            end += 1
        condition = clean[found.end():end - 1]
        if "co_await" not in condition:
            continue
        if ";" in condition:
            if "co_await" not in condition.split(";", 1)[1]:
                continue
        elif DECLARATION.match(condition):
            continue
        yield text.count("\n", 0, found.start()) + 1, " ".join(condition.split())


def main():
    places = []
    for folder in sys.argv[1:]:
        for path in sorted(pathlib.Path(folder).rglob("*")):
            if path.suffix in (".cpp", ".hpp") and path.is_file():
                places += [f"{path}:{line}: {condition}" for line, condition in offending(path.read_text(errors="replace"))]
    if places:
        print("co_await inside a condition (name the awaited value first):\n  " + "\n  ".join(places))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
