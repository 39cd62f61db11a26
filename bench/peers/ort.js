// Times ONNX Runtime (CPU) on the exported network, the way a user of that engine would run it:
// full graph optimisation, the given number of intra-op threads, warm-up runs first.
//   node ort.js model.onnx input.txt THREADS RUNS   -> prints "warm_ms_median <ms>" and the output
//   RUNS 0: one inference only (for timing the whole process from outside)
//   node ort.js model.onnx input.txt THREADS RUNS 1,3,224,224   -> the same for another input shape
'use strict';
const fs = require('fs');
const path = require('path');
const ort = require(path.join(__dirname, '..', '..', 'tools', 'ort', 'node_modules', 'onnxruntime-node'));

async function main() {
    const [modelPath, inputPath, threadsArg, runsArg, shapeArg] = process.argv.slice(2);
    const threads = Number(threadsArg || 1);
    const runs = Number(runsArg || 10);
    const session = await ort.InferenceSession.create(modelPath, {
        executionProviders: ['cpu'], graphOptimizationLevel: 'all',
        intraOpNumThreads: threads, interOpNumThreads: 1,
    });
    const shape = shapeArg ? shapeArg.split(',').map(Number) : [1, 256, 256, 3];
    const count = shape.reduce((a, b) => a * b, 1);
    const words = fs.readFileSync(inputPath, 'utf8').split(/\s+/).filter((w) => w.length > 0);
    const data = new Float32Array(count);
    for (let i = 0; i < count; i++) data[i] = Number(words[i]);
    const feeds = {[session.inputNames[0]]: new ort.Tensor('float32', data, shape)};
    let out;
    if (runs === 0) {  // whole-process mode: load the model, one inference, done
        out = await session.run(feeds);
        console.log(`output ${Array.from(out[session.outputNames[0]].data, (v) => v.toPrecision(6)).join(' ')}`);
        return;
    }
    // Warm-up: first runs allocate arenas and pick kernels; they are not what a steady user sees.
    for (let i = 0; i < 3; i++) out = await session.run(feeds);
    const times = [];
    for (let i = 0; i < runs; i++) {
        const t0 = process.hrtime.bigint();
        out = await session.run(feeds);
        times.push(Number(process.hrtime.bigint() - t0) / 1e6);
    }
    times.sort((a, b) => a - b);
    const probs = Array.from(out[session.outputNames[0]].data, (v) => v.toPrecision(6)).join(' ');
    console.log(`warm_ms_median ${times[Math.floor(times.length / 2)].toFixed(2)} min ${times[0].toFixed(2)} ` +
                `max ${times[times.length - 1].toFixed(2)}`);
    console.log(`output ${probs}`);
}

main().catch((e) => { console.error(`Error: ${e.message || e}`); process.exit(1); });
