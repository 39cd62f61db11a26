"""ONNX Runtime (the project's npm peer) as a Python call, for the tests."""

import json
import os
import subprocess
import tempfile

import numpy as np
import onnx

ORT_DIR = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "ort")


class OrtError(Exception):
    pass


def available():
    return os.path.isdir(os.path.join(ORT_DIR, "node_modules", "onnxruntime-node"))


def run_many(cases):
    """cases: a list of (model, inputs), model a ModelProto or a path, inputs a dict from input
    name to array. Returns, per case, a dict from output name to array, or an OrtError."""
    with tempfile.TemporaryDirectory(prefix="vexa-ort-") as tmp:
        jobs = []
        for k, (model, inputs) in enumerate(cases):
            path = model
            if not isinstance(model, str):
                path = os.path.join(tmp, "m%d.onnx" % k)
                onnx.save(model, path)
            ins = []
            for j, (name, arr) in enumerate(inputs.items()):
                arr = np.ascontiguousarray(arr, dtype="<f4")
                f = os.path.join(tmp, "m%d_in%d.bin" % (k, j))
                arr.tofile(f)
                ins.append({"name": name, "shape": list(arr.shape), "file": f})
            jobs.append({"model": os.path.abspath(path), "inputs": ins, "out": os.path.join(tmp, "o%d" % k)})
        jobs_file = os.path.join(tmp, "jobs.json")
        with open(jobs_file, "w") as f:
            json.dump(jobs, f)
        subprocess.run(["node", os.path.join(ORT_DIR, "run_graph.js"), jobs_file], check=True)
        results = []
        for job in jobs:
            err = os.path.join(job["out"], "error.txt")
            if os.path.exists(err):
                with open(err) as f:
                    results.append(OrtError(f.read()))
                continue
            with open(os.path.join(job["out"], "outputs.json")) as f:
                listing = json.load(f)
            results.append({o["name"]: np.fromfile(o["file"], dtype="<f4").reshape(o["shape"])
                            for o in listing})
        return results


def run(model, inputs):
    r = run_many([(model, inputs)])[0]
    if isinstance(r, Exception):
        raise r
    return r
