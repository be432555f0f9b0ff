"""The command lines of a systemd service as systemd would run them, read from
the unit files the packages and deploy/ ship: the fleet runs every central
server and the players' vmagent with the very flags of their units and
/etc/default files (Debian's prometheus, prometheus-alertmanager,
victoria-metrics and keepalived units, deploy/central's own units,
debian/dmp-agent-push.service).

What is understood is what those units use: Environment= (words of
NAME=VALUE without quotes), EnvironmentFile= (NAME=VALUE lines, # comments,
values in single or double quotes), drop-ins (read after the unit, as
systemd does), and ExecStartPre=, ExecStart= and ExecStartPost= split into
words as systemd splits them (quotes, backslash-newline), with ${NAME}
replaced by the variable's value, a word that is $NAME alone by the value's
words, "$$" by "$", the specifiers given (%H, %d, %i), and the "-" prefix
of a command whose failure systemd ignores. Anything else in a command line
that starts with "$" or "%" is refused: it would be read otherwise than
systemd reads it.
"""

import collections
import re
import shlex

VARIABLE = re.compile(r"\$\{([A-Za-z_][A-Za-z0-9_]*)\}")
WHOLE_WORD_VARIABLE = re.compile(r"^\$([A-Za-z_][A-Za-z0-9_]*)$")
PROTECTED = "\0"  # stands for "$$" while the variables are replaced

# env: the service's environment; pre, post: the ExecStartPre= and
# ExecStartPost= commands; start: ExecStart=.
Service = collections.namedtuple("Service", "env pre start post")
# argv, and whether systemd goes on when it fails (the "-" prefix).
Command = collections.namedtuple("Command", "argv may_fail")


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


def unquote(value):
    """An environment file's value as systemd reads it: the quotes around it
    taken off, and in double quotes the backslash escapes resolved."""
    if len(value) >= 2 and value[0] == value[-1] == "'":
        return value[1:-1]
    if len(value) >= 2 and value[0] == value[-1] == '"':
        return re.sub(r'\\(["\\$`])', r"\1", value[1:-1])
    return value


def read_environment_file(text):
    env = {}
    for line in text.splitlines():
        line = line.strip()
        if line and not line.startswith("#"):
            name, value = line.split("=", 1)
            env[name.strip()] = unquote(value.strip())
    return env


def expand(word, env, specifiers):
    for specifier, value in specifiers.items():
        word = word.replace(specifier, value)
    word = word.replace("$$", PROTECTED)
    word = VARIABLE.sub(lambda m: env.get(m.group(1), ""), word)
    if "$" in word or re.search(r"%[A-Za-z]", word):
        raise UnitError(f"not understood: {word!r}")
    return word.replace(PROTECTED, "$")


def expand_words(word, env, specifiers):
    """The words one word of a command line becomes: $NAME alone is the
    value split at whitespace, none when it is empty or unset."""
    whole = WHOLE_WORD_VARIABLE.match(word)
    if whole:
        return env.get(whole.group(1), "").split()
    return [expand(word, env, specifiers)]


def command(value, env, specifiers):
    may_fail = value.startswith("-")
    argv = [w for word in shlex.split(value[1:] if may_fail else value)
            for w in expand_words(word, env, specifiers)]
    if not argv or not argv[0].startswith("/"):
        raise UnitError(f"not an absolute program without other prefixes: {value!r}")
    return Command(argv, may_fail)


def service(text, read_file, specifiers, dropins=()):
    """The Service of a unit's text and its drop-ins' texts. read_file(path)
    returns an EnvironmentFile's text, or None where it is missing;
    specifiers: {"%H": host name, ...}."""
    env, pre, start, post = {}, [], None, []
    lines = [line for t in (text, *dropins) for line in service_lines(t)]
    for key, value in lines:
        if key == "Environment":
            for word in value.split():
                name, val = word.split("=", 1)
                env[name] = expand(val, env, specifiers)
    # The files' settings override Environment=, wherever they stand.
    for key, value in lines:
        if key == "EnvironmentFile":
            path = value.lstrip("-")
            content = read_file(expand(path, env, specifiers))
            if content is None and not value.startswith("-"):
                raise UnitError(f"{path} is missing")
            env.update(read_environment_file(content or ""))
    for key, value in lines:
        if key == "ExecStartPre":
            pre.append(command(value, env, specifiers))
        elif key == "ExecStart":
            start = command(value, env, specifiers)
            if start.may_fail:
                raise UnitError(f"the main process of a service cannot be left to fail: {value!r}")
            start = start.argv
        elif key == "ExecStartPost":
            post.append(command(value, env, specifiers))
    if start is None:
        raise UnitError("no ExecStart")
    return Service(env, pre, start, post)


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
