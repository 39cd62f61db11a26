#!/usr/bin/python3
"""Times velmora against ONNX Runtime on the same exported network and the same input.

  bench/compare.py BUILD_DIR [--threads-build DIR] [--runs N] [--rounds R]
  bench/compare.py BUILD_DIR --alternate OTHER_BUILD_DIR [--pairs N]

Prints, side by side: the warm network pass (in-process, after warm-up) with 1 thread and with
all cores, the whole process (start to exit; for velmora also start to "dense.out" written), each
one's peak resident memory, and the ratios velmora / ONNX Runtime; with AVX-512, also how fast
exact multiply-then-add arithmetic ran beside fused multiply-add on this core during the rounds,
and, with a threaded build, the all-core pass and the one its target asks for beside the most
arithmetic all cores did in the same rounds with nothing loaded.
With --alternate, it times instead the warm network pass of two builds (two commits built in two
directories, say) in alternating pairs, so both see the same state of a shared machine, and prints
each one's median and range, the median of the per-pair ratios, and whether both programs write
the same bits for the sample input.
Figures only: nothing here passes or fails.
"""
import argparse
import ctypes
import json
import os
import platform
import re
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


class ResultWatch:
    """When a file named `name` appears in `directory` (created there or renamed into place), seen
    through inotify, so that a run's time to its result is measured apart from its exit."""
    IN_CLOSE_WRITE, IN_MOVED_TO, IN_CLOEXEC = 0x8, 0x80, 0o2000000

    def __init__(self, directory, name):
        self._libc = ctypes.CDLL(None, use_errno=True)
        self._fd = self._libc.inotify_init1(self.IN_CLOEXEC)
        if self._fd < 0 or self._libc.inotify_add_watch(self._fd, os.fsencode(directory),
                                                         self.IN_CLOSE_WRITE | self.IN_MOVED_TO) < 0:
            sys.exit(f"compare: inotify on {directory}: {os.strerror(ctypes.get_errno())}")
        self._name = os.fsencode(name)
        self._seen = None
        self._lock = threading.Lock()
        threading.Thread(target=self._watch, daemon=True).start()

    def _watch(self):
        while True:
            data = os.read(self._fd, 65536)
            now = time.perf_counter()
            at = 0
            while at + 16 <= len(data):
                _, _, _, length = struct.unpack_from("iIII", data, at)
                name = data[at + 16:at + 16 + length].rstrip(b"\0")
                at += 16 + length
                if name == self._name:
                    with self._lock:
                        if self._seen is None:
                            self._seen = now

    def arm(self):
        with self._lock:
            self._seen = None

    def seen(self):
        with self._lock:
            return self._seen


def timed(cmd, cwd, watch=None):
    """Wall seconds of one whole-process run, seconds until `watch` saw its result (None without a
    watch), and its peak RSS (MiB)."""
    if watch:
        watch.arm()
    t0 = time.perf_counter()
    proc = subprocess.Popen(cmd, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - t0
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"compare: {' '.join(cmd)} failed: {proc.stderr.read().decode(errors='replace')}")
    result = None
    if watch:
        # The event is read by the watch thread; give it a moment after the exit.
        for _ in range(100):
            seen = watch.seen()
            if seen is not None:
                break
            time.sleep(0.001)
        if seen is None:
            sys.exit(f"compare: {' '.join(cmd)} exited without writing its result")
        result = seen - t0
    return wall, result, usage.ru_maxrss / 1024


def gbench_cases(binary, *flags):
    """The benchmark entries of a Google Benchmark program's JSON report, run with these flags."""
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        subprocess.run([binary, *flags, f"--benchmark_out={out.name}", "--benchmark_out_format=json"], check=True,
                       stdout=subprocess.DEVNULL)
        return json.load(open(out.name))["benchmarks"]


