"""Checks that every text key the client looks up has its text in the strings table, so that no
lookup key is ever shown to a user.

usage: check_texts.py SOURCE_DIR

The keys are the string literals that the sources under client/ pass to a lookup, in every call
form the client has (the functions and the argument that is the key are listed below; each
literal of that argument counts, so both sides of a ?: do), and every "QELIDS_..." literal (the
identifiers that tables of keys hold). A key written as an identifier (QELIDS_..., or one word in
camel case such as "serverUnsupportedEncript") must have a text other than itself. An empty text
is allowed only where the lookup has a default of its own, which then shows instead.
"""

import os
import plistlib
import re
import sys

# Function name: (indices of the arguments that are keys, whether the lookup has a default).
FORMS = {
    "localizedString": ((0,), False),
    "localized": ((0,), False),
    "tr": ((0,), False),
    "ltr": ((0,), False),
    "plain": ((0,), False),
    "localizedDefault": ((0,), True),
    "withDefault": ((0,), True),
    "LocalizedStringWithDefault": ((0,), True),
    "buttonTitle": ((0,), True),
    # The options window's box: its text and its caption are keys.
    "messageBox": ((0, 1), False),
    # The options window's widget makers: parent, object name, then the key of the title.
    "check": ((2,), False),
    "button": ((2,), False),
    "label": ((2,), False),
    "box": ((2,), False),
    "addPage": ((2,), False),
}
ESCAPES = {"n": "\n", "t": "\t", '"': '"', "\\": "\\", "'": "'", "0": "\0"}
IDENTIFIER = re.compile(r"^(QELIDS_[A-Z0-9_]+|[a-z]+[A-Z][A-Za-z0-9]*)$")


def skip_quoted(src, i):
    """The index after the literal that starts at i (a " or ')."""
    quote = src[i]
    i += 1
    while src[i] != quote:
        i += 2 if src[i] == "\\" else 1
    return i + 1


def strip_comments(src):
    out, i = [], 0
    while i < len(src):
        if src[i] in "\"'":
            j = skip_quoted(src, i)
            out.append(src[i:j])
            i = j
        elif src.startswith("//", i):
            i = src.find("\n", i)
            i = len(src) if i < 0 else i
        elif src.startswith("/*", i):
            j = src.find("*/", i + 2)
            i = len(src) if j < 0 else j + 2
        else:
            out.append(src[i])
            i += 1
    return "".join(out)


def arguments(src, start):
    """The top-level arguments of the call whose "(" ends just before start."""
    args, depth, i, begin = [], 0, start, start
    while i < len(src):
        c = src[i]
        if c in "\"'":
            i = skip_quoted(src, i)
            continue
        if c in "([{":
            depth += 1
        elif c in ")]}":
            if depth == 0:
                args.append(src[begin:i])
                return args
            depth -= 1
        elif c == "," and depth == 0:
            args.append(src[begin:i])
            begin = i + 1
        i += 1
    return args


def literals(text):
    """The string literals of an expression, adjacent ones joined as the compiler joins them."""
    found, i, current, end = [], 0, None, None
    while i < len(text):
        if text[i] == '"':
            j, value = i + 1, ""
            while text[j] != '"':
                if text[j] == "\\":
                    value += ESCAPES.get(text[j + 1], text[j + 1])
                    j += 2
                else:
                    value += text[j]
                    j += 1
            if current is not None and text[end:i].strip() == "":
                current += value
            else:
                if current is not None:
                    found.append(current)
                current = value
            i = end = j + 1
        elif text[i] == "'":
            i = skip_quoted(text, i)
        else:
            i += 1
    if current is not None:
        found.append(current)
    return found


def collect(client_dir):
    """{key: (where, has_default)}; a key looked up both ways counts as without a default."""
    keys = {}
    # Not members and not other classes' functions (Qt's QObject::tr is not a lookup of ours).
    call = re.compile(r"(?<![\w.>:])(?:qelc::|::)?(%s)\s*\(" % "|".join(FORMS))
    definition = re.compile(r"(std::string|QString|QCheckBox\*|QPushButton\*|QLabel\*|QGroupBox\*|QVBoxLayout\*"
                            r"|std::optional<std::string>|int)\s*$")
    for root, _, files in os.walk(client_dir):
        for name in sorted(files):
            if not name.endswith((".cpp", ".h")):
                continue
            path = os.path.join(root, name)
            with open(path, encoding="utf-8") as f:
                src = strip_comments(f.read())

            def note(key, at, has_default):
                where = "%s:%d" % (os.path.relpath(path, os.path.dirname(client_dir)), src.count("\n", 0, at) + 1)
                old = keys.get(key)
                keys[key] = (old[0] if old else where, (old[1] if old else True) and has_default)

            for m in call.finditer(src):
                if definition.search(src[max(0, m.start() - 60):m.start()]):
                    continue
                indices, has_default = FORMS[m.group(1)]
                args = arguments(src, m.end())
                for index in indices:
                    if index < len(args):
                        for key in literals(args[index]):
                            if key:  # an empty key is an empty text
                                note(key, m.start(), has_default)
            for m in re.finditer(r'"(QELIDS_[A-Z0-9_]+)"', src):
                note(m.group(1), m.start(), True)
    return keys


def main():
    source = sys.argv[1]
    with open(os.path.join(source, "client/core/resources/Localizable.plist"), "rb") as f:
        table = plistlib.load(f)
    keys = collect(os.path.join(source, "client"))
    problems = []
    for key, (where, has_default) in sorted(keys.items()):
        text = table.get(key)
        if not isinstance(text, str):
            problems.append("%s: no text for %r" % (where, key))
        elif IDENTIFIER.match(key) and text == key:
            problems.append("%s: the text of %r is the key itself" % (where, key))
        elif text == "" and not has_default:
            problems.append("%s: the text of %r is empty" % (where, key))
    if len(keys) < 20:
        problems.append("only %d keys found: the collector no longer sees the lookups" % len(keys))
    if problems:
        print("\n".join(problems))
        return 1
    print("%d keys, each with its text" % len(keys))
    return 0


if __name__ == "__main__":
    sys.exit(main())
