#!/usr/bin/env python3
"""The sysop's guide holds: each board's recipe parses, and the packages.

  guide_test.py recipes docs/boards.md
      Each fenced block of the boards page is parsed with its own format's
      parser (JSON, Hjson through hjson-cli, TOML, INI, the MagickaBBS menu
      entry, sh -n), and each board's section holds the blocks its recipe
      needs, with the fields the board needs in them.
  guide_test.py packages README.md scripts/install-deps
      The README names every package of `install-deps --list check`, and
      an ordinary user without sudo gets every missing one in one message.

Prints each fault and exits 1 when there is any.
"""
import configparser
import json
import os
import re
import subprocess
import sys
import tempfile

faults = []


def fault(where, what):
    faults.append(f"{where}: {what}")


# ---- Parsers: text in, the parsed value out; ValueError when it does not parse.

def parse_json(text):
    return json.loads(text)


def parse_hjson(text):
    try:
        run = subprocess.run(["hjson-cli", "-j"], input=text, capture_output=True, text=True)
    except FileNotFoundError as error:
        raise ValueError("hjson-cli is not installed (scripts/install-deps check installs hjson-go)") from error
    if run.returncode != 0:
        said = (run.stderr.strip().splitlines() or ["no message"])[0]
        raise ValueError(f"hjson-cli: {said}")
    return json.loads(run.stdout)


def parse_toml(text):
    try:
        import tomllib
    except ModuleNotFoundError:  # Python before 3.11
        import tomli as tomllib
    try:
        return tomllib.loads(text)
    except tomllib.TOMLDecodeError as error:
        raise ValueError(str(error)) from error


def parse_ini(text):
    parser = configparser.ConfigParser(interpolation=None, strict=True)
    try:
        parser.read_string(text)
    except configparser.Error as error:
        raise ValueError(str(error).splitlines()[0]) from error
    return {name: dict(parser[name]) for name in parser.sections()}


MENU_KEYS = {"HOTKEY", "COMMAND", "DATA"}


def parse_mnu(text):
    """A MagickaBBS menu entry: one KEY VALUE a line, each key once."""
    entry = {}
    for number, line in enumerate(text.splitlines(), 1):
        if not line.strip():
            continue
        key, _, value = line.strip().partition(" ")
        if key not in MENU_KEYS or not value.strip():
            raise ValueError(f"line {number}: {line!r} is not HOTKEY, COMMAND or DATA with a value")
        if key in entry:
            raise ValueError(f"line {number}: {key} twice")
        entry[key] = value.strip()
    return entry


def parse_sh(text):
    run = subprocess.run(["sh", "-n"], input=text, capture_output=True, text=True)
    if run.returncode != 0:
        raise ValueError(f"sh -n: {run.stderr.strip()}")
    return text


PARSERS = {"json": parse_json, "hjson": parse_hjson, "toml": parse_toml, "ini": parse_ini,
           "mnu": parse_mnu, "sh": parse_sh}


def sections(page):
    """{title: body} for each '## ' section."""
    found = {}
    for match in re.finditer(r"^## ([^\n]+)\n(.*?)(?=^## |\Z)", page, re.M | re.S):
        found[match.group(1).strip()] = match.group(2)
    return found


def blocks(body):
    """[(format, text)] of each fenced block, in order."""
    return re.findall(r"^```(\S*)\n(.*?)^```\s*$", body, re.M | re.S)


# ---- What each board's recipe must hold, given its parsed blocks by format.

def door_path(path):
    return isinstance(path, str) and path.endswith("/lorvane")


def check_enigma(where, parsed, body):
    entries = [b for b in parsed.get("hjson", []) if isinstance(b, dict) and len(b) == 1 and "value" not in b]
    menus = [b for b in parsed.get("hjson", []) if isinstance(b, dict) and "action" in b]
    if len(entries) != 1 or len(menus) != 1:
        fault(where, "wants one Hjson door entry and one Hjson submit line")
        return
    (name, entry), = entries[0].items()
    config = entry.get("config", {}) if isinstance(entry, dict) else {}
    if entry.get("module") != "abracadabra":
        fault(where, "the entry's module is not abracadabra")
    want = {"dropFileType": "DOOR", "io": "stdio", "commType": "serial"}
    for key, value in want.items():
        if config.get(key) != value:
            fault(where, f"config.{key} is not {value}")
    if not door_path(config.get("cmd")):
        fault(where, "config.cmd is not the door's path")
    args = config.get("args", [])
    if "--drop-file" not in args or "{dropFilePath}" not in args:
        fault(where, "config.args does not pass --drop-file {dropFilePath}")
    idle = config.get("env", {}).get("LORVANE_IDLE_SECONDS", "")
    if not (isinstance(idle, str) and idle.isdigit()):
        fault(where, "config.env does not set LORVANE_IDLE_SECONDS as a string of digits")
    if menus[0].get("action") != "@menu:" + name:
        fault(where, f"the submit line's action does not name the entry {name}")
    if not menus[0].get("value", {}).get("command"):
        fault(where, "the submit line has no command")
    if "menus: { }" not in body and "menus: {}" not in body:
        fault(where, "does not say the entry goes inside menus: { }")