def median(values):
    """The middle value (the upper one of an even count), NaN for none."""
    values = sorted(values)
    return values[len(values) // 2] if values else float("nan")


def gbench_median(binary, pattern, repetitions):
    """The median entry of the first Google Benchmark case matching pattern, and its real time in ms."""
    for b in gbench_cases(binary, f"--benchmark_filter={pattern}", f"--benchmark_repetitions={repetitions}",
                          "--benchmark_report_aggregates_only=true"):
        if b.get("aggregate_name") == "median":
            return b, b["real_time"] * {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b["time_unit"]]
    sys.exit(f"compare: no median in the report of {binary}")


def gbench_ms(binary, pattern, repetitions=5):
    """Median real time in ms of the Google Benchmark cases matching pattern."""
    return gbench_median(binary, pattern, repetitions)[1]


def all_cores_rate(build, fused):
    """Floating-point operations per second of the multiply-add loop on every core at once, just now
    (bench_conv's bmAllCores: nothing loaded, nothing synchronised), or None without AVX-512. A pass
    on all cores cannot exceed it; the reports set the passes and their targets beside it."""
    for b in gbench_cases(os.path.join(build, "bench", "bench_conv"), f"--benchmark_filter=bmAllCores/fused:{int(fused)}"):
        if not b.get("error_occurred") and "FLOP/s" in b:
            return b["FLOP/s"]
    return None


def all_cores_round(threads_bench, pattern, repetitions, build, fused):
    """One round's all-core pass (ms) of a threaded build's benchmark case, the floating-point
    operations of one pass (its "GFLOP/s" counter, an iteration-invariant rate, times its time) and
    the all-core loop's rate just after it; NaN and None without a threaded build."""
    if not threads_bench:
        return float("nan"), float("nan"), None
    b, ms = gbench_median(threads_bench, pattern, repetitions)
    return ms, b["GFLOP/s"] * ms * 1e-3, all_cores_rate(build, fused)


def ceiling_rows(passes, loops, peer_ms, flop, target, cores, form):
    """A table that sets the all-core passes (ms), and the pass the target asks for (target x the
    peer's, ms), beside the all-core loop's rate measured in the same rounds."""
    known = [(p, l, o) for p, l, o in zip(passes, loops, peer_ms) if l and p == p]
    if not known:
        return []
    loop = median([l for _, l, _ in known])
    return ["| beside the machine's arithmetic | |", "|---|---|",
            f"| all {cores} cores: the {form} multiply-add loop, nothing loaded (bench_conv bmAllCores) "
            f"| {loop / 1e9:.0f} GFLOP/s |",
            f"| {cores}-thread pass: its rate / the loop's rate, in the same round "
            f"| {median([flop / (p * 1e-3) / l for p, l, _ in known]):.2f} |",
            f"| the rate a pass of {target} x ONNX Runtime's needs / the loop's rate, in the same round "
            f"| {median([flop / (target * o * 1e-3) / l for _, l, o in known]):.2f} |"]


def exact_vs_fused(build):
    """The rate of exact multiply-then-add arithmetic over that of fused multiply-add on this core
    just now (bench_conv's bmExactVsFused), or None without AVX-512: it tells how much of the
    1-thread ratio the host's load gives away to an engine that fuses."""
    for b in gbench_cases(os.path.join(build, "bench", "bench_conv"), "--benchmark_filter=bmExactVsFused"):
        if not b.get("error_occurred") and "exact/fused" in b:
            return b["exact/fused"]
    return None


def ort_warm(model, inp, threads, runs):
    out = subprocess.run(["node", os.path.join(HERE, "peers", "ort.js"), model, inp, str(threads), str(runs)],
                         capture_output=True, text=True, check=True).stdout
    return float(re.search(r"warm_ms_median ([0-9.]+)", out).group(1))


def cpu_name():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor()


def alternate(build, other, pairs):
    """Warm passes of two builds' bench_model in alternating pairs (which one goes first alternates
    too); then the result files of both programs compared byte for byte."""
    a, b = (os.path.join(d, "bench", "bench_model") for d in (build, other))
    for path in (a, b):
        if not os.path.exists(path):
            sys.exit(f"compare: {path} is missing; build bench_model first")
    times = ([], [])
    for i in range(pairs):
        order = (0, 1) if i % 2 == 0 else (1, 0)
        for side in order:
            times[side].append(gbench_ms((a, b)[side], "bmNetwork", repetitions=3))

    def median(values):
        values = sorted(values)
        n = len(values)
        return (values[n // 2] + values[(n - 1) // 2]) / 2

    ratios = [x / y for x, y in zip(*times)]
    print(f"# {time.strftime('%Y-%m-%d %H:%M')}, {cpu_name()}: warm network pass, {pairs} alternating pairs "
          f"(each figure the median of 3 repetitions)")
    print("| build | median | range |")
    print("|---|---|---|")
    for name, t in ((build, times[0]), (other, times[1])):
        print(f"| {name} | {median(t):.2f} ms | {min(t):.2f}-{max(t):.2f} ms |")
    print(f"| ratio first / second, per pair | {median(ratios):.3f} | {min(ratios):.3f}-{max(ratios):.3f} |")
    outputs = []
    for d in (build, other):
        velmora, sample = os.path.join(d, "model", "velmora"), os.path.join(d, "sample_input.txt")
        if not (os.path.exists(velmora) and os.path.exists(sample)):
            outputs.append(None)
            continue
        with tempfile.TemporaryDirectory() as work:
            subprocess.run([velmora, sample], cwd=work, check=True, stdout=subprocess.DEVNULL)
            with open(os.path.join(work, "dense.out"), "rb") as f:
                outputs.append(f.read())
    if None in outputs:
        print("result bits: not compared (velmora or the sample input missing in a build)")
    else:
        print(f"result bits: {'the same' if outputs[0] == outputs[1] else 'DIFFERENT'} ({len(outputs[0])} bytes)")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--threads-build", help="build directory configured with VEXA_THREADS=ON")
    ap.add_argument("--runs", type=int, default=5, help="whole-process runs of each engine per round")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--alternate", metavar="OTHER_BUILD", help="time this build's warm pass against another's")
    ap.add_argument("--pairs", type=int, default=20, help="alternating pairs with --alternate")
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    if args.alternate:
        alternate(build, os.path.abspath(args.alternate), args.pairs)
        return
    velmora = os.path.join(build, "model", "velmora")
    sample = os.path.join(build, "sample_input.txt")
    weights = os.path.join(build, "model", "vexa_weights.bin")
    cores = os.cpu_count()
    for path in (velmora, sample, weights):
        if not os.path.exists(path):
            sys.exit(f"compare: {path} is missing; build first")

    with tempfile.TemporaryDirectory() as work:
        model = os.path.join(work, "model.onnx")
        subprocess.run(["/usr/bin/python3", os.path.join(ROOT, "tools", "export_onnx.py"), weights, "-o", model],
                       check=True, stdout=subprocess.DEVNULL)
        ort_js = os.path.join(HERE, "peers", "ort.js")
        threads_bench = (os.path.join(os.path.abspath(args.threads_build), "bench", "bench_model")
                         if args.threads_build else None)
        # Rounds: every figure of both engines once per round, the two engines one after the other,
        # so that both see the same state of a shared machine; ratios are taken within a round and
        # their median is reported beside the median figures.
        figures = {key: ([], []) for key in ("warm1", "warmN", "proc", "result", "rss")}
        arithmetic, loops, flop = [], [], float("nan")
        watch = ResultWatch(work, "dense.out")
        for _ in range(args.rounds):
            arithmetic.append(exact_vs_fused(build))
            figures["warm1"][0].append(gbench_ms(os.path.join(build, "bench", "bench_model"), "bmNetwork"))
            figures["warm1"][1].append(ort_warm(model, sample, 1, 20))
            ms, flop, loop = all_cores_round(threads_bench, "bmNetwork/", 5, build, False)
            figures["warmN"][0].append(ms)
            loops.append(loop)
            figures["warmN"][1].append(ort_warm(model, sample, cores, 20))
            for _ in range(args.runs):
                for side, cmd in ((0, [velmora, sample]), (1, ["node", ort_js, model, sample, "1", "0"])):
                    wall, result, rss = timed(cmd, work, watch if side == 0 else None)
                    figures["proc"][side].append(wall * 1e3)
                    figures["rss"][side].append(rss)
                    if side == 0:
                        figures["result"][0].append(result * 1e3)

        def ratio_median(key, per_round):
            v, o = figures[key]
            n = len(v) // per_round
            return median([median(v[i * per_round:(i + 1) * per_round]) / median(o[i * per_round:(i + 1) * per_round])
                           for i in range(n)])

        rows = [("warm network pass, 1 thread", "warm1", 1, "ms"),
                (f"warm network pass, {cores} threads" + ("" if threads_bench else " (ONNX Runtime only)"), "warmN", 1,
                 "ms"),
                ("whole process (start to exit), 1 thread", "proc", args.runs, "ms")]
        table = []
        for name, key, per_round, unit in rows:
            v, o = figures[key]
            table.append((name, median(v), median(o), ratio_median(key, per_round), unit))
        v_rss, o_rss = max(figures["rss"][0]), max(figures["rss"][1])
        table.append(("peak resident memory of a run", v_rss, o_rss, v_rss / o_rss, "MiB"))

        def vs_warm(key):
            return median([median(figures[key][0][i * args.runs:(i + 1) * args.runs]) / figures["warm1"][1][i]
                           for i in range(args.rounds)])

    print(f"# {time.strftime('%Y-%m-%d')}, {cpu_name()}, {cores} cores, {platform.system()} {platform.release()}")
    print(f"Medians of {args.rounds} rounds; ratios are the median of the ratios within each round.")
    print(f"| figure | velmora | ONNX Runtime | velmora / ONNX Runtime |")
    print(f"|---|---|---|---|")
    for name, v, o, ratio, unit in table:
        vs = f"{v:.1f} {unit}" if v == v else "-"
        print(f"| {name} | {vs} | {o:.1f} {unit} | {ratio:.2f} |")
    print(f"| velmora, start to \"dense.out\" written | {median(figures['result'][0]):.1f} ms | | |")
    print(f"| velmora start to \"dense.out\" written / warm 1-thread ONNX Runtime | | | {vs_warm('result'):.2f} |")
    print(f"| velmora whole process (to its exit) / warm 1-thread ONNX Runtime | | | {vs_warm('proc'):.2f} |")
    known = [a for a in arithmetic if a is not None]
    if known:
        print(f"| this core: exact multiply-then-add rate / fused multiply-add rate (bench_conv bmExactVsFused) "
              f"| | | {median(known):.2f} |")
    ceiling = ceiling_rows(figures["warmN"][0], loops, figures["warmN"][1], flop, 0.6, cores, "exact")
    if ceiling:
        print()
        print("\n".join(ceiling))

if __name__ == "__main__":
    main()
