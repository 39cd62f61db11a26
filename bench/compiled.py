#!/usr/bin/python3
"""Times a compiled model (ResNet-18 at 224 x 224, fixed-seed random weights; bench/CMakeLists.txt)
against ONNX Runtime on the same exported model.

  bench/compiled.py BUILD_DIR [--threads-build DIR] [--runs N] [--rounds R] [--nodes N]

Prints a markdown table, side by side: the warm pass in-process (bench_compiled, the model's
embeddable function on buffers; ONNX Runtime after its warm-up) with 1 thread and with all cores,
the whole process (start to exit, one inference on a data file) and each one's peak resident
memory, with the ratios compiled / ONNX Runtime; then the warm pass's slowest node kinds and nodes
(bench_compiled --nodes). Figures only: nothing here passes or fails.
"""
import argparse
import os
import random
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import compare  # noqa: E402  (timed, gbench_ms, median, the all-core ceiling, cpu_name)

SHAPE = (1, 3, 224, 224)
NAME = "resnet18_224"


def ort_warm(model, inp, threads, runs):
    out = subprocess.run(["node", os.path.join(HERE, "peers", "ort.js"), model, inp, str(threads), str(runs),
                          ",".join(map(str, SHAPE))], capture_output=True, text=True, check=True).stdout
    return float(out.split("warm_ms_median ", 1)[1].split()[0])


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("build")
    ap.add_argument("--threads-build", help="build directory configured with VEXA_THREADS=ON")
    ap.add_argument("--runs", type=int, default=3, help="whole-process runs of each engine per round")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--nodes", type=int, default=5, help="warm passes of the node timeline (0: none)")
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    bench = os.path.join(build, "bench", "bench_compiled")
    program = os.path.join(build, "bench", "zoo", NAME)
    model = os.path.join(build, "bench", "zoo", "resnet18.onnx")
    for path in (bench, program, model):
        if not os.path.exists(path):
            sys.exit(f"compiled: {path} is missing; build bench_compiled and {NAME} first")
    threads_bench = None
    if args.threads_build:
        threads_bench = os.path.join(os.path.abspath(args.threads_build), "bench", "bench_compiled")
        if not os.path.exists(threads_bench):
            sys.exit(f"compiled: {threads_bench} is missing; build bench_compiled there first")
    cores = os.cpu_count()
    med = compare.median

    with tempfile.TemporaryDirectory() as work:
        inp = os.path.join(work, "input.txt")
        rng = random.Random(1234)
        count = 1
        for d in SHAPE:
            count *= d
        with open(inp, "w") as f:
            f.write(" ".join("%.6g" % rng.uniform(-2.0, 2.0) for _ in range(count)) + "\n")
        ort_js = os.path.join(HERE, "peers", "ort.js")
        # Each round measures every figure of both engines, one after the other, so that both see
        # the same state of a shared machine; ratios are taken within a round, then their median.
        figures = {key: ([], []) for key in ("warm1", "warmN", "proc", "rss")}
        loops, flop = [], float("nan")
        for _ in range(args.rounds):
            figures["warm1"][0].append(compare.gbench_ms(bench, "bmCompiled", 3))
            figures["warm1"][1].append(ort_warm(model, inp, 1, 20))
            ms, flop, loop = compare.all_cores_round(threads_bench, "bmCompiled", 3, build, True)
            figures["warmN"][0].append(ms)
            loops.append(loop)
            figures["warmN"][1].append(ort_warm(model, inp, cores, 20))
            for _ in range(args.runs):
                for side, cmd in ((0, [program, inp]),
                                  (1, ["node", ort_js, model, inp, "1", "0", ",".join(map(str, SHAPE))])):
                    wall, _, rss = compare.timed(cmd, work)
                    figures["proc"][side].append(wall * 1e3)
                    figures["rss"][side].append(rss)

        def ratio_median(key, per_round):
            v, o = figures[key]
            return med([med(v[i * per_round:(i + 1) * per_round]) / med(o[i * per_round:(i + 1) * per_round])
                        for i in range(len(v) // per_round)])

        rows = [("warm pass, 1 thread", "warm1", 1, "ms"),
                (f"warm pass, {cores} threads" + ("" if threads_bench else " (ONNX Runtime only)"), "warmN", 1, "ms"),
                ("whole process (start to exit), 1 thread", "proc", args.runs, "ms")]
        table = [(name, med(figures[key][0]), med(figures[key][1]), ratio_median(key, per), unit)
                 for name, key, per, unit in rows]
        v_rss, o_rss = max(figures["rss"][0]), max(figures["rss"][1])
        table.append(("peak resident memory of a run", v_rss, o_rss, v_rss / o_rss, "MiB"))
        nodes = ""
        if args.nodes > 0:
            nodes = subprocess.run([bench, "--nodes", str(args.nodes), "8"], capture_output=True, text=True,
                                   check=True).stdout

    print(f"# {time.strftime('%Y-%m-%d')}, compiled ResNet-18 (1, 3, 224, 224), {compare.cpu_name()}, {cores} cores")
    print(f"Medians of {args.rounds} rounds; ratios are the median of the ratios within each round. "
          "Fixed-seed random weights (tools/vexa_compile/zoo.py), the same exported model in both engines.")
    print()
    print("| figure | compiled | ONNX Runtime | compiled / ONNX Runtime | target |")
    print("|---|---|---|---|---|")
    targets = ["≤ 1.0", "≤ 0.6", "≤ 0.2", "≤ 0.5"]
    for (name, v, o, ratio, unit), target in zip(table, targets):
        vs = f"{v:.1f} {unit}" if v == v else "-"
        rs = f"{ratio:.2f}" if ratio == ratio else "-"
        print(f"| {name} | {vs} | {o:.1f} {unit} | {rs} | {target} |")
    ceiling = compare.ceiling_rows(figures["warmN"][0], loops, figures["warmN"][1], flop, 0.6, cores, "fused")
    if ceiling:
        print()
        print("\n".join(ceiling))
    if nodes:
        print()
        print(f"Where the compiled warm 1-thread pass goes (`bench_compiled --nodes {args.nodes} 8`):")
        print()
        for line in nodes.rstrip("\n").splitlines():
            print("    " + line)


if __name__ == "__main__":
    main()
