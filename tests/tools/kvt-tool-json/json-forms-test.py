#!/usr/bin/python3
"""Every JSON form kvt-tool prints, checked against the form docs/ToolJson.md gives for it.

The page's tables are the expected side: each documented form is read from the page in its
notation, and the table below says how this test makes the tool print it (against the
scale and counter simulators on pseudo-terminals, a database in a temporary data
directory, small files). A form on the page without a row here, or a row without a form
on the page, fails the test, so neither side can change alone.
    json-forms-test.py KVT_TOOL KVT_SCALE_SIM KVT_COUNTER_SIM SOURCE_ROOT
"""
import json
import os
import re
import queue
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import zipfile

tool, scale_sim, counter_sim, root = sys.argv[1:5]
work = tempfile.mkdtemp()
os.environ.update(KVT_PORTS_DIR=f"{work}/ports.d", XDG_STATE_HOME=f"{work}/state", XDG_DATA_HOME=f"{work}/data")
os.makedirs(os.environ["KVT_PORTS_DIR"])
failures = []
children = []

# ---- the page's notation -------------------------------------------------------------------


class Obj:
    def __init__(self, members):
        self.members = members  # [(key or Ref, form or None, optional)]


class Arr:
    def __init__(self, element):
        self.element = element


class Ref:
    def __init__(self, name):
        self.name = name


def parse_form(text):
    tokens = re.findall(r"<[^>]+>|[{}\[\],:]|[A-Za-z_][A-Za-z_0-9]*", text)
    if re.sub(r"\s+", "", "".join(tokens)) != re.sub(r"\s+", "", text):
        raise ValueError(f"cannot read the form {text!r}")
    pos = 0

    def take(expected=None):
        nonlocal pos
        token = tokens[pos]
        if expected is not None and token != expected:
            raise ValueError(f"{text!r}: {expected!r} expected at {token!r}")
        pos += 1
        return token

    def form():
        token = take()
        if token == "{":
            return obj()
        if token == "[":
            element = form()
            take("]")
            return Arr(element)
        if token.startswith("<"):
            return Ref(token[1:-1])
        raise ValueError(f"{text!r}: a form expected at {token!r}")

    def member(optional):
        token = take()
        if token.startswith("<"):
            return (Ref(token[1:-1]), None, optional)
        if tokens[pos] == ":":
            take(":")
            return (token, form(), optional)
        return (token, None, optional)

    def obj():
        members = []
        while tokens[pos] != "}":
            if tokens[pos] == "[":
                take("[")
                if members:
                    take(",")
                members.append(member(True))
                take("]")
            else:
                if members:
                    take(",")
                members.append(member(False))
        take("}")
        return Obj(members)

    result = form()
    if pos != len(tokens):
        raise ValueError(f"{text!r}: more after the form")
    return result


def read_page(path):
    """The page's tables as {first cell: form} for rows whose second cell is a form in backticks."""
    forms = {}
    for line in open(path, encoding="utf-8"):
        cells = [c.strip() for c in line.strip().strip("|").split("|")] if line.startswith("|") else []
        if len(cells) >= 2 and cells[1].startswith("`") and cells[1].endswith("`"):
            forms[cells[0]] = parse_form(cells[1][1:-1])
    return forms


def check(value, form, shapes, where):
    """What of value does not match form, as a list of texts."""
    if isinstance(form, Ref):
        return check(value, shapes[f"`<{form.name}>`"], shapes, where)
    if isinstance(form, Arr):
        if not isinstance(value, list):
            return [f"{where}: an array expected, got {json.dumps(value)[:80]}"]
        if not value:
            return [f"{where}: an empty array leaves its elements unchecked"]
        return [e for i, v in enumerate(value) for e in check(v, form.element, shapes, f"{where}[{i}]")]
    if not isinstance(value, dict):
        return [f"{where}: an object expected, got {json.dumps(value)[:80]}"]
    members = []
    for key, sub, optional in form.members:
        if isinstance(key, Ref):
            members += shapes[f"`<{key.name}>`"].members
        else:
            members.append((key, sub, optional))
    required = {k for k, _, optional in members if not optional}
    known = {k for k, _, _ in members}
    errors = [f"{where}: lacks {k}" for k in sorted(required - value.keys())]
    errors += [f"{where}: has the undocumented {k}" for k in sorted(value.keys() - known)]
    for key, sub, _ in members:
        if sub is not None and key in value:
            errors += check(value[key], sub, shapes, f"{where}.{key}")
    return errors


# ---- running the tool and the simulators ------------------------------------------------------


def run(*args):
    p = subprocess.run([tool, *args], capture_output=True, text=True, stdin=subprocess.DEVNULL)
    if p.returncode != 0:
        raise RuntimeError(f"kvt-tool {' '.join(args)}: exit code {p.returncode}: {p.stderr}")
    return p.stdout