def check_wwiv(where, parsed, body):
    files = parsed.get("json", [])
    chains = [c for f in files if isinstance(f, dict) for c in f.get("chains", [])]
    if len(chains) != 1:
        fault(where, "wants one chain in a chains.json block")
        return
    chain = chains[0]
    if not chain.get("description"):
        fault(where, "the chain has no description")
    if not door_path(chain.get("filename")):
        fault(where, "the chain's filename is not the door's path")
    if chain.get("exec_mode") != "STDIO" or chain.get("dir") != "temp":
        fault(where, "the chain is not exec_mode STDIO in dir temp")
    if not chain.get("filename", "").startswith("LORVANE_BOARD=wwiv "):
        fault(where, "the chain's filename does not set LORVANE_BOARD=wwiv")
    if not re.search(r'"filename": "(LORVANE_\w+=\w+ )*LORVANE_IDLE_SECONDS=', body):
        fault(where, "does not say how to set LORVANE_IDLE_SECONDS in filename")


def wrapper_of(where, parsed, body):
    """The wrapper's path (named as `say PATH`) and its text."""
    scripts = [s for s in parsed.get("sh", []) if s.startswith("#!/bin/sh\n")]
    named = re.search(r"say `(/[^`]+\.sh)`", body)
    if len(scripts) != 1 or not named:
        fault(where, "wants one #!/bin/sh wrapper, named as say `PATH`")
        return None
    if not re.search(r'^exec /\S+/lorvane --drop-file "[^"]*\$1[^"]*"$', scripts[0], re.M):
        fault(where, "the wrapper does not exec the door with --drop-file built from $1")
    return named.group(1)


def check_envy(where, parsed, body):
    wrapper = wrapper_of(where, parsed, body)
    doors = [d for f in parsed.get("toml", []) for d in f.get("door", [])]
    if len(doors) != 1:
        fault(where, "wants one [[door]] entry")
        return
    for field in ("key", "name", "script", "category"):
        if not (isinstance(doors[0].get(field), str) and doors[0][field]):
            fault(where, f"the [[door]] entry has no {field}")
    if wrapper and doors[0].get("script") != wrapper:
        fault(where, f"the entry's script is not the wrapper {wrapper}")


def check_magicka(where, parsed, body):
    wrapper = wrapper_of(where, parsed, body)
    files = parsed.get("ini", [])
    menus = parsed.get("mnu", [])
    if len(files) != 1 or len(files[0]) != 1 or len(menus) != 1:
        fault(where, "wants one doors.ini block of one section and one menu entry")
        return
    (section, values), = files[0].items()
    if wrapper and values.get("command") != wrapper:
        fault(where, f"the section's command is not the wrapper {wrapper}")
    if values.get("stdio") != "true":
        fault(where, "the section does not say stdio = true")
    menu = menus[0]
    if not menu.get("HOTKEY") or menu.get("COMMAND") != "RUNDOOR" or menu.get("DATA") != section:
        fault(where, f"the menu entry is not HOTKEY, COMMAND RUNDOOR and DATA {section}")


BOARDS = {"ENiGMA½": check_enigma, "WWIV": check_wwiv, "Envy BBS": check_envy, "MagickaBBS": check_magicka}

# What each board's section says, by a word or phrase that only such a
# sentence holds.
EVERY_SECTION_SAYS = ["**The entry.**", "**How a caller reaches it.**", "**Restart.**",
                      "LORVANE_IDLE_SECONDS", "**Lines 18 and 19.**", "**Failures.**",
                      "**Whether the choice lasts.**"]


