"""The kernel log and process monitors on the real binary."""

import shlex
import unittest

import harness
from harness import Agent
from dmpfake.player_files import GPU_ERROR

TUNNEL_MESSAGES = {
    "Failed to open SSH pidfile",
    "SSH Tunnel pid found, but no process with that pid",
}


def write_kernel_records(texts):
    # The kernel log is not private to a namespace: these records stay in the
    # machine's log, so the agents can only be asked for at least this many.
    with open("/dev/kmsg", "w") as kmsg:
        for text in texts:
            kmsg.write(text + "\n")
            kmsg.flush()  # one write per record


class DevicesAndProcesses(harness.SecondFileGroup):
    """Agents started together, so that their waits for the file overlap."""

    @classmethod
    def make_agents(cls):
        write_kernel_records(["<3>" + GPU_ERROR, "<3>" + GPU_ERROR + "5", "<3>" + GPU_ERROR])
        agents = {}

        busy = agents["busy"] = Agent(hostname="vesk-player-1")
        cefclient = busy.copy_in("/bin/sleep", "cefclient")
        cefclient2 = busy.copy_in("/bin/sleep", "cefclient2")
        busy.mkdir("/home/zad-admin")
        q = shlex.quote
        busy.before = "\n".join([
            f"{q(cefclient)} 600 &",
            f"{q(cefclient)} 600 &",
            f"{q(cefclient2)} 600 &",
            "sleep 600 & echo $! >/home/zad-admin/tunnel.pid",
        ])

        agents["no pid file"] = Agent(hostname="vesk-player-2")
        ended = agents["ended"] = Agent(hostname="vesk-player-3")
        ended.write("/home/zad-admin/tunnel.pid", "4242\r\n")
        agents["empty pid file"] = Agent(hostname="vesk-player-4")
        agents["empty pid file"].write("/home/zad-admin/tunnel.pid", "")
        return agents

    def test_gpu_errors_already_in_the_kernel_log_are_counted(self):
        for name, text in self.files.items():
            with self.subTest(name):
                count = harness.samples(text)['dmp_gpu_errors{type="drm_alloc"}']
                self.assertGreaterEqual(count, 3)
                self.assertNotIn("Unable to open", self.agents[name].stderr())

    def test_cefclient_processes_in_the_namespace(self):
        self.assertEqual(harness.samples(self.files["busy"])["dmp_cefclient_processes"], 2)
        self.assertEqual(harness.samples(self.files["no pid file"])["dmp_cefclient_processes"], 0)

    def test_tunnel_status(self):
        expected = {
            "busy": (1, []),
            "no pid file": (0, ["Failed to open SSH pidfile"]),
            "ended": (0, ["SSH Tunnel pid found, but no process with that pid"]),
            "empty pid file": (0, []),
        }
        for name, (status, messages) in expected.items():
            with self.subTest(name):
                self.assertEqual(harness.samples(self.files[name])["dmp_ssh_tunnel_status"], status)
                ours = [line for line in self.agents[name].stderr().splitlines()
                        if line in TUNNEL_MESSAGES or line.startswith("Failed to parse ")]
                # One message a pass: two passes by now, a third perhaps under way.
                self.assertIn(ours, [messages * 2, messages * 3], self.agents[name].stderr())


if __name__ == "__main__":
    unittest.main(argv=harness.parse_args())
