"""The run's network namespaces: the hub, whose bridge br0 holds the central
servers' address and the pulled players' links, and the router, which
masquerades the pushed players' network onto the hub's. This process joins
the hub, so that it reaches the servers directly; nothing outside the run's
namespaces gets an address or a route, and the namespaces die with their
processes.
"""

import ctypes
import json
import os
import subprocess
import time

from fleet.layout import HUB_IP, ROUTER_IP, ROUTER_UPLINK_IP
from fleet.processes import run

CLONE_NEWNET = 0x40000000


class Network:
    def __init__(self, processes):
        self.processes = processes
        self.hub = None  # the Popen that holds the hub's namespace
        self.router = None  # and the router's
        self.host_net = None  # a descriptor of the machine's own network namespace

    def start_hub(self, router):
        """The hub, joined by this process; router: whether pushed players
        need the router behind it."""
        self.hub = self.processes.spawn(["unshare", "--net", "sleep", "infinity"])
        new_net_namespace(self.hub.pid)
        run(["nsenter", f"--net=/proc/{self.hub.pid}/ns/net", "sh", "-ec", f"""
            ip link set lo up
            ip link add br0 type bridge
            ip addr add {HUB_IP}/16 dev br0
            ip link set br0 up"""])
        # What must be reached from the machine's shell goes through a
        # forwarder started in the namespace kept open here.
        self.host_net = os.open("/proc/self/ns/net", os.O_RDONLY)
        enter_net(f"/proc/{self.hub.pid}/ns/net")
        if router:
            self.start_router()

    def start_router(self):
        """The pushed players' router: their network behind it, masqueraded
        onto the hub's, so that they reach the central host and nothing of
        the hub reaches them."""
        self.router = self.processes.spawn(["unshare", "--net", "sleep", "infinity"])
        new_net_namespace(self.router.pid)
        run(["sh", "-ec", f"""
            ip link add up0 type veth peer name rt0 netns {self.router.pid}
            ip link set up0 master br0 up"""])
        self.in_router(f"""
            ip link set lo up
            ip link set rt0 up
            ip addr add {ROUTER_UPLINK_IP}/16 dev rt0
            ip link add br1 type bridge
            ip addr add {ROUTER_IP}/16 dev br1
            ip link set br1 up
            sysctl -qw net.ipv4.ip_forward=1
            nft add table ip nat
            nft add chain ip nat out '{{ type nat hook postrouting priority 100; }}'
            nft 'add rule ip nat out oifname "rt0" masquerade'""")

    def in_router(self, script):
        """The output of a shell script run in the router's namespace."""
        return subprocess.run(["nsenter", f"--net=/proc/{self.router.pid}/ns/net", "sh", "-ec", script],
                              check=True, stdout=subprocess.PIPE, text=True).stdout

    def connect(self, links):
        """links: (index, pid, pushed) of each player: moves one end of a
        veth pair into the network namespace of pid as eth0; the other end,
        vpINDEX, goes on the hub's bridge, or the router's for a pushed one."""
        lines, behind_router = [], []
        for index, pid, pushed in links:
            lines.append(f"ip link add vp{index} type veth peer name eth0 netns {pid}")
            if pushed:
                lines.append(f"ip link set vp{index} netns {self.router.pid}")
                behind_router.append(f"ip link set vp{index} master br1 up")
            else:
                lines.append(f"ip link set vp{index} master br0 up")
        run(["sh", "-ec", "\n".join(lines)])  # in the hub, joined above
        if behind_router:
            self.in_router("\n".join(behind_router))

    def link_bytes(self, index, pushed):
        """Bytes both ways on player index's link, counted at the far end of
        its veth pair (on the hub, or on the router for a pushed player)."""
        script = f"ip -j -s link show vp{index}"
        out = (self.in_router(script) if pushed
               else subprocess.run(["sh", "-c", script], check=True, capture_output=True,
                                   text=True).stdout)
        stats = json.loads(out)[0]["stats64"]
        return stats["rx"]["bytes"] + stats["tx"]["bytes"]


def new_net_namespace(pid, timeout=5):
    """Waits until process pid has left this process's network namespace."""
    deadline = time.monotonic() + timeout
    while os.readlink(f"/proc/{pid}/ns/net") == os.readlink("/proc/self/ns/net"):
        if time.monotonic() > deadline:
            raise RuntimeError(f"process {pid} has no network namespace of its own")
        time.sleep(0.02)
    return f"/proc/{pid}/ns/net"


def enter_net(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        if ctypes.CDLL(None, use_errno=True).setns(fd, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), f"setns {path}")
    finally:
        os.close(fd)