def recipes(path):
    with open(path, encoding="utf-8") as page:
        found = sections(page.read())
    for board in BOARDS:
        if board not in found:
            fault(path, f"no section '## {board}'")
    for title, body in found.items():
        parsed = {}
        for number, (form, text) in enumerate(blocks(body), 1):
            where = f"{path}, {title}, block {number} ({form or 'no format'})"
            parser = PARSERS.get(form)
            if parser is None:
                fault(where, f"a block of no known format (one of {', '.join(PARSERS)})")
                continue
            try:
                parsed.setdefault(form, []).append(parser(text))
            except ValueError as error:
                fault(where, f"does not parse: {error}")
        if title in BOARDS and not any(f.startswith(f"{path}, {title}, block") for f in faults):
            BOARDS[title](f"{path}, {title}", parsed, body)
            for said in EVERY_SECTION_SAYS:
                if said not in body:
                    fault(f"{path}, {title}", f"does not say {said}")


def profile(script, name, command_too=False):
    """The packages of profile `name`; with `command_too`, a name that is no
    profile is the command of that name, from the package of that name, as
    install-deps takes it."""
    listed = subprocess.run(["sh", script, "--list", name], capture_output=True, text=True)
    if listed.returncode != 0 and command_too and "no profile named" in listed.stderr:
        return [name]
    if listed.returncode != 0:
        fault(f"install-deps --list {name}", listed.stderr.strip())
    return listed.stdout.split()


def packages(readme_path, script):
    wanted = profile(script, "check")
    # Every profile a script beside it asks for is in check's, so that
    # scripts/check's first stage installs all that its later stages need.
    scripts_dir = os.path.dirname(os.path.abspath(script))
    for name in sorted(os.listdir(scripts_dir)):
        if os.path.join(scripts_dir, name) == os.path.abspath(script):
            continue
        with open(os.path.join(scripts_dir, name), encoding="utf-8") as other:
            commands = [line for line in other if not line.lstrip().startswith("#")]
        asked = re.findall(r"scripts/install-deps ([^\s;|&]+)", "".join(commands))
        for profile_name in asked:
            profile_name = profile_name.strip('"')
            expanded = ["cross-arm64", "cross-armhf"] if profile_name == "cross-$arch" else [profile_name]
            for each in expanded:
                if not re.fullmatch(r"[a-z0-9.+-]+", each):
                    continue  # an argument of the script's own usage text
                for package in profile(script, each, command_too=True):
                    if package not in wanted:
                        fault(f"scripts/{name}", f"asks for {each}, whose {package} check's profile lacks")
    with open(readme_path, encoding="utf-8") as readme:
        text = readme.read()
    for package in wanted:
        if f"`{package}`" not in text:
            fault(readme_path, f"does not name `{package}`, which scripts/check installs")

    # An ordinary user without sudo, on a machine that has none of it: one
    # message names every package missing.
    with tempfile.TemporaryDirectory() as bin_dir:
        def tool(name, body):
            with open(os.path.join(bin_dir, name), "w", encoding="utf-8") as made:
                made.write("#!/bin/sh\n" + body + "\n")
            os.chmod(os.path.join(bin_dir, name), 0o755)
        tool("id", 'echo 1000')
        tool("dpkg-query", 'exit 1')
        tool("apt-get", 'echo "apt-get ran" >&2; exit 0')
        for real in ("grep", "awk"):
            os.symlink(subprocess.run(["sh", "-c", f"command -v {real}"], capture_output=True,
                                      text=True, check=True).stdout.strip(), os.path.join(bin_dir, real))
        run = subprocess.run(["/bin/sh", script, "check"], capture_output=True, text=True,
                             env={"PATH": bin_dir, "HOME": bin_dir})
    where = "install-deps check as a user without sudo"
    if run.returncode != 1 or "apt-get ran" in run.stderr:
        fault(where, f"exit status {run.returncode}, not 1 without installing:\n{run.stderr}")
    told = [line for line in run.stderr.splitlines() if "have these installed:" in line]
    if len(told) != 1:
        fault(where, f"not one message naming the packages:\n{run.stderr}")
        return
    named = told[0].split("have these installed:")[1].split()
    # Found by a file rather than a command or a package, these may be on
    # this machine all the same.
    maybe_here = {"googletest", "libclang-rt-dev"}
    for package in wanted:
        if package not in named and package not in maybe_here:
            fault(where, f"the message does not name {package}")


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "recipes":
        recipes(sys.argv[2])
    elif len(sys.argv) == 4 and sys.argv[1] == "packages":
        packages(sys.argv[2], sys.argv[3])
    else:
        print(__doc__, file=sys.stderr)
        return 2
    for line in faults:
        print(line)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
