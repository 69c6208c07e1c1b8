#!/usr/bin/env python3
"""Finds a lambda with captures written inside a co_await expression.

GCC 12 destroys the captures of such a lambda twice (a double free when they
own memory). The fix is to build the task first and await the local:
`auto task = F([x] { ... }); co_await std::move(task);`.
Exits 1 and lists the places when it finds any.
"""
import re
import sys
from pathlib import Path

roots = sys.argv[1:] or ["platform", "devices", "sim", "app", "tests", "bench"]
pattern = re.compile(r"co_await\b([^;]*?)\[([^\]]+)\]\s*(\([^)]*\))?\s*(mutable\s*)?(->[^{]*)?\{", re.S)
found = []
for root in roots:
    for path in Path(root).rglob("*"):
        if path.suffix not in {".h", ".cpp"}:
            continue
        text = path.read_text(encoding="utf-8", errors="replace")
        for match in pattern.finditer(text):
            captures = match.group(2).strip()
            if not captures:
                continue
            # The whole match must stay inside one statement.
            if ";" in match.group(1):
                continue
            line = text.count("\n", 0, match.start()) + 1
            found.append(f"{path}:{line}: lambda with captures [{captures}] inside co_await")
for item in found:
    print(item)
sys.exit(1 if found else 0)
