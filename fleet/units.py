"""The command lines of a systemd service as systemd would run them, read from
the unit file the package ships: the fleet runs vmagent and vmauth with the
very flags of debian/dmp-agent-push.service and deploy/central/vmauth.service.

What is understood is what those units use: Environment= (words of NAME=VALUE
without quotes), EnvironmentFile= (NAME=VALUE lines, # comments), and
ExecStartPre= and ExecStart= split into words as systemd splits them (quotes,
backslash-newline), with ${NAME} replaced by the variable's value, "$$" by
"$", and the specifiers given (%H, %d). Anything else in a command line that
starts with "$" or "%" is refused: it would be read otherwise than systemd
reads it.
"""

import re
import shlex

VARIABLE = re.compile(r"\$\{([A-Za-z_][A-Za-z0-9_]*)\}")
PROTECTED = "\0"  # stands for "$$" while the variables are replaced


class UnitError(ValueError):
    pass


def service_lines(text):
    """[(key, value)] of the [Service] section, continuation lines joined."""
    joined = re.sub(r"\\\n", " ", text)
    section, out = None, []
    for line in joined.splitlines():
        line = line.strip()
        if not line or line.startswith(("#", ";")):
            continue
        if line.startswith("["):
            section = line
        elif section == "[Service]" and "=" in line:
            key, value = line.split("=", 1)
            out.append((key.strip(), value.strip()))
    return out


def read_environment_file(text):
    env = {}
    for line in text.splitlines():
        line = line.strip()
        if line and not line.startswith("#"):
            name, value = line.split("=", 1)
            env[name.strip()] = value.strip()
    return env


def expand(word, env, specifiers):
    for specifier, value in specifiers.items():
        word = word.replace(specifier, value)
    word = word.replace("$$", PROTECTED)
    word = VARIABLE.sub(lambda m: env.get(m.group(1), ""), word)
    if "$" in word or re.search(r"%[A-Za-z]", word):
        raise UnitError(f"not understood: {word!r}")
    return word.replace(PROTECTED, "$")


def command(value, env, specifiers):
    argv = [expand(word, env, specifiers) for word in shlex.split(value)]
    if not argv or not argv[0].startswith("/"):
        raise UnitError(f"not an absolute program without prefixes: {value!r}")
    return argv


def service(text, read_file, specifiers):
    """(environment, [ExecStartPre argv], ExecStart argv) of a unit's text.
    read_file(path) returns an EnvironmentFile's text, or None where it is
    missing; specifiers: {"%H": host name, ...}."""
    env, pre, start = {}, [], None
    lines = service_lines(text)
    for key, value in lines:
        if key == "Environment":
            for word in value.split():
                name, val = word.split("=", 1)
                env[name] = expand(val, env, specifiers)
    # The files' settings override Environment=, wherever they stand.
    for key, value in lines:
        if key == "EnvironmentFile":
            path = value.lstrip("-")
            content = read_file(path)
            if content is None and not value.startswith("-"):
                raise UnitError(f"{path} is missing")
            env.update(read_environment_file(content or ""))
    for key, value in lines:
        if key == "ExecStartPre":
            pre.append(command(value, env, specifiers))
        elif key == "ExecStart":
            start = command(value, env, specifiers)
    if start is None:
        raise UnitError("no ExecStart")
    return env, pre, start


def relocated(word, paths):
    """word with each path of paths ({path on the unit's host: path here})
    replaced."""
    for old, new in paths.items():
        word = word.replace(old, new)
    return word


def relocate(argv, paths):
    return [relocated(word, paths) for word in argv]


def read(path, paths):
    """read_file for service(): the file's text at its relocated path, or
    None where it is missing."""
    try:
        with open(relocated(path, paths)) as f:
            return f.read()
    except FileNotFoundError:
        return None
