r"""The Prometheus text format, read: the agent's file, node_exporter's pages,
the central servers' own metrics. Every harness reads pages here, so that a
page one of them accepts the others read alike.

A page is its lines in order: each comment (HELP, TYPE or another) kept as
written, each sample line parsed into a Sample. Label values are unescaped
(\\, \" and \n), HELP texts too (\\ and \n); a value is a float (NaN, +Inf
and -Inf included), a timestamp milliseconds. A line that is neither
raises ValueError with its number.
"""

import re
from typing import Dict, List, NamedTuple, Optional, Union

NAME = re.compile(r"[a-zA-Z_:][a-zA-Z0-9_:]*")
LABEL = re.compile(r'[ \t]*([a-zA-Z_][a-zA-Z0-9_]*)[ \t]*=[ \t]*"((?:[^"\\\n]|\\.)*)"[ \t]*')
VALUE = re.compile(r"[ \t]+(\S+)(?:[ \t]+(-?[0-9]+))?[ \t]*$")
DESCRIPTOR = re.compile(r"#[ \t]+(HELP|TYPE)[ \t]+([a-zA-Z_:][a-zA-Z0-9_:]*)(?:[ \t]+(.*))?$")
TYPES = {"counter", "gauge", "histogram", "summary", "untyped"}
# The suffixes of the series of a family whose TYPE line names it without them.
FAMILY_SUFFIX = re.compile(r"_(total|sum|count|bucket)$")


class Sample(NamedTuple):
    series: str  # the name and the labels as the line writes them: name{a="b"}
    name: str
    labels: Dict[str, str]
    value: float
    timestamp: Optional[int]


class Page:
    def __init__(self, lines: List[Union[str, Sample]], types: Dict[str, str],
                 helps: Dict[str, str]):
        self.lines = lines  # a comment line's text, or a Sample, in page order
        self.types = types  # {family: type} of the TYPE lines
        self.helps = helps  # {family: text} of the HELP lines, unescaped

    @property
    def samples(self) -> List[Sample]:
        return [line for line in self.lines if isinstance(line, Sample)]

    def type_of(self, name):
        """The type of the family a sample of this name belongs to: the
        name's own TYPE line, or that of the name without a suffix that
        counters, summaries and histograms add; "untyped" without either."""
        family = name if name in self.types else FAMILY_SUFFIX.sub("", name)
        return self.types.get(family, "untyped")


def unescape(text, escapes):
    return re.sub(r"\\(.)", lambda m: escapes.get(m.group(1), m.group(0)), text)


def parse_sample(line):
    name = NAME.match(line)
    if name is None:
        raise ValueError("no metric name")
    pos, labels = name.end(), {}
    if line.startswith("{", pos):
        pos += 1
        while not line.startswith("}", pos):
            label = LABEL.match(line, pos)
            if label is None:
                raise ValueError(f"no label at column {pos + 1}")
            if label.group(1) in labels:
                raise ValueError(f"label {label.group(1)} twice")
            labels[label.group(1)] = unescape(label.group(2), {"\\": "\\", '"': '"', "n": "\n"})
            pos = label.end()
            if line.startswith(",", pos):
                pos += 1
            elif not line.startswith("}", pos):
                raise ValueError(f"no ',' or '}}' at column {pos + 1}")
        pos += 1
    rest = VALUE.match(line, pos)
    if rest is None:
        raise ValueError("no value")
    timestamp = rest.group(2)
    return Sample(line[:pos].strip(), name.group(0), labels, float(rest.group(1)),
                  None if timestamp is None else int(timestamp))


def parse(text):
    """The Page of a text-format page; blank lines are left out."""
    lines, types, helps = [], {}, {}
    for number, line in enumerate(text.splitlines(), 1):
        if not line.strip():
            continue
        if line.lstrip().startswith("#"):
            descriptor = DESCRIPTOR.match(line.lstrip())
            if descriptor and descriptor.group(1) == "TYPE":
                kind = (descriptor.group(3) or "").strip()
                if kind not in TYPES:
                    raise ValueError(f"line {number}: type {kind!r} of {descriptor.group(2)}")
                types[descriptor.group(2)] = kind
            elif descriptor:
                helps[descriptor.group(2)] = unescape(descriptor.group(3) or "", {"\\": "\\", "n": "\n"})
            lines.append(line)
            continue
        try:
            lines.append(parse_sample(line.strip()))
        except ValueError as e:
            raise ValueError(f"line {number}: {e}: {line!r}") from None
    return Page(lines, types, helps)


def samples(text):
    """The Samples of a text-format page, in page order."""
    return parse(text).samples
