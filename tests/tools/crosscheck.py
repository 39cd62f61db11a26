#!/usr/bin/python3
"""Runs velmora and ONNX Runtime on the same inputs and compares the five probabilities.

The network is exported from the weights file velmora embeds, so both engines
compute the same model; only an independent engine can show that the graph is
wired as the network says.

    crosscheck.py --velmora BIN --weights FILE INPUT...
"""

import argparse
import os
import subprocess
import sys
import tempfile

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TOOLS = os.path.join(ROOT, "tools")
TOLERANCE = 1e-5


def read_values(path):
    with open(path) as f:
        return np.array([float(v) for v in f.read().split()])


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--velmora", required=True)
    ap.add_argument("--weights", required=True)
    ap.add_argument("inputs", nargs="+")
    args = ap.parse_args()
    ort_dir = os.path.join(TOOLS, "ort")
    if not os.path.isdir(os.path.join(ort_dir, "node_modules", "onnxruntime-node")):
        print("Error: ONNX Runtime is not installed in %s (run tools/setup test)" % ort_dir,
              file=sys.stderr)
        return 1
    failed = 0
    with tempfile.TemporaryDirectory(prefix="vexa-crosscheck-") as tmp:
        model = os.path.join(tmp, "model.onnx")
        subprocess.run([sys.executable, os.path.join(TOOLS, "export_onnx.py"), args.weights,
                        "-o", model], check=True)
        for i, path in enumerate(args.inputs):
            path = os.path.abspath(path)
            ort_out = os.path.join(tmp, "ort%d.txt" % i)
            subprocess.run(["node", os.path.join(ort_dir, "run.js"), model, path, ort_out],
                           check=True)
            work = os.path.join(tmp, "run%d" % i)
            os.mkdir(work)
            run = subprocess.run([os.path.abspath(args.velmora), path], cwd=work,
                                 capture_output=True, text=True)
            if run.returncode != 0:
                print("FAIL %s: velmora exited with %d\n%s" % (path, run.returncode, run.stderr))
                failed += 1
                continue
            ours = read_values(os.path.join(work, "dense.out"))
            theirs = read_values(ort_out)
            if ours.shape != (5,) or theirs.shape != (5,):
                print("FAIL %s: %d and %d values, 5 expected" % (path, ours.size, theirs.size))
                failed += 1
                continue
            diff = float(np.max(np.abs(ours - theirs)))
            same_top = int(np.argmax(ours)) == int(np.argmax(theirs))
            ok = diff <= TOLERANCE and same_top
            failed += not ok
            print("%s %s: velmora %s, onnxruntime %s, max abs diff %.3g, top class %d%s"
                  % ("ok  " if ok else "FAIL", os.path.basename(path),
                     " ".join("%.6g" % v for v in ours), " ".join("%.6g" % v for v in theirs),
                     diff, int(np.argmax(ours)), "" if same_top else
                     " (onnxruntime: %d)" % int(np.argmax(theirs))))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
