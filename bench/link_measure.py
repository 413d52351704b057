"""Measuring through the lossy link: the bench's Measurer, inside the client's namespace, that
also counts what crossed the link during each tool's runs for memory and CPU time (the same
runs, so no run is added): the TCP connections the client opened, and the segments the client
and the server sent again (each namespace's own counters, /proc/PID/net/snmp)."""

from pathlib import Path

from measure import Measurer


class LinkMeasurer(Measurer):
    """`like`: the run's Measurer, whose binary, directories and run counts this one takes;
    `link`: the LossyLink to measure through. `traffic[tool]` is a Traffic per run after
    compare()."""

    def __init__(self, like, link):
        super().__init__(like.fanfetch, like.out, like.work, like.runs, like.rss_runs)
        self.link = link
        self.traffic = {}

    def _tool(self, cmd):
        return "fanfetch" if Path(cmd[0]) == self.fanfetch else Path(str(cmd[0])).name

    def median_usage(self, n, cmd, stack_kib=None, env=None):
        before = self.link.traffic()
        with self.link.client():
            result = super().median_usage(n, cmd, stack_kib, env)
        self.traffic[self._tool(cmd)] = ((self.link.traffic() - before), n)
        return result

    def compare(self, label, urls, size, curl_args, **kw):
        """Measurer.compare in the client's namespace; each row gets its tool's connections
        and segments sent again per run (`connections`, `retransmits`: client, server)."""
        with self.link.client():
            rows = super().compare(label, urls, size, curl_args, **kw)
        for row in rows:
            if row.tool in self.traffic:
                t, n = self.traffic[row.tool]
                row.connections = t.connections / n
                row.retransmits = (t.client_retransmits / n, t.server_retransmits / n)
        return rows
