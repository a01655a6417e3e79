#!/usr/bin/env python3
"""Where two processes' resident sets differ, mapping by mapping.

   QV_BENCH_SMAPS=/tmp/s build-bench/bin/bench_session --benchmark_filter=idle_memory
   bench/smaps_diff.py /tmp/s.trivial /tmp/s.idle
   bench/smaps_diff.py --pages libWirelane.so /tmp/s.trivial.pages /tmp/s.idle.pages

Sums each file's mappings (anonymous ones by kind: heap, stack, other) and prints, in kB, the
second's Rss, Anonymous, Private_Dirty, Shared_Clean and Private_Clean minus the first's,
largest difference first. A file's code costs whole 64 KiB windows (the kernel maps the
cached pages around each fault, and on kernels with large folios in the page cache a whole
folio), so the Rss of an r-xp mapping counts the windows its executed code touches.

With --pages, the resident pages of one file in each process, as runs of file offsets, and the
64 KiB windows of it that only the second holds; `perf record -e page-faults -d` tells which
code brought each in.
"""
import collections
import re
import signal
import sys

FIELDS = ("Rss", "Anonymous", "Private_Dirty", "Shared_Clean", "Private_Clean")


def read(path):
    totals = collections.defaultdict(lambda: collections.Counter())
    name = None
    header = re.compile(r"^[0-9a-f]+-[0-9a-f]+ (\S+) \S+ \S+ \d+\s*(.*)$")
    for line in open(path):
        m = header.match(line)
        if m:
            name = m.group(2).strip() or "[anon]"
            if name.startswith("/") and "lib" in name:
                name = name.rsplit("/", 1)[-1]
            continue
        key, _, value = line.partition(":")
        if key in FIELDS:
            totals[name][key] += int(value.split()[0])
    return totals


def pages(path, library):
    held = set()
    for line in open(path):
        name, _, offset = line.rpartition(" ")
        if name.endswith("/" + library):
            held.add(int(offset) // 4096)
    return held


def runs(held):
    spans = []
    for page in sorted(held):
        if spans and spans[-1][1] == page - 1:
            spans[-1][1] = page
        else:
            spans.append([page, page])
    return ", ".join(f"{first * 4096:#x}+{(last - first + 1) * 4} kB" for first, last in spans)


def main():
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    if sys.argv[1] == "--pages":
        library = sys.argv[2]
        a, b = pages(sys.argv[3], library), pages(sys.argv[4], library)
        print(f"first:  {len(a) * 4} kB: {runs(a)}")
        print(f"second: {len(b) * 4} kB: {runs(b)}")
        only = sorted({page * 4096 // 65536 for page in b - a})
        print("windows only the second holds: " + ", ".join(f"{w * 65536:#x}" for w in only))
        return
    a, b = read(sys.argv[1]), read(sys.argv[2])
    rows = []
    for name in set(a) | set(b):
        diff = [b[name][f] - a[name][f] for f in FIELDS]
        if any(diff):
            rows.append((name, diff, b[name]["Rss"]))
    rows.sort(key=lambda r: -abs(r[1][0]))
    print(f"{'mapping':44} " + " ".join(f"{f[:13]:>13}" for f in FIELDS) + f" {'Rss (2nd)':>10}")
    total = [0] * len(FIELDS)
    for name, diff, rss in rows:
        total = [t + d for t, d in zip(total, diff)]
        print(f"{name[-44:]:44} " + " ".join(f"{d:13}" for d in diff) + f" {rss:10}")
    print(f"{'total':44} " + " ".join(f"{d:13}" for d in total))


if __name__ == "__main__":
    main()
