"""Resident memory of this process, as the kernel reports it, for the
benchmarks that measure what a call adds."""


def rss_kib(field):
    """A memory field of /proc/self/status in KiB: "VmRSS" now, "VmHWM" the peak."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(field)
