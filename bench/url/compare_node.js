#!/usr/bin/env node
// Runs bench_url and Node's own URL over the same inputs and prints the time per URL of each and
// their ratio (ours / Node; below 1 means faster than Node, the target is at most 2).
//
//   node bench/url/compare_node.js <path to bench_url> [seconds per measurement, default 1]
'use strict';

const { execFileSync } = require('child_process');
const fs = require('fs');
const path = require('path');

const benchBinary = process.argv[2];
const seconds = Number(process.argv[3] || 1);
if (!benchBinary) {
  console.error('usage: node compare_node.js <bench_url> [seconds]');
  process.exit(2);
}

const suiteDir = path.join(__dirname, '..', '..', 'tests', 'data', 'url');
const suite = JSON.parse(fs.readFileSync(path.join(suiteDir, 'urltestdata.json'), 'utf8'))
  .filter((c) => typeof c === 'object');
const sets = {
  suite_all: suite.map((c) => [c.input, c.base]),
  suite_valid: suite.filter((c) => !c.failure).map((c) => [c.input, c.base]),
  api_media: fs.readFileSync(path.join(__dirname, 'api_media_urls.txt'), 'utf8')
    .split('\n').filter((l) => l !== '')
    .map((l) => { const t = l.indexOf('\t'); return t < 0 ? [l, null] : [l.slice(0, t), l.slice(t + 1)]; }),
};

function parseAll(inputs) {
  let sink = 0;
  for (const [input, base] of inputs) {
    try {
      const url = base === null ? new URL(input) : new URL(input, base);
      sink += url.href.length;
    } catch {
      sink += 1;
    }
  }
  return sink;
}

function nodeNsPerUrl(inputs) {
  const warmUntil = process.hrtime.bigint() + BigInt(Math.round(seconds * 0.3e9));
  while (process.hrtime.bigint() < warmUntil) parseAll(inputs);
  let rounds = 0;
  const start = process.hrtime.bigint();
  const end = start + BigInt(Math.round(seconds * 1e9));
  let now = start;
  while (now < end) {
    parseAll(inputs);
    rounds++;
    now = process.hrtime.bigint();
  }
  return Number(now - start) / (rounds * inputs.length);
}

const report = JSON.parse(execFileSync(benchBinary, [
  '--benchmark_format=json', `--benchmark_min_time=${seconds}`, '--benchmark_filter=^BM_Parse_',
], { encoding: 'utf8', maxBuffer: 64 << 20 }));
const ours = {};
for (const b of report.benchmarks) ours[b.name.replace(/^BM_Parse_/, '')] = 1e9 / b.items_per_second;

console.log(`Node ${process.versions.node} (URL parser ${process.versions.ada || '?'}) vs bench_url`);
console.log('set            URLs   ours ns/URL   Node ns/URL   ratio (ours/Node)');
let worst = 0;
for (const [name, inputs] of Object.entries(sets)) {
  const theirs = nodeNsPerUrl(inputs);
  const ratio = ours[name] / theirs;
  worst = Math.max(worst, ratio);
  console.log(`${name.padEnd(13)} ${String(inputs.length).padStart(5)} ${ours[name].toFixed(1).padStart(13)} ` +
              `${theirs.toFixed(1).padStart(13)} ${ratio.toFixed(2).padStart(19)}`);
}
console.log(`worst ratio ${worst.toFixed(2)}: ${worst <= 2 ? 'within' : 'NOT within'} 2x of Node`);