def start(*argv):
    # SIGINT at its default action, as a terminal's Ctrl+C finds it. A thread hands the
    # output lines over one by one (a buffered reader may hold several lines that a wait
    # on the pipe itself would never see).
    p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True,
                         preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    p.lines = queue.Queue()

    def pump():
        for line in p.stdout:
            p.lines.put(line)
        p.lines.put("")

    threading.Thread(target=pump, daemon=True).start()
    children.append(p)
    return p


def next_line(p, what):
    """The process's next output line; a generous limit only guards against a hang."""
    try:
        line = p.lines.get(timeout=60)
    except queue.Empty:
        line = ""
    if not line:
        raise RuntimeError(f"{what}: no more output; stderr: {p.stderr.read() if p.poll() is not None else ''}")
    return line


def lines_until(p, what, done):
    """JSON lines of p until done(lines) holds."""
    lines = []
    while not done(lines):
        lines.append(json.loads(next_line(p, what)))
    return lines


def interrupt(p):
    p.send_signal(signal.SIGINT)
    p.wait(timeout=60)
    rest = []
    while (line := p.lines.get(timeout=60)):
        rest.append(json.loads(line))
    return rest


def control(path, command, event=None):
    """One line to a simulator's control socket; its reply, and with event, also waits for it."""
    s = socket.socket(socket.AF_UNIX)
    s.settimeout(60)
    s.connect(path)
    s.sendall(command.encode() + b"\n")
    reply, seen = None, event is None
    for line in s.makefile():
        if line.startswith("EVENT "):
            seen = seen or line.startswith("EVENT " + (event or ""))
        else:
            reply = line.strip()
        if reply is not None and seen:
            break
    s.close()
    if not reply or not reply.startswith("OK"):
        raise RuntimeError(f"control {command!r}: {reply}")
    return reply


def events(lines, key, value):
    return [l for l in lines if l.get(key) == value]


def sessions():
    """The long-running commands' lines, by session name."""
    got = {}
    live_script = f"{work}/live.json"
    with open(live_script, "w") as f:
        json.dump({"events": [
            {"delay": 20, "packet": "display"},
            {"delay": 20, "packet": "line", "type": "Roll", "currency": "EUR", "denomination": 0.50, "count": 2,
             "content": 40, "version": 1},
            {"delay": 20, "packet": "refbank", "reference": 1203, "bank": 3, "currency": "EUR"}]}, f)
    scale = start(scale_sim, "--fast", "--counts", f"{root}/resources/sim/counts-sample.json", "--live-script",
                  live_script, "--control", f"{work}/scale.ctl")
    next_line(scale, "the scale simulator")
    watch = start(tool, "ports", "--watch", "--json")
    got["watch"] = lines_until(watch, "ports --watch", lambda l: any(e["event"] == "present" for e in l))
    got["watch"] += interrupt(watch)

    live = start(tool, "scale", "live", "--seconds", "600")
    got["live"] = lines_until(live, "scale live", lambda l: len(l) >= 3)
    got["live"] += interrupt(live)

    counter = start(counter_sim, "--fast", "--control", f"{work}/counter.ctl")
    next_line(counter, "the counter simulator")
    run("db", "check")
    listen = start(tool, "counter", "listen", "--store", "--json")
    got["listen"] = lines_until(listen, "counter listen", lambda l: events(l, "event", "connected"))
    control(f"{work}/counter.ctl", f"print {root}/resources/sim/counter-3680.json", "printed")
    got["listen"] += lines_until(listen, "counter listen", lambda l: events(l, "event", "serial"))
    control(f"{work}/counter.ctl", "print 736-R wrong-total", "printed")
    got["listen"] += lines_until(listen, "counter listen", lambda l: events(l, "event", "warning"))
    control(f"{work}/counter.ctl", "unplug")
    got["listen"] += lines_until(listen, "counter listen", lambda l: events(l, "event", "disconnected"))
    got["listen"] += interrupt(listen)
    return got


# ---- the table ---------------------------------------------------------------------------------
# documented form (the page's first cell)  ->  how this test gets the tool's JSON for it.
# Run(...) is one command's whole output; Line(session, key, value) the first line of a
# session with that key and value. {count_id} is the count stored with serial numbers.


def Run(*args):
    return lambda got, ctx: json.loads(run(*(a.format(**ctx) for a in args)))


def Line(session, key, value):
    return lambda got, ctx: events(got[session], key, value)[0]


def users_with_header(got, ctx):
    # The user `db users add` stored is listed; without it the column names stand in for a row.
    rows = json.loads(run("db", "users", "--json"))
    header = run("db", "users").splitlines()[0].lower().split("\t")
    return rows or [dict.fromkeys(header)]


