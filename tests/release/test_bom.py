"""The bill of materials of the static binary: valid CycloneDX 1.5, and the
libraries, versions and licences that docs/EMBEDDED.md and this machine's
packages give, as the notices and Built-Using do."""

import copy
import json
import pathlib
import re
import subprocess
import unittest

import jsonschema

CHECKOUT = pathlib.Path(__file__).resolve().parents[2]
SCHEMAS = pathlib.Path(__file__).resolve().parent / "schema"
GENERATOR = CHECKOUT / "scripts" / "embedded-notices.sh"


def generate(*args):
    return subprocess.run([GENERATOR, *args], check=True, capture_output=True, text=True).stdout


def validator():
    """The BOM schema, its references resolved from the files beside it."""
    store = {}
    for path in SCHEMAS.glob("*.schema.json"):
        schema = json.loads(path.read_text())
        # The files refer to each other by name, relative to the BOM
        # schema's $id; each also has an $id of its own.
        store[schema["$id"]] = schema
        store["http://cyclonedx.org/schema/" + path.name] = schema
    bom_schema = store["http://cyclonedx.org/schema/bom-1.5.schema.json"]
    resolver = jsonschema.RefResolver.from_schema(bom_schema, store=store)
    return jsonschema.Draft7Validator(bom_schema, resolver=resolver)


def table():
    """(source packages, SPDX licence) of each row of docs/EMBEDDED.md's table."""
    rows = []
    for line in (CHECKOUT / "docs" / "EMBEDDED.md").read_text().splitlines():
        cells = [cell.strip() for cell in line.split("|")[1:-1]]
        if len(cells) == 5 and cells[1].startswith("`"):
            packages = re.findall(r"`([^`]+)`", cells[1].split("(")[0])
            rows.append((packages, cells[3].strip("`")))
    return rows


def source_of(package):
    out = subprocess.run(["dpkg-query", "-W", "-f=${source:Package} ${source:Version}", package],
                         check=True, capture_output=True, text=True).stdout
    return tuple(out.split())


def changelog(field):
    return subprocess.run(["dpkg-parsechangelog", "-S", field], cwd=CHECKOUT, check=True,
                          capture_output=True, text=True).stdout.strip()


class BomTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.text = generate("--cyclonedx")
        cls.bom = json.loads(cls.text)
        cls.validator = validator()

    def test_valid_cyclonedx(self):
        errors = [error.message for error in self.validator.iter_errors(self.bom)]
        self.assertEqual(errors, [])

    def test_every_library_of_the_table_with_its_source_version_and_licence(self):
        want = {}
        for packages, spdx in table():
            for package in packages:
                source, version = source_of(package)
                want.setdefault(source, (version, spdx, []))[2].append(package)
        got = {}
        for component in self.bom["components"]:
            licence = component["licenses"][0]
            spdx = licence.get("expression") or licence["license"]["id"]
            packages = [p["value"] for p in component["properties"] if p["name"] == "debian:package"]
            got[component["name"]] = (component["version"], spdx, packages)
            self.assertIn(f"/{component['name']}@", component["purl"])
        self.assertEqual(got, want)
        self.assertGreaterEqual(len(got), 4)

    def test_same_sources_as_built_using(self):
        built_using = dict(re.findall(r"(\S+) \(= ([^)]+)\)", generate("--built-using")))
        self.assertEqual({c["name"]: c["version"] for c in self.bom["components"]}, built_using)

    def test_the_agent_at_the_changelog_version_and_date(self):
        meta = self.bom["metadata"]
        self.assertEqual(meta["component"]["version"], changelog("Version"))
        stamp = subprocess.run(["date", "-u", "-d", "@" + changelog("Timestamp"), "+%Y-%m-%dT%H:%M:%SZ"],
                               check=True, capture_output=True, text=True).stdout.strip()
        self.assertEqual(meta["timestamp"], stamp)
        refs = {c["bom-ref"] for c in self.bom["components"]}
        self.assertEqual(set(self.bom["dependencies"][0]["dependsOn"]), refs)

    def test_same_bytes_every_time(self):
        self.assertEqual(generate("--cyclonedx"), self.text)

    def test_schema_refuses_broken_documents(self):
        def licence_id(bom, value):
            bom["components"][0]["licenses"] = [{"license": {"id": value}}]

        def drop(key):
            return lambda bom: bom["components"][0].pop(key)

        cases = {
            "a licence that SPDX does not list": lambda bom: licence_id(bom, "LGPL 2.1 or later"),
            "a component without a name": drop("name"),
            "an unknown component type": lambda bom: bom["components"][0].update(type="lib"),
            "a serial number that is no UUID": lambda bom: bom.update(serialNumber="urn:uuid:dmp-agent"),
            "another format": lambda bom: bom.update(bomFormat="SPDX"),
        }
        for name, change in cases.items():
            with self.subTest(name):
                broken = copy.deepcopy(self.bom)
                change(broken)
                self.assertFalse(self.validator.is_valid(broken))


if __name__ == "__main__":
    unittest.main()
