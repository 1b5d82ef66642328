#!/usr/bin/env python3
"""hash_flood.py - times a run over a folder of names made to collide against one of random names.

Usage: bench/hash_flood.py [BINARY] [--files N] [--buckets P]

dir numbers the 8.3 aliases of long names in a table keyed by a word made of
the alias's first six letters and its extension, 7 bits each. Hashed as the
word itself, every key that is a multiple of the table's bucket count lands
in one bucket, and each later lookup walks all of them. The crafted folder
holds N empty files "<six letters>zz9.htm" whose keys are all multiples of P
(85,229: the bucket count of the standard table from 42,044 to 85,229
entries); the random folder holds N such names with random letters. Each run
is `BINARY '*.htm'` in the folder; then a SIGTERM is sent 0.3 s into a run
over the crafted folder and the time until the run ended is printed.
BINARY defaults to build-release/urltrawl. Folders are made in
bench/work/flood/ and kept for the next time.
"""
import argparse
import itertools
import os
import random
import signal
import subprocess
import sys
import time

LETTERS = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789#$-@_{}~"
EXTENSION = "HTM"


def word(letters):
    value = 0
    for c in letters:
        value = value << 7 | ord(c)
    return value


def crafted_names(count, buckets):
    # key = first3 << 42 | last3 << 21 | extension: for every first three
    # letters, the last three are looked up by their remainder.
    extension = word(EXTENSION)
    by_remainder = {}
    for last in itertools.product(LETTERS, repeat=3):
        by_remainder.setdefault((word(last) << 21) % buckets, []).append("".join(last))
    names = []
    for first in itertools.product(LETTERS, repeat=3):
        need = (-(word(first) << 42) - extension) % buckets
        for last in by_remainder.get(need, []):
            names.append("".join(first) + last)
            if len(names) == count:
                return names
    sys.exit("hash_flood.py: too few names for that many files")


def random_names(count):
    chooser = random.Random(19)
    names = set()
    while len(names) < count:
        names.add("".join(chooser.choice(LETTERS) for _ in range(6)))
    return sorted(names)


def make_folder(path, names):
    stamp = path + ".made"
    recipe = "%d %s" % (len(names), names[0])
    if os.path.isdir(path) and os.path.exists(stamp) and open(stamp).read() == recipe:
        return
    subprocess.run(["rm", "-rf", path], check=True)
    os.makedirs(path)
    for name in names:
        open(os.path.join(path, name + "zz9.htm"), "w").close()
    with open(stamp, "w") as f:
        f.write(recipe)


def timed_run(binary, folder):
    started = time.monotonic()
    ended = subprocess.run([binary, "*.htm"], cwd=folder, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.monotonic() - started, ended.returncode


def termination_latency(binary, folder, delay):
    run = subprocess.Popen([binary, "*.htm"], cwd=folder, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(delay)
    sent = time.monotonic()
    run.send_signal(signal.SIGTERM)
    status = run.wait()
    return time.monotonic() - sent, status


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser()
    parser.add_argument("binary", nargs="?", default=os.path.join(root, "build-release/urltrawl"))
    parser.add_argument("--files", type=int, default=85000)
    parser.add_argument("--buckets", type=int, default=85229)
    options = parser.parse_args()
    binary = os.path.abspath(options.binary)
    work = os.path.join(root, "bench/work/flood")
    crafted = os.path.join(work, "crafted")
    plain = os.path.join(work, "random")
    make_folder(crafted, crafted_names(options.files, options.buckets))
    make_folder(plain, random_names(options.files))
    print("| folder | files | seconds (best of 3) | exit |")
    print("|---|---|---|---|")
    for name, folder in (("crafted", crafted), ("random", plain)):
        runs = [timed_run(binary, folder) for _ in range(3)]
        best = min(runs)
        print("| %s | %d | %.2f | %d |" % (name, options.files, best[0], best[1]))
    latency, status = termination_latency(binary, crafted, 0.3)
    print("\nSIGTERM 0.3 s into the crafted run: ended %.3f s later, exit %d" % (latency, status))


if __name__ == "__main__":
    main()