def support_show(got, ctx):
    run("support", "bundle", f"{work}/support.zip", "--settings", f"{work}/no-settings.ini")
    return json.loads(run("support", "show", f"{work}/support.zip", "--json"))


def backup_made(got, ctx):
    made = json.loads(run("db", "backup", "--json"))
    ctx["backup"] = made["file"]
    return made


def restore_done(got, ctx):
    return json.loads(run("db", "restore", ctx["backup"], "--database", f"{work}/restored.fdb", "--json"))


TABLE = [
    ("`ports --json`", Run("ports", "--json")),
    ("`ports --watch --json`, each line", Line("watch", "event", "present")),
    ("`scale info --json`", Run("scale", "info", "--json")),
    ("`scale display --json`", Run("scale", "display", "--json")),
    ("`scale machine-data --json`", Run("scale", "machine-data", "--json")),
    ("`scale counts --json`", Run("scale", "counts", "--json")),
    ("`scale counts --json --raw`", Run("scale", "counts", "--json", "--raw")),
    ("`scale live`, a display line", Line("live", "command", "cmdDisplay")),
    ("`scale live`, a count line", Line("live", "command", "cmdCountLine")),
    ("`scale live`, a reference line", Line("live", "command", "cmdRefBank")),
    ("`scale weights --json`", Run("scale", "weights", "--out", "{work}/table.mds", "--json")),
    ("`scale write-weights FILE --json`", Run("scale", "write-weights", "{work}/table.mds", "--json")),
    ("`scale lock --json`", Run("scale", "lock", "--json")),
    ("`scale key KEY --json`", Run("scale", "key", "OK", "--json")),
    ("`db add-count FILE --json`", Run("db", "add-count", "{count_file}", "--json")),
    ("`db counts --json`", Run("db", "counts", "--json")),
    ("`db counts --json --details`", Run("db", "counts", "--json", "--details")),
    ("`db count ID --json`", Run("db", "count", "{count_id}", "--json")),
    ("`db count ID --json --raw`", Run("db", "count", "{count_id}", "--json", "--raw")),
    ("`db serials ID --json`", Run("db", "serials", "{count_id}", "--json")),
    ("`db users add --json`", Run("db", "users", "add", "--first", "Anna", "--last", "Berg", "--json")),
    ("`db users --json`", users_with_header),
    ("`db check --json`", Run("db", "check", "--json")),
    ("`db audit --json`", Run("db", "audit", "--json")),
    ("`db backup --json`", backup_made),
    ("`db backups --json`", Run("db", "backups", "--json")),
    ("`db restore BACKUP --json`", restore_done),
    ("`counter listen --json`, a `connected` line", Line("listen", "event", "connected")),
    ("`counter listen --json`, a `disconnected` line", Line("listen", "event", "disconnected")),
    ("`counter listen --json`, a `count` line", Line("listen", "event", "count")),
    ("`counter listen --json`, a `serial` line", Line("listen", "event", "serial")),
    ("`counter listen --json`, a `warning` line", Line("listen", "event", "warning")),
    ("`dataset dump FILE`", Run("dataset", "dump", "{count_file}")),
    ("`locales --json`", Run("locales", "--json")),
    ("`zip list ARCHIVE`", Run("zip", "list", "{work}/list.zip")),
    ("`support show FILE --json`", support_show),
]


def main():
    page = read_page(f"{root}/docs/ToolJson.md")
    shapes = {label: form for label, form in page.items() if label.startswith("`<")}
    documented = {label: form for label, form in page.items() if label not in shapes}
    tested = [label for label, _ in TABLE]
    failures.extend(f"documented but not tested: {l}" for l in documented if l not in tested)
    failures.extend(f"tested but not documented: {l}" for l in tested if l not in documented)

    with zipfile.ZipFile(f"{work}/list.zip", "w") as z:
        z.writestr("notes.txt", "the entry of the list")
    got = sessions()
    count_id = events(got["listen"], "event", "count")[0]["id"]
    ctx = {"work": work, "count_id": count_id, "count_file": f"{root}/tests/tools/kvt-tool-db/fixtures/count.json"}
    for label, get in TABLE:
        if label not in documented:
            continue
        try:
            failures.extend(check(get(got, ctx), documented[label], shapes, label))
        except (RuntimeError, ValueError, KeyError, IndexError) as e:
            failures.append(f"{label}: {e!r}")


try:
    main()
except Exception as e:  # the simulators or a session did not come up
    failures.append(f"setup: {e!r}")
finally:
    for p in children:
        if p.poll() is None:
            p.terminate()
            p.wait()
    shutil.rmtree(work, ignore_errors=True)

for f in failures:
    print("FAIL:", f)
print("kvt-tool JSON forms:", "all match the page" if not failures else f"{len(failures)} failure(s)")
sys.exit(1 if failures else 0)
