// The other side of sse_parser_compare.py: eventsource-parser with
// JSON.parse on the same stream file, in 16 KiB pieces. After one untimed
// run (the JIT's warm-up), times RUNS runs; prints one JSON line: the CPU
// nanoseconds per event of each timed run (the whole process, as
// process.cpuUsage counts it: garbage collection threads too), the median
// wall milliseconds, the events and the counts per type.
import { readFileSync } from "node:fs";
import { createParser } from "eventsource-parser";

const [file, runsText] = process.argv.slice(2);
const runs = Number(runsText || "7");
const PIECE = 16 * 1024;

function parse(bytes) {
  const counts = {};
  let events = 0;
  const parser = createParser({
    onEvent(event) {
      ++events;
      const data = event.data;
      if (data.length === 0 || data[0] !== "{") return;
      const type = JSON.parse(data).type;
      counts[type] = (counts[type] || 0) + 1;
    },
  });
  const decoder = new TextDecoder();
  for (let pos = 0; pos < bytes.length; pos += PIECE)
    parser.feed(decoder.decode(bytes.subarray(pos, pos + PIECE), { stream: true }));
  parser.feed(decoder.decode());
  return { events, counts };
}

// The parser must frame a small sample the way the format says before it is
// timed.
const sample = parse(Buffer.from(
  ": hi\r\nevent: a\r\ndata: x\r\ndata: y\r\n\r\ndata: {\"type\":\"text\"}\n\n"));
if (sample.events !== 2 || sample.counts.text !== 1) {
  console.error("eventsource-parser failed the sample check: " +
                JSON.stringify(sample));
  process.exit(2);
}

const bytes = readFileSync(file);
let result = parse(bytes);  // warm-up
const times = [];
const cpu = [];
for (let i = 0; i < runs; ++i) {
  const cpuStart = process.cpuUsage();
  const start = process.hrtime.bigint();
  result = parse(bytes);
  times.push(Number(process.hrtime.bigint() - start) / 1e6);
  const used = process.cpuUsage(cpuStart);
  cpu.push((used.user + used.system) * 1000 / result.events);
}
times.sort((a, b) => a - b);
console.log(JSON.stringify({
  cpu_ns_per_event: cpu,
  median_ms: times[Math.floor(times.length / 2)],
  events: result.events,
  counts: result.counts,
}));
