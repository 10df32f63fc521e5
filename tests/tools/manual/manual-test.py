#!/usr/bin/python3
"""The manual pages and the bash completion against the programs themselves.

manual-test.py PAGES_DIR COMPLETION KVT_TOOL SCALE_SIM COUNTER_SIM [KVT]

- kvt-tool(1) has a section for every command `kvt-tool ... --help` lists, and none more;
  every option a command's --help lists is in its section.
- The simulators' pages list every option their --help lists.
- kvt(1) lists every option of kvt's usage line (kvt has no command tree to make it from).
- Every page formats without a warning (man --warnings).
- The completion, run by bash with bash-completion, offers the commands and options of
  the command line typed so far, and a value option's choices.
"""
import os
import re
import subprocess
import sys
import tempfile

pages, completion, tool, scale_sim, counter_sim = sys.argv[1:6]
kvt = sys.argv[6] if len(sys.argv) > 6 else None
failures = []


def fail(text):
    failures.append(text)
    print("FAIL: " + text)


def run(args):
    return subprocess.run(args, capture_output=True, text=True, timeout=60).stdout


def help_sections(text):
    """The subcommand names and the long options of one --help text."""
    commands, options, section = [], set(), None
    for line in text.splitlines():
        if re.match(r"^\S.*:$", line):
            section = line[:-1]
            continue
        if section == "Subcommands":
            m = re.match(r"^  (\S+)", line)
            if m:
                commands.append(m.group(1))
        options.update(re.findall(r"(?:^|[ ,])(--[a-z][a-z0-9-]*)", line) if section == "Options" else [])
    return commands, options


def help_tree(path=()):
    """{command path: long options} of every command below kvt-tool, by --help."""
    commands, options = help_sections(run([tool, *path, "--help"]))
    tree = {" ".join(path): options}
    for command in commands:
        tree.update(help_tree(path + (command,)))
    return tree


def page_text(name):
    with open(os.path.join(pages, name + ".1")) as f:
        return f.read().replace("\\-", "-").replace("\\fB", "").replace("\\fI", "").replace("\\fR", "")


def page_sections(text):
    """{heading of each .SS: its text}"""
    sections, heading = {}, None
    for line in text.splitlines():
        if line.startswith(".SS "):
            heading = line[4:].strip('"')
            sections[heading] = ""
        elif line.startswith(".SH "):
            heading = None
        elif heading is not None:
            sections[heading] += line + "\n"
    return sections


# kvt-tool: one section per command, headed by its path, with its options.
tree = help_tree()
sections = page_sections(page_text("kvt-tool"))
by_path = {}
for heading, body in sections.items():
    path = re.split(r" \[| [A-Z]", heading)[0]
    by_path[path] = body
for path, options in tree.items():
    if not path:
        continue
    if path not in by_path:
        fail(f"kvt-tool({path}): no section in kvt-tool(1)")
        continue
    for option in options - {"--help"}:
        if option not in by_path[path]:
            fail(f"kvt-tool {path} {option}: not in its section of kvt-tool(1)")
for path in by_path:
    if path not in tree:
        fail(f"kvt-tool(1) has a section for '{path}', which --help does not list")
top = page_text("kvt-tool")
for option in tree[""]:
    if option not in top.split(".SH COMMANDS")[0]:
        fail(f"kvt-tool {option}: not among the options of kvt-tool(1)")
for heading in ("SYNOPSIS", "OPTIONS", "COMMANDS", "OUTPUT", "EXIT STATUS"):
    if ".SH " + heading not in top:
        fail(f"kvt-tool(1) has no section {heading}")

# The simulators: every option of --help on the page.
for name, program in (("kvt-scale-sim", scale_sim), ("kvt-counter-sim", counter_sim)):
    _, options = help_sections(run([program, "--help"]))
    text = page_text(name)
    for option in options:
        if option not in text:
            fail(f"{name} {option}: not in {name}(1)")

# kvt: the usage line's options in the synopsis and among the options.
names = ["kvt-tool", "kvt-scale-sim", "kvt-counter-sim"]
if kvt:
    names.append("kvt")
    usage = run([kvt, "--help"])
    words = re.findall(r"\[([^\]]+)\]", usage)
    if not words:
        fail(f"kvt --help said no options: {usage!r}")
    text = page_text("kvt")
    synopsis = text.split(".SH SYNOPSIS")[1].split(".SH ")[0]
    options = text.split(".SH OPTIONS")[1].split(".SH ")[0]
    for word in words:
        if word not in synopsis or word not in options:
            fail(f"kvt {word}: not in the synopsis and options of kvt(1)")
    listed = set(re.findall(r"^\.B (\S+)$", options, re.M))
    if listed != set(words) | {"--help"}:
        fail(f"kvt(1) options {sorted(listed)} differ from kvt --help {sorted(words)}")

# Every page formats cleanly.
for name in names:
    result = subprocess.run(["man", "--warnings", "-l", os.path.join(pages, name + ".1")], capture_output=True,
                            text=True, env={**{k: v for k, v in os.environ.items() if k != "MAN_KEEP_FORMATTING"}, "MANWIDTH": "80"},
                            timeout=60)
    if result.returncode != 0 or result.stderr.strip():
        fail(f"man -l {name}.1: {result.returncode} {result.stderr.strip()}")
    if "NAME" not in result.stdout:
        fail(f"man -l {name}.1 printed no page")

# The completion, as bash runs it for a user.
def complete(line):
    script = f"""
source /usr/share/bash-completion/bash_completion
source {completion!r}
COMP_LINE={line!r}
COMP_POINT=${{#COMP_LINE}}
read -ra COMP_WORDS <<< "$COMP_LINE"
[[ $COMP_LINE == *" " ]] && COMP_WORDS+=("")
COMP_CWORD=$(( ${{#COMP_WORDS[@]}} - 1 ))
_kvt_tool kvt-tool "${{COMP_WORDS[COMP_CWORD]}}" "${{COMP_WORDS[COMP_CWORD-1]}}"
printf '%s\\n' "${{COMPREPLY[@]}}"
"""
    with tempfile.TemporaryDirectory() as empty:
        out = subprocess.run(["bash", "-c", script], capture_output=True, text=True, cwd=empty, timeout=60)
    return sorted(set(out.stdout.split()))


cases = [
    ("kvt-tool ", sorted(c for c in help_sections(run([tool, "--help"]))[0])),
    ("kvt-tool db ", sorted(help_sections(run([tool, "db", "--help"]))[0])),
    ("kvt-tool db cou", sorted(c for c in help_sections(run([tool, "db", "--help"]))[0] if c.startswith("cou"))),
    ("kvt-tool --verbose db count --js", ["--json"]),
]
for line, expected in cases:
    got = complete(line)
    if got != expected:
        fail(f"completion of {line!r}: {got}, expected {expected}")
# A value option skips its value: the word after --database is no command.
got = complete("kvt-tool db --database counts ")
if "count" not in got:
    fail(f"completion after a value option's value: {got}")

print(f"{len(tree)} commands checked; {len(failures)} failures")
sys.exit(1 if failures else 0)
