// Runs an ONNX model of the network in ONNX Runtime (CPU) on a tensor text file
// and writes the outputs in the same text format, with 9 significant digits.
//   node run.js model.onnx input.txt output.txt
'use strict';
const fs = require('fs');
const ort = require('onnxruntime-node');

async function main() {
    const [modelPath, inputPath, outputPath] = process.argv.slice(2);
    if (!outputPath) {
        console.error('usage: node run.js model.onnx input.txt output.txt');
        process.exit(2);
    }
    const session = await ort.InferenceSession.create(modelPath, {
        executionProviders: ['cpu'], graphOptimizationLevel: 'disabled',
        intraOpNumThreads: 1, interOpNumThreads: 1,
    });
    const shape = [1, 256, 256, 3];
    const count = shape.reduce((a, b) => a * b, 1);
    const words = fs.readFileSync(inputPath, 'utf8').split(/\s+/).filter((w) => w.length > 0);
    if (words.length < count) {
        console.error(`Error: ${inputPath} holds ${words.length} values, ${count} needed`);
        process.exit(1);
    }
    const data = new Float32Array(count);
    for (let i = 0; i < count; i++) data[i] = Number(words[i]);
    const feeds = {};
    feeds[session.inputNames[0]] = new ort.Tensor('float32', data, shape);
    const results = await session.run(feeds);
    const out = results[session.outputNames[0]].data;
    fs.writeFileSync(outputPath, Array.from(out, (v) => v.toPrecision(9)).join(' '));
}

main().catch((e) => { console.error(`Error: ${e.message || e}`); process.exit(1); });
