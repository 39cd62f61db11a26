#!/usr/bin/python3
"""Times velmora against ONNX Runtime on the same exported network and the same input.

  bench/compare.py BUILD_DIR [--threads-build DIR] [--runs N]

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
    ap.add_argument("--runs", type=int, default=7)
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
        rows = []

        v_warm1 = gbench_ms(os.path.join(build, "bench", "bench_model"), "bmNetwork")
        o_warm1 = ort_warm(model, sample, 1, 20)
        rows.append(("warm network pass, 1 thread", v_warm1, o_warm1, "ms"))
        o_warmN = ort_warm(model, sample, cores, 20)
        if args.threads_build:
            v_warmN = gbench_ms(os.path.join(os.path.abspath(args.threads_build), "bench", "bench_model"),
                                "bmNetwork")
            rows.append((f"warm network pass, {cores} threads", v_warmN, o_warmN, "ms"))
        else:
            rows.append((f"warm network pass, {cores} threads (ONNX Runtime only)", float("nan"), o_warmN, "ms"))

        v_proc, v_rss = timed([velmora, sample], work, args.runs)
        o_proc, o_rss = timed(["node", ort_js, model, sample, "1", "0"], work, args.runs)
        rows.append(("whole process (start to result), 1 thread", v_proc * 1e3, o_proc * 1e3, "ms"))
        rows.append(("peak resident memory of a run", v_rss, o_rss, "MiB"))

    print(f"# {time.strftime('%Y-%m-%d')}, {cpu_name()}, {cores} cores, {platform.system()} {platform.release()}")
    print(f"| figure | velmora | ONNX Runtime | velmora / ONNX Runtime |")
    print(f"|---|---|---|---|")
    for name, v, o, unit in rows:
        ratio = v / o if o and v == v else float("nan")
        vs = f"{v:.1f} {unit}" if v == v else "-"
        print(f"| {name} | {vs} | {o:.1f} {unit} | {ratio:.2f} |")
    print(f"| whole process of velmora / warm 1-thread ONNX Runtime | | | {v_proc * 1e3 / o_warm1:.2f} |")


if __name__ == "__main__":
    main()
