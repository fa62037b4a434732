#!/usr/bin/env python3
"""Prints every leaf of a property-list file as "path<TAB>type<TAB>value", read by plistlib."""
import plistlib
import sys


def walk(path, value):
    if isinstance(value, dict):
        for key in sorted(value):
            walk(path + "/" + key, value[key])
    elif isinstance(value, list):
        for i, item in enumerate(value):
            walk(path + "/" + str(i), item)
    else:
        print(f"{path}\t{type(value).__name__}\t{value!r}")


with open(sys.argv[1], "rb") as f:
    walk("", plistlib.load(f))
