"""The display outputs and the configured display count, against the real Xvfb."""

import struct
import unittest

import harness
from harness import Agent, xvfb

COOKIE = bytes(range(16))
OTHER_COOKIE = bytes(range(100, 116))
WILD_COOKIE = (65535, "", "", "MIT-MAGIC-COOKIE-1", COOKIE)
CONNECT_FAILED = "Failed to connect to X server at :0"


def xauthority(entries):
    """The Xauthority file format: (family, address, display, name, data) per entry."""
    out = b""
    for family, *fields in entries:
        out += struct.pack(">H", family)
        for field in fields:
            field = field.encode() if isinstance(field, str) else field
            out += struct.pack(">H", len(field)) + field
    return out


class Displays(harness.SecondFileGroup):
    """Agents started together, so that their waits for the file overlap."""

    @classmethod
    def make_agents(cls):
        agents = {}

        plain = agents["plain"] = Agent(hostname="player-1")
        plain.write("/home/signuser/.xrandr-config", "# layout\nDISPLAYS 2\n")
        plain.before = "export XAUTHORITY=/home/signuser/none\n" + xvfb("1600x900x24")

        # A cookie the server insists on, found through HOME by this host's name.
        cookie = agents["cookie"] = Agent(hostname="vesk-disp")
        cookie.write("/home/signuser/server.auth", xauthority([WILD_COOKIE]))
        cookie.write("/home/signuser/.Xauthority", xauthority([
            (256, "other-host", "", "MIT-MAGIC-COOKIE-1", OTHER_COOKIE),
            (256, "vesk-disp", "0", "MIT-MAGIC-COOKIE-1", COOKIE),
        ]))
        cookie.write("/home/signuser/.xrandr-config", "  DISPLAYS 3\r\n")
        cookie.before = ("unset XAUTHORITY\nexport HOME=/home/signuser\n"
                         + xvfb("1024x768x24", "/home/signuser/server.auth"))

        wrong = agents["wrong cookie"] = Agent(hostname="player-3")
        wrong.write("/home/signuser/server.auth", xauthority([WILD_COOKIE]))
        wrong.write("/home/signuser/client.auth",
                    xauthority([(65535, "", "", "MIT-MAGIC-COOKIE-1", OTHER_COOKIE)]))
        wrong.before = ("export XAUTHORITY=/home/signuser/client.auth\n"
                        + xvfb("1024x768x24", "/home/signuser/server.auth"))

        none = agents["no server"] = Agent(hostname="vesk-player-4")
        none.write("/home/signuser/.xrandr-config", "DISPLAYS 2\nDISPLAYS two\n")

        return agents

    def test_xvfb_output_is_connected_with_its_geometry(self):
        for name, (width, height) in {"plain": (1600, 900), "cookie": (1024, 768)}.items():
            with self.subTest(name):
                text = self.files[name]
                samples = harness.samples(text)
                outputs = [k for k in samples if k.startswith("dmp_x_outputs{")]
                self.assertEqual(outputs, ['dmp_x_outputs{name="screen",rotation="normal"}'], text)
                self.assertEqual(samples[outputs[0]], 1)
                for family, value in [("width", width), ("height", height), ("x", 0), ("y", 0)]:
                    self.assertEqual(samples[f'dmp_output_resolution_{family}{{name="screen"}}'], value)
                self.assertNotIn(CONNECT_FAILED, self.agents[name].stderr())

    def test_refused_or_missing_server_publishes_no_outputs(self):
        for name in ["wrong cookie", "no server"]:
            with self.subTest(name):
                text = self.files[name]
                self.assertNotIn("dmp_x_outputs", text)
                self.assertNotIn("dmp_output_resolution", text)
                lines = self.agents[name].stderr().splitlines()
                # One message a pass: two passes by now, a third perhaps under way.
                self.assertIn(lines.count(CONNECT_FAILED), [2, 3], lines)

    def test_configured_outputs(self):
        expected = {"plain": 2, "cookie": 3, "wrong cookie": 1, "no server": 0}
        for name, value in expected.items():
            with self.subTest(name):
                self.assertEqual(harness.samples(self.files[name])["dmp_configured_outputs"], value)
        lines = self.agents["no server"].stderr().splitlines()
        self.assertIn(lines.count("Could not parse DISPLAYS"), [2, 3], lines)


if __name__ == "__main__":
    unittest.main(argv=harness.parse_args())
