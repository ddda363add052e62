#!/usr/bin/env python3
"""Writes the manual page torvex-engine(1), gzipped, from the README.

The README stays the one place where the settings are described: its opening paragraphs become
DESCRIPTION and its "## Settings" section (paragraphs, the table of variables, indented code)
becomes ENVIRONMENT. The output is reproducible: no time stamp in the page or the gzip header.

    manpage.py README.md VERSION OUT.1.gz
"""
import gzip
import re
import sys

NAME = "torvex-engine"
SUMMARY = "local relay engine for a browser-based API client"


def backslashes(text):
    """Text with roff's escape character written as itself."""
    return text.replace("\\", "\\e")


def text_line(line):
    """A line of roff text: one that starts with a control character is made literal."""
    return "\\&" + line if line.startswith((".", "'")) else line


def inline(text):
    """Markdown inline marks as roff fonts: `code` and **strong** in bold, [text](url) as text.
    Hyphens inside code are minus signs (they are typed as written), and code is not hyphenated
    at line ends."""
    out = []
    pos = 0
    for m in re.finditer(r"`([^`]*)`|\*\*([^*]+)\*\*|\[([^\]]*)\]\([^)]*\)", text):
        out.append(backslashes(text[pos:m.start()]))
        if m.group(1) is not None:
            code = backslashes(m.group(1)).replace("-", "\\-").replace(" ", " \\%")
            out.append("\\fB\\%" + code + "\\fR")
        elif m.group(2) is not None:
            out.append("\\fB" + backslashes(m.group(2)) + "\\fR")
        else:
            out.append(backslashes(m.group(3)))
        pos = m.end()
    out.append(backslashes(text[pos:]))
    return text_line("".join(out))


def section(lines, title):
    """The lines of the "## title" section, without its heading."""
    start = None
    for i, line in enumerate(lines):
        if start is None and line.strip() == "## " + title:
            start = i + 1
        elif start is not None and line.startswith("## "):
            return lines[start:i]
    if start is None:
        sys.exit("manpage.py: the README has no section '## %s'" % title)
    return lines[start:]


def intro(lines):
    """The lines between the title and the first "## " heading."""
    out = []
    for line in lines:
        if line.startswith("## "):
            break
        if not line.startswith("# "):
            out.append(line)
    return out


def cells(row):
    """The cells of a markdown table row (a '\\|' inside a cell is a literal bar)."""
    parts = re.split(r"(?<!\\)\|", row.strip().strip("|"))
    return [p.strip().replace("\\|", "|") for p in parts]


def blocks(lines):
    """Markdown blocks: ('para', text), ('table', [rows of cells]) and ('code', [lines])."""
    out = []
    i = 0
    while i < len(lines):
        line = lines[i]
        if not line.strip():
            i += 1
        elif line.lstrip().startswith("|"):
            rows = []
            while i < len(lines) and lines[i].lstrip().startswith("|"):
                rows.append(cells(lines[i]))
                i += 1
            # Header row, then the |---| separator row.
            if len(rows) < 2 or not all(re.fullmatch(r":?-+:?", c) for c in rows[1]):
                sys.exit("manpage.py: a table without its header separator row")
            out.append(("table", rows[2:]))
        elif line.startswith("    "):
            code = []
            while i < len(lines) and (lines[i].startswith("    ") or not lines[i].strip()):
                code.append(lines[i][4:])
                i += 1
            while code and not code[-1].strip():
                code.pop()
            out.append(("code", code))
        else:
            para = []
            while i < len(lines) and lines[i].strip() and not lines[i].lstrip().startswith("|") \
                    and not lines[i].startswith("    "):
                para.append(lines[i].strip())
                i += 1
            out.append(("para", " ".join(para)))
    return out


def roff(blocks_):
    """roff requests for the blocks. A table of settings (variable | default | meaning) becomes
    one tagged paragraph per row: the variable names, then the meaning and the default."""
    out = []
    for kind, body in blocks_:
        if kind == "para":
            out += [".PP", inline(body)]
        elif kind == "code":
            out += [".PP", ".RS 4", ".nf"]
            out += [text_line(backslashes(line)) for line in body]
            out += [".fi", ".RE"]
        else:
            for row in body:
                if len(row) != 3:
                    sys.exit("manpage.py: a settings row needs three cells: %r" % (row,))
                variable, default, meaning = row
                out += [".TP", inline(variable), inline(meaning)]
                out += [".br", "Default: " + inline(default)]
    return out


def page(readme, version):
    lines = readme.splitlines()
    out = [
        '.TH %s 1 "" "%s %s" "User Commands"' % (NAME.upper().replace("-", "\\-"), NAME, version),
        ".SH NAME",
        "%s \\- %s" % (NAME.replace("-", "\\-"), SUMMARY),
        ".SH SYNOPSIS",
        ".B %s" % NAME.replace("-", "\\-"),
        "[\\fB\\-h\\fR | \\fB\\-\\-help\\fR | \\fB\\-V\\fR | \\fB\\-\\-version\\fR]",
        ".SH DESCRIPTION",
    ]
    out += roff(blocks(intro(lines)))
    out += [
        ".SH OPTIONS",
        "The engine is set up through its environment only; its arguments ask questions.",
        ".TP",
        "\\fB\\-h\\fR, \\fB\\-\\-help\\fR",
        "Print how to call the engine, its settings and signals, and exit.",
        ".TP",
        "\\fB\\-V\\fR, \\fB\\-\\-version\\fR",
        "Print the version and the build target, and exit.",
        ".PP",
        "Any other argument is refused: the engine prints what it did not understand and the",
        "usage, and exits with status 2, without starting.",
    ]
    out += [".SH ENVIRONMENT"]
    out += roff(blocks(section(lines, "Settings")))
    out += [
        ".SH SIGNALS",
        ".TP",
        "\\fBSIGINT\\fR, \\fBSIGTERM\\fR, \\fBSIGHUP\\fR",
        "Stop gracefully: the engine stops accepting connections, lets the requests under way",
        "finish for up to 15 seconds, and exits.",
        ".SH EXIT STATUS",
        ".TP",
        ".B 0",
        "Stopped by a signal, or a question (\\fB\\-\\-help\\fR, \\fB\\-\\-version\\fR) answered.",
        ".TP",
        ".B 1",
        "No loopback port could be bound, or serving failed.",
        ".TP",
        ".B 2",
        "An argument was not understood.",
        ".SH FILES",
        ".TP",
        ".I ~/.config/torvex\\-engine/engine.env",
        "Settings of the systemd user unit, one VARIABLE=value a line (optional).",
        ".TP",
        ".I /usr/lib/systemd/user/torvex\\-engine.service",
        "The systemd user unit: \\fBsystemctl \\-\\-user enable \\-\\-now torvex\\-engine\\fR.",
        ".TP",
        ".I /usr/share/doc/torvex\\-engine/examples/engine.env",
        "An example settings file.",
        ".SH SEE ALSO",
        ".BR systemctl (1),",
        ".BR systemd.exec (5)",
    ]
    return "\n".join(out) + "\n"


def main(argv):
    if len(argv) != 4:
        sys.exit("usage: manpage.py README.md VERSION OUT.1.gz")
    with open(argv[1], encoding="utf-8") as f:
        text = page(f.read(), argv[2])
    with open(argv[3], "wb") as f:
        # No name and a zero time in the gzip header, so that a rebuild gives the same bytes.
        with gzip.GzipFile(filename="", mode="wb", compresslevel=9, fileobj=f, mtime=0) as gz:
            gz.write(text.encode("utf-8"))


if __name__ == "__main__":
    main(sys.argv)
