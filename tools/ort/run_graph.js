// Runs any number of ONNX models in ONNX Runtime (CPU, one thread, no graph rewriting), one
// process for all of them.
//   node run_graph.js jobs.json
// jobs.json: [{"model": "a.onnx", "inputs": [{"name": "x", "shape": [1, 3], "file": "x.bin"}],
//              "out": "dir"}, ...]; every .bin file is little-endian float32, row-major.
// Each job writes dir/outputs.json ([{"name", "shape", "file"}] in the model's output order)
// and one .bin file per output; a job that fails writes dir/error.txt instead.
'use strict';
const fs = require('fs');
const path = require('path');
const ort = require('onnxruntime-node');

async function runJob(job) {
    const session = await ort.InferenceSession.create(job.model, {
        executionProviders: ['cpu'], graphOptimizationLevel: 'disabled',
        intraOpNumThreads: 1, interOpNumThreads: 1,
    });
    const feeds = {};
    for (const input of job.inputs) {
        const bytes = fs.readFileSync(input.file);
        const data = new Float32Array(bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.length));
        feeds[input.name] = new ort.Tensor('float32', data, input.shape);
    }
    const results = await session.run(feeds);
    const listing = [];
    session.outputNames.forEach((name, i) => {
        const t = results[name];
        const file = path.join(job.out, `${i}.bin`);
        fs.writeFileSync(file, Buffer.from(t.data.buffer, t.data.byteOffset, t.data.byteLength));
        listing.push({ name, shape: t.dims, file });
    });
    fs.writeFileSync(path.join(job.out, 'outputs.json'), JSON.stringify(listing));
}

async function main() {
    const jobsPath = process.argv[2];
    if (!jobsPath) {
        console.error('usage: node run_graph.js jobs.json');
        process.exit(2);
    }
    const jobs = JSON.parse(fs.readFileSync(jobsPath, 'utf8'));
    for (const job of jobs) {
        fs.mkdirSync(job.out, { recursive: true });
        try {
            await runJob(job);
        } catch (e) {
            fs.writeFileSync(path.join(job.out, 'error.txt'), String(e.message || e));
        }
    }
}

main().catch((e) => { console.error(`Error: ${e.message || e}`); process.exit(1); });
