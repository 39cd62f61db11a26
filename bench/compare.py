#!/usr/bin/python3
"""Times velmora against ONNX Runtime on the same exported network and the same input.

  bench/compare.py BUILD_DIR [--threads-build DIR] [--runs N] [--rounds R]

Prints, side by side: the warm network pass (in-process, after warm-up) with 1 thread and with
all cores, the whole process (start to result written), each one's peak resident memory, and the
ratios velmora / ONNX Runtime. Figures only: nothing here passes or fails.
"""
import argparse
import json
import os
import platform
import re
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def timed(cmd, cwd, runs):
    """Median wall seconds and largest peak RSS (MiB) of `runs` whole-process runs."""
    walls, peak = [], 0
    for _ in range(runs):
        t0 = time.perf_counter()
        proc = subprocess.Popen(cmd, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        _, status, usage = os.wait4(proc.pid, 0)
        walls.append(time.perf_counter() - t0)
        if os.waitstatus_to_exitcode(status) != 0:
            sys.exit(f"compare: {' '.join(cmd)} failed: {proc.stderr.read().decode(errors='replace')}")
        peak = max(peak, usage.ru_maxrss / 1024)
    walls.sort()
    return walls[len(walls) // 2], peak


def gbench_ms(binary, pattern, repetitions=5):
    """Median real time in ms of the Google Benchmark cases matching pattern."""
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        subprocess.run([binary, f"--benchmark_filter={pattern}", f"--benchmark_repetitions={repetitions}",
                        "--benchmark_report_aggregates_only=true", f"--benchmark_out={out.name}",
                        "--benchmark_out_format=json"], check=True, stdout=subprocess.DEVNULL)
        report = json.load(open(out.name))
    for b in report["benchmarks"]:
        if b.get("aggregate_name") == "median":
            return b["real_time"] * {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b["time_unit"]]
    sys.exit(f"compare: no median in the report of {binary}")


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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--threads-build", help="build directory configured with VEXA_THREADS=ON")
    ap.add_argument("--runs", type=int, default=5, help="whole-process runs of each engine per round")
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()
    build = os.path.abspath(args.build)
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
        figures = {key: ([], []) for key in ("warm1", "warmN", "proc", "rss")}
        for _ in range(args.rounds):
            figures["warm1"][0].append(gbench_ms(os.path.join(build, "bench", "bench_model"), "bmNetwork"))
            figures["warm1"][1].append(ort_warm(model, sample, 1, 20))
            figures["warmN"][0].append(gbench_ms(threads_bench, "bmNetwork") if threads_bench else float("nan"))
            figures["warmN"][1].append(ort_warm(model, sample, cores, 20))
            for _ in range(args.runs):
                for side, cmd in ((0, [velmora, sample]), (1, ["node", ort_js, model, sample, "1", "0"])):
                    wall, rss = timed(cmd, work, 1)
                    figures["proc"][side].append(wall * 1e3)
                    figures["rss"][side].append(rss)

        def median(values):
            values = sorted(values)
            return values[len(values) // 2] if values else float("nan")

        def ratio_median(key, per_round):
            v, o = figures[key]
            n = len(v) // per_round
            return median([median(v[i * per_round:(i + 1) * per_round]) / median(o[i * per_round:(i + 1) * per_round])
                           for i in range(n)])

        rows = [("warm network pass, 1 thread", "warm1", 1, "ms"),
                (f"warm network pass, {cores} threads" + ("" if threads_bench else " (ONNX Runtime only)"), "warmN", 1,
                 "ms"),
                ("whole process (start to result), 1 thread", "proc", args.runs, "ms")]
        table = []
        for name, key, per_round, unit in rows:
            v, o = figures[key]
            table.append((name, median(v), median(o), ratio_median(key, per_round), unit))
        v_rss, o_rss = max(figures["rss"][0]), max(figures["rss"][1])
        table.append(("peak resident memory of a run", v_rss, o_rss, v_rss / o_rss, "MiB"))
        proc_vs_warm = median([median(figures["proc"][0][i * args.runs:(i + 1) * args.runs]) / figures["warm1"][1][i]
                               for i in range(args.rounds)])

    print(f"# {time.strftime('%Y-%m-%d')}, {cpu_name()}, {cores} cores, {platform.system()} {platform.release()}")
    print(f"Medians of {args.rounds} rounds; ratios are the median of the ratios within each round.")
    print(f"| figure | velmora | ONNX Runtime | velmora / ONNX Runtime |")
    print(f"|---|---|---|---|")
    for name, v, o, ratio, unit in table:
        vs = f"{v:.1f} {unit}" if v == v else "-"
        print(f"| {name} | {vs} | {o:.1f} {unit} | {ratio:.2f} |")
    print(f"| whole process of velmora / warm 1-thread ONNX Runtime | | | {proc_vs_warm:.2f} |")

if __name__ == "__main__":
    main()
