// The other side of the answer's road in sse_parser_compare.py, on the same
// terms as ours: the recorded stream comes from the event-stream peer
// (tests/peers/sse/sse_peer.py, a process of its own) over a loopback socket,
// as an HTTP answer in chunks; node:http reads and unchunks it, and every
// piece the socket gives goes through TextDecoder into eventsource-parser,
// whose events have their data read with JSON.parse. After one untimed
// stream (the JIT's warm-up), times RUNS streams, each from the request
// until the answer's end; prints one JSON line: the CPU nanoseconds per
// event of each timed stream (the whole process, as process.cpuUsage counts
// it: garbage collection and libuv threads too), the median wall
// milliseconds, the events and the counts per type.
//
//   node node_socket_parse.mjs URL [RUNS]
import http from "node:http";
import { createParser } from "eventsource-parser";

const [url, runsText] = process.argv.slice(2);
const runs = Number(runsText || "7");
const BODY = JSON.stringify({ agentId: "bench" });

function stream() {
  return new Promise((resolve, reject) => {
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
    // A connection of its own per stream, as each chat stream has.
    const request = http.request(url, {
      method: "POST",
      agent: false,
      headers: {
        "Content-Type": "application/json",
        "Accept": "text/event-stream",
        "Content-Length": Buffer.byteLength(BODY),
      },
    }, (response) => {
      if (response.statusCode !== 200) {
        reject(new Error("status " + response.statusCode));
        response.resume();
        return;
      }
      response.on("data", (chunk) =>
        parser.feed(decoder.decode(chunk, { stream: true })));
      response.on("end", () => {
        parser.feed(decoder.decode());
        resolve({ events, counts });
      });
      response.on("error", reject);
    });
    request.on("error", reject);
    request.end(BODY);
  });
}

let result = await stream();  // warm-up
const times = [];
const cpu = [];
for (let i = 0; i < runs; ++i) {
  const cpuStart = process.cpuUsage();
  const start = process.hrtime.bigint();
  result = await stream();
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
