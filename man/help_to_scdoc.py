#!/usr/bin/python3
"""help_to_scdoc.py - the COMMANDS section of tolvane(1), made from the help
texts of the built program, so that `tolvane help COMMAND` and the manual page
say the same.

  help_to_scdoc.py TOLVANE TEMPLATE OUT

TEMPLATE is tolvane.1.scd.in; its line "@COMMANDS@" is replaced by one
subsection per command that `tolvane --help` lists under "Commands:", each made
of that command's `tolvane help NAME`: the usage lines as a literal block and
the rest as paragraphs (a line that begins with an option or with two spaces
starts a new paragraph when the line before ends a sentence); its line
"@EXIT_STATUS@" by the paragraph of the general help that begins with "Exit
status:". Exit status 0 when OUT was written.
"""
import re
import subprocess
import sys


def run_help(program, *args):
    out = subprocess.run([program, "help", *args], capture_output=True, text=True, timeout=30)
    if out.returncode != 0:
        sys.exit("help_to_scdoc: %s help %s failed: %s" % (program, " ".join(args), out.stderr))
    return out.stdout


def command_names(general):
    """The names that begin the command rows of the general help ("a | b" names two)."""
    names, inside = [], False
    for line in general.splitlines():
        if line.startswith("Commands:"):
            inside = True
            continue
        if inside and not line.strip():
            break
        if inside:
            m = re.match(r"^  ([a-z][a-z-]*(?: \| [a-z][a-z-]*)*)", line)
            for name in m.group(1).split(" | ") if m else []:
                if name not in names:
                    names.append(name)
    return names


def exit_status(general):
    """The general help's paragraph on exit statuses, without its label."""
    m = re.search(r"^Exit status:(.*?)(?:\n\n|\Z)", general, re.S | re.M)
    if not m:
        sys.exit("help_to_scdoc: the general help has no 'Exit status:' paragraph")
    return escape(" ".join(m.group(1).split()))


def escape(text):
    """scdoc's formatting characters as plain text (a leading "-" would start a list)."""
    text = re.sub(r"([*_\\])", r"\\\1", text)
    return "\\" + text if text.startswith("-") else text


def section(name, text):
    lines = text.rstrip("\n").splitlines()
    usage = []
    while lines and (lines[0].startswith("usage:") or (usage and lines[0].startswith("       "))):
        usage.append(lines.pop(0).replace("usage: ", "", 1).strip())
    out = ["## %s" % name, ""]
    if usage:
        out += ["```"] + usage + ["```", ""]
    paragraph = []

    def flush():
        if paragraph:
            out.append(escape(" ".join(paragraph)))
            out.append("")
            paragraph.clear()

    for line in lines:
        stripped = line.strip()
        starts_item = line.startswith("  ") or re.match(r"^--?[a-z]", stripped)
        if not stripped:
            flush()
        elif starts_item and paragraph and paragraph[-1].endswith((".", ":")):
            flush()
            paragraph.append(stripped)
        else:
            paragraph.append(stripped)
    flush()
    return "\n".join(out)


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    program, template, target = sys.argv[1:]
    general = run_help(program)
    names = command_names(general)
    if not names:
        sys.exit("help_to_scdoc: no commands in the help of %s" % program)
    # a command without a text of its own (help) gets the general text: left out
    texts = [(n, run_help(program, n)) for n in names]
    body = "\n".join(section(n, t) for n, t in texts if t != general)
    with open(template) as f:
        page = f.read()
    for marker in ("@COMMANDS@", "@EXIT_STATUS@"):
        if marker not in page:
            sys.exit("help_to_scdoc: %s has no %s line" % (template, marker))
    page = page.replace("@COMMANDS@", body.rstrip("\n"))
    page = page.replace("@EXIT_STATUS@", exit_status(general))
    with open(target, "w") as f:
        f.write(page)


main()
