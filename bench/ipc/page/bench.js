// Measures the bridge from the page's side and reports each result through gui_report, which the
// program prints on standard output for the driver.

const velmo = window.velmo;
const MiB = 1024 * 1024;
const now = () => performance.now();
const scriptStart = performance.now();
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function log(text) {
  const item = document.createElement("li");
  item.textContent = text;
  document.getElementById("log").append(item);
}

async function report(value) {
  log(JSON.stringify(value).slice(0, 200));
  await velmo.invoke("gui_report", value);
}

function withTimeout(promise, ms, what) {
  return Promise.race([
    promise,
    new Promise((_, reject) => setTimeout(() => reject(new Error(`${what}: no answer within ${ms} ms`)), ms)),
  ]);
}

// The shell's pattern, byte i = (i * 31 + 7) & 0xff, with a period of 256 bytes.
function patterned(size) {
  const bytes = new Uint8Array(size);
  const head = Math.min(size, 256);
  for (let i = 0; i < head; i++) bytes[i] = (i * 31 + 7) & 0xff;
  for (let done = head; done < size; done *= 2) bytes.copyWithin(done, 0, Math.min(done, size - done));
  return bytes;
}

const period = new Uint32Array(patterned(256).buffer);

// Every byte, compared a word at a time (the sizes here are multiples of 4).
function intact(buffer, size) {
  if (!(buffer instanceof ArrayBuffer) || buffer.byteLength !== size || size % 4 !== 0) return false;
  const words = new Uint32Array(buffer);
  for (let i = 0; i < words.length; i++) if (words[i] !== period[i & 63]) return false;
  return true;
}

async function shown() {
  const visible = new Promise((resolve) => {
    if (document.visibilityState === "visible") resolve();
    document.addEventListener("visibilitychange", () => {
      if (document.visibilityState === "visible") resolve();
    });
  });
  const readyAsked = now();
  await velmo.invoke("app_ready");
  const readyAnswered = now();
  await withTimeout(visible, 10000, "visibility");
  const visibleAt = now();
  await report({ bench: "shown" });
  // The page's own clock, from the start of its navigation; the driver places it on the wall clock.
  const nav = performance.getEntriesByType("navigation")[0] || {};
  const at = (name, ms) => ({ name, epoch_ms: performance.timeOrigin + ms });
  const marks = [
    at("page: request sent", nav.requestStart || 0),
    at("page: document received", nav.responseEnd || 0),
    at("page: bench script runs", scriptStart),
    at("page: DOM content loaded", nav.domContentLoadedEventEnd || scriptStart),
    at("page: app_ready asked", readyAsked),
    at("page: app_ready answered", readyAnswered),
    at("page: visible", visibleAt),
  ];
  marks.unshift(at("page: navigation starts", 0));
  for (const mark of marks) await velmo.invoke("gui_report", { bench: "mark", ...mark });
}

// The page's clock ticks in whole milliseconds here, so each sample is the mean of a group of
// sequential calls.
async function roundTrips(samples, group) {
  const value = { text: "small command", n: 0, list: [1, 2, 3], nested: { ok: true } };
  for (let i = 0; i < 50; i++) await velmo.invoke("gui_echo", value);  // warm-up
  const ms = [];
  for (let s = 0; s < samples; s++) {
    const t = now();
    for (let i = 0; i < group; i++) {
      value.n = i;
      const echoed = await velmo.invoke("gui_echo", value);
      if (echoed.n !== i) throw new Error(`echo ${i} answered ${JSON.stringify(echoed)}`);
    }
    ms.push((now() - t) / group);
  }
  await report({ bench: "round_trip", group, ms });
}

async function shellSeconds() {
  const part = await velmo.invoke("bench_shell_time");
  return part.generate_s + part.handoff_s;
}

