"""The run's network namespaces: the hub, whose bridge br0 holds the central
servers' addresses and the pulled players' links; the central hosts, each a
network and UTS namespace of its own linked to the hub's bridge (the store
hosts of deploy/central, each with its own loopback and host name); and the
router, which masquerades the pushed players' network onto the hub's. This
process joins the hub, so that it reaches the servers directly, and a
thread of its own enters a host to reach what listens on the host's
loopback; nothing outside the run's namespaces gets an address or a route,
and the namespaces die with their processes.
"""

import ctypes
import json
import os
import subprocess
import threading
import time

from fleet.layout import HUB_IP, ROUTER_IP, ROUTER_UPLINK_IP
from fleet.processes import run

CLONE_NEWNET = 0x40000000


class Host:
    """A central host: a network and UTS namespace with eth0 on the hub's
    bridge at address, and the host name name."""

    def __init__(self, name, address, holder):
        self.name, self.address = name, address
        self.holder = holder  # the Popen that holds its namespaces

    @property
    def net(self):
        return f"/proc/{self.holder.pid}/ns/net"

    def enter(self, argv):
        """argv run in the host's namespaces (nsenter execs it: its pid is
        the program's)."""
        return ["nsenter", f"--net={self.net}", f"--uts=/proc/{self.holder.pid}/ns/uts", "--", *argv]

    def call(self, work):
        """work() run on a thread of this process inside the host's network."""
        return in_namespace(self.net, work)


class Network:
    def __init__(self, processes):
        self.processes = processes
        self.hub = None  # the Popen that holds the hub's namespace
        self.router = None  # and the router's
        self.host_net = None  # a descriptor of the machine's own network namespace
        self.hosts = 0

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

    def add_hub_address(self, address):
        """One more address on the hub's bridge: a central server of its own."""
        run(["ip", "addr", "add", f"{address}/16", "dev", "br0"])

    def start_host(self, name, address):
        """A central host of its own on the hub's bridge."""
        holder = self.processes.spawn(["unshare", "--net", "--uts", "sleep", "infinity"])
        new_net_namespace(holder.pid)
        link = f"vc{self.hosts}"
        self.hosts += 1
        run(["sh", "-ec", f"""
            ip link add {link} type veth peer name eth0 netns {holder.pid}
            ip link set {link} master br0 up"""])
        host = Host(name, address, holder)
        run(host.enter(["sh", "-ec", f"""
            hostname {name}
            ip link set lo up
            ip addr add {address}/16 dev eth0
            ip link set eth0 up"""]))
        return host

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

    def set_links(self, players, up):
        """Takes the links of players [(index, pushed)] down or up at their
        far end, the hub's or the router's, as a site's uplink fails: the
        players go on running, cut off."""
        state = "up" if up else "down"
        for pushed in (False, True):
            script = "\n".join(f"ip link set vp{index} {state}" for index, p in players if p == pushed)
            if script and pushed:
                self.in_router(script)
            elif script:
                run(["sh", "-ec", script])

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


def in_namespace(net, work):
    """work() run on a thread of its own in the network namespace at path
    net (a namespace is a thread's own); returns its result or raises its
    error."""
    result = {}

    def body():
        try:
            enter_net(net)
            result["value"] = work()
        except BaseException as e:  # handed over to the caller
            result["error"] = e

    thread = threading.Thread(target=body)
    thread.start()
    thread.join()
    if "error" in result:
        raise result["error"]
    return result["value"]


def enter_net(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        if ctypes.CDLL(None, use_errno=True).setns(fd, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), f"setns {path}")
    finally:
        os.close(fd)