const paths = {
  async "raw answer, bridge"(size) {
    const t = now();
    const buffer = await velmo.invoke("bench_bytes", { size });
    const seconds = (now() - t) / 1000;
    return { seconds, shell: await shellSeconds(), intact: intact(buffer, size) };
  },
  async "raw answer, bridge, written once"(size) {
    const t = now();
    const buffer = await velmo.invoke("bench_bytes", { size, once: true });
    const seconds = (now() - t) / 1000;
    return { seconds, shell: await shellSeconds(), intact: intact(buffer, size) };
  },
  async "raw answer, scheme fetch"(size, run) {
    const t = now();
    const response = await fetch(`velmo-media://localhost/bench?size=${size}&run=${run}`);
    if (!response.ok) throw new Error(`scheme answered ${response.status}`);
    const buffer = await response.arrayBuffer();
    const seconds = (now() - t) / 1000;
    return { seconds, shell: await shellSeconds(), intact: intact(buffer, size) };
  },
  // 4 MiB Range answers of the media scheme over the seeded 64 MiB proxy, one after another.
  async "media ranges 4 MiB, scheme fetch"(size) {
    const url = `velmo-media://localhost/proxy/${"e".repeat(64)}.mp4`;
    let intactAll = true;
    const t = now();
    for (let start = 0; start < size; start += 4 * MiB) {
      const response = await fetch(url, { headers: { Range: `bytes=${start}-${start + 4 * MiB - 1}` } });
      if (response.status !== 206) throw new Error(`media scheme answered ${response.status}`);
      intactAll = intact(await response.arrayBuffer(), 4 * MiB) && intactAll;
    }
    return { seconds: (now() - t) / 1000, intact: intactAll };
  },
  async "raw body, bridge (page to shell)"(size, run, body) {
    const t = now();
    const answer = await velmo.invoke("bench_sink", body);
    const seconds = (now() - t) / 1000;
    return { seconds, intact: answer.size === size && answer.intact === true };
  },
};

async function throughput(path, size, runs, timeoutMs) {
  const body = path.startsWith("raw body") ? patterned(size) : null;
  const seconds = [];
  const shell = [];
  let allIntact = true;
  for (let run = 0; run < runs; run++) {
    try {
      const result = await withTimeout(paths[path](size, run, body), timeoutMs, `${path} ${size / MiB} MiB`);
      seconds.push(result.seconds);
      if (result.shell !== undefined) shell.push(result.shell);
      allIntact = allIntact && result.intact;
    } catch (error) {
      await report({ bench: "error", what: `${path} ${size / MiB} MiB`, detail: String(error && error.message || error) });
      break;
    }
    await sleep(300);  // lets the collector release the last buffer before the next one
  }
  await report({ bench: "throughput", path, size, seconds, shell, intact: allIntact });
}

async function main() {
  try {
    await shown();
    await sleep(3000);  // idle: the driver reads resident memory now
    await roundTrips(200, 20);
    await throughput("raw answer, bridge", 64 * MiB, 5, 30000);
    await throughput("raw answer, bridge, written once", 64 * MiB, 5, 30000);
    await throughput("raw answer, scheme fetch", 64 * MiB, 3, 30000);
    await throughput("media ranges 4 MiB, scheme fetch", 64 * MiB, 3, 30000);
    await throughput("raw body, bridge (page to shell)", 64 * MiB, 5, 30000);
    await throughput("raw answer, bridge", 512 * MiB, 2, 60000);
    await throughput("raw answer, bridge, written once", 512 * MiB, 2, 60000);
    await throughput("raw body, bridge (page to shell)", 512 * MiB, 2, 60000);
    // The slow path last, once: about 15 to 80 s here.
    await throughput("raw answer, scheme fetch", 512 * MiB, 1, 120000);
    // Every answer is unreachable now. Large short-lived buffers count against the collector's
    // budget and so bring on full collections; after them the answers' memory should be back.
    for (let i = 0; i < 16; i++) {
      new Uint8Array(32 * MiB).fill(1);
      await sleep(150);
    }
    await sleep(3000);
    await report({ bench: "collected" });
  } catch (error) {
    await report({ bench: "error", what: "benchmark", detail: String(error && error.message || error) });
  }
  await report({ bench: "done" });
}

main();
