// Drives the bridge through every path the shell offers and reports each check through
// gui_report, which the program prints on standard output for the gui test.

const velmo = window.velmo;
const MiB = 1024 * 1024;
const pattern = (i) => (i * 31 + 7) & 0xff;

function show(name, ok, detail) {
  const item = document.createElement("li");
  item.className = ok ? "ok" : "fail";
  item.innerHTML = "<b></b> <span></span>";
  item.querySelector("b").textContent = name;
  item.querySelector("span").textContent = ok ? "ok" : detail;
  document.getElementById("results").append(item);
}

async function report(check, ok, detail = "") {
  show(check, ok, detail);
  await velmo.invoke("gui_report", { check, ok, detail: String(detail) });
}

function same(a, b) {
  return JSON.stringify(a) === JSON.stringify(b);
}

// Settles once the page's visibility is `state`.
function visibility(state) {
  return new Promise((resolve) => {
    if (document.visibilityState === state) resolve();
    document.addEventListener("visibilitychange", () => {
      if (document.visibilityState === state) resolve();
    });
  });
}

function withTimeout(promise, ms, what) {
  return Promise.race([
    promise,
    new Promise((_, reject) => setTimeout(() => reject(`${what}: no answer within ${ms} ms`), ms)),
  ]);
}

async function outcome(promise) {
  try {
    return { ok: true, value: await promise };
  } catch (error) {
    return { ok: false, value: error };
  }
}

function patterned(size, offset = 0) {
  const buffer = new ArrayBuffer(size + offset);
  const bytes = new Uint8Array(buffer, offset, size);
  for (let i = 0; i < size; i++) bytes[i] = pattern(i);
  return bytes;
}

function intact(buffer, size) {
  if (!(buffer instanceof ArrayBuffer) || buffer.byteLength !== size) return false;
  const bytes = new Uint8Array(buffer);
  for (let i = 0; i < size; i++) if (bytes[i] !== pattern(i)) return false;
  return true;
}

const checks = {
  async "bridge installed"() {
    if (typeof velmo !== "object") return "window.velmo is missing";
    if (typeof window.__velmoNative !== "undefined") return "the native object is still visible";
    if (Object.getOwnPropertyDescriptor(window, "velmo").writable) return "velmo is writable";
    return true;
  },

  // The window starts hidden and the program shows it 3 s after its start at the latest. A page
  // that comes later (a loaded machine) may find it shown already; it hides it again to see
  // app_ready show it.
  async "shown after app_ready"() {
    const before = document.visibilityState;
    const since = await velmo.invoke("gui_since_start");
    if (before !== "hidden") {
      if (since < 3000) return `the page was ${before} before app_ready, ${since} ms after the start`;
      await velmo.invoke("hide_main_window");
      await withTimeout(visibility("hidden"), 20000, "hiding");
    }
    const visible = visibility("visible");
    const answer = await velmo.invoke("app_ready");
    if (answer !== null) return `app_ready answered ${JSON.stringify(answer)}`;
    await withTimeout(visible, 20000, "visibility");
    const size = `${window.innerWidth}x${window.innerHeight}`;
    return size === "1320x840" ? true : `window is ${size}`;
  },

  async "json round trips"() {
    const value = { text: "Grüße \u2028 \"q\" \\ \u0000", list: [1, -2, 3.5, null, true], nested: { a: {} } };
    const echoed = await velmo.invoke("gui_echo", value);
    if (!same(echoed, value)) return `echo gave ${JSON.stringify(echoed)}`;
    const notified = await velmo.invoke("notify", { title: "gui", body: "round trip" });
    if (notified !== null) return `notify answered ${JSON.stringify(notified)}`;
    const blocked = await outcome(velmo.invoke("open_external", { url: "ftp://example.com/x" }));
    if (blocked.ok || blocked.value !== "blocked non-web url scheme: ftp://example.com/x") {
      return `open_external gave ${JSON.stringify(blocked)}`;
    }
    const missing = await outcome(velmo.invoke("notify", { title: "only a title" }));
    const expected = "invalid args `body` for command `notify`: command notify missing required key body";
    if (missing.ok || missing.value !== expected) return `notify without body gave ${JSON.stringify(missing)}`;
    return true;
  },

  async "raw answer 64 MiB"() {
    const size = 64 * MiB;
    for (const once of [false, true]) {
      const buffer = await velmo.invoke("gui_bytes", { size, once });
      if (!intact(buffer, size)) return `got ${buffer && buffer.byteLength} bytes (once: ${once}), not intact`;
    }
    return true;
  },

  async "raw body 64 MiB"() {
    const size = 64 * MiB;
    const answer = await velmo.invoke("gui_sink", patterned(size), { headers: { "X-Velmo-Test": "big" } });
    return same(answer, { size, intact: true, header: "big" }) ? true : JSON.stringify(answer);
  },

  async "raw edge sizes"() {
    // 131073: just past the heap path of an answer written once.
    for (const size of [0, 1, 1001, 131073]) {
      for (const once of [false, true]) {
        const buffer = await velmo.invoke("gui_bytes", { size, once });
        if (!intact(buffer, size)) return `raw answer of ${size} bytes (once: ${once}) is wrong`;
      }
      const odd = patterned(size, 3);  // a view with an offset into its buffer
      const answer = await velmo.invoke("gui_sink", odd);
      if (!same(answer, { size, intact: true, header: null })) return `body of ${size}: ${JSON.stringify(answer)}`;
    }
    const view = new DataView(patterned(16).buffer);
    const answer = await velmo.invoke("gui_sink", view);
    return answer.size === 16 && answer.intact ? true : `DataView body: ${JSON.stringify(answer)}`;
  },

  async "channel 1000 messages before the answer"() {
    const received = [];
    const channel = new velmo.Channel((message) => received.push(message.i));
    const answer = await velmo.invoke("gui_channel", { onEvent: channel, count: 1000 });
    if (answer !== 1000) return `answered ${answer}`;
    if (received.length !== 1000) return `only ${received.length} messages had arrived`;
    for (let i = 0; i < 1000; i++) if (received[i] !== i) return `message ${i} was ${received[i]}`;
    return true;
  },

  async "event reaches the listener"() {
    const payload = { text: "hello \"page\"", n: 7 };
    const heard = new Promise((resolve) => {
      const stop = velmo.listen("gui-event", (event) => {
        stop();
        resolve(event);
      });
    });
    await velmo.invoke("gui_emit", { name: "gui-event", payload });
    const event = await withTimeout(heard, 5000, "event");
    return same(event, { event: "gui-event", payload }) ? true : JSON.stringify(event);
  },

  async "unknown command"() {
    const answer = await outcome(velmo.invoke("foo", {}));
    return !answer.ok && answer.value === "Command foo not found" ? true : JSON.stringify(answer);
  },

  async "dropped answer"() {
    const answer = await outcome(withTimeout(velmo.invoke("gui_drop"), 5000, "gui_drop"));
    return !answer.ok && answer.value === "gui_drop ended without an answer" ? true : JSON.stringify(answer);
  },

  async "400 concurrent calls"() {
    const calls = [];
    for (let i = 0; i < 400; i++) {
      const kind = i % 4;
      if (kind === 0) calls.push(velmo.invoke("gui_echo", { i }).then((v) => v.i === i));
      else if (kind === 1) calls.push(velmo.invoke("gui_bytes", { size: 4096 + i }).then((b) => intact(b, 4096 + i)));
      else if (kind === 2) {
        let got = 0;
        const channel = new velmo.Channel(() => got++);
        calls.push(velmo.invoke("gui_channel", { onEvent: channel, count: 5 }).then((n) => n === 5 && got === 5));
      } else calls.push(outcome(velmo.invoke("foo" + i)).then((r) => !r.ok && r.value === `Command foo${i} not found`));
    }
    let settled = 0;
    const results = await withTimeout(
      Promise.all(calls.map((c) => c.finally(() => settled++))), 60000, "400 calls");
    const wrong = results.map((ok, i) => (ok ? -1 : i)).filter((i) => i >= 0);
    if (settled !== 400) return `${settled} settled`;
    return wrong.length === 0 ? true : `wrong answers for calls ${wrong.slice(0, 10).join(", ")}`;
  },

  async "schemes answer"() {
    const seen = [];
    for (const path of ["/checks.js?v=2", "/projects/123", "/style.css"]) {
      const response = await fetch(path);
      seen.push(`${path} ${response.status} ${response.headers.get("content-type")}`);
    }
    const expected = ["/checks.js?v=2 200 text/javascript", "/projects/123 200 text/html",
                      "/style.css 200 text/css"];
    if (!same(seen, expected)) return JSON.stringify(seen);
    // The media scheme is another origin: without CORS mode an opaque answer, not an error.
    const media = await outcome(withTimeout(fetch("velmo-media://localhost/x", { mode: "no-cors" }), 5000, "media"));
    return media.ok && media.value.type === "opaque" ? true : `media scheme: ${String(media.value)}`;
  },

  // The test seeds the media cache with a 320x180 sprite sheet and a six-second H.264 proxy.
  async "media image loads"() {
    const image = new Image();
    const loaded = new Promise((resolve, reject) => {
      image.onload = resolve;
      image.onerror = () => reject("the image did not load");
    });
    image.src = `velmo-media://localhost/thumbs/${"a".repeat(64)}.jpg`;
    await loaded;
    return image.naturalWidth === 320 && image.naturalHeight === 180
      ? true : `size ${image.naturalWidth}x${image.naturalHeight}`;
  },

  async "media range answer"() {
    const url = `velmo-media://localhost/proxy/${"b7".repeat(32)}.mp4`;
    const response = await fetch(url, { headers: { Range: "bytes=100-199" } });
    const body = await response.arrayBuffer();
    const range = response.headers.get("content-range") || "";
    if (response.status !== 206) return `status ${response.status}`;
    if (!/^bytes 100-199\/\d+$/.test(range)) return `Content-Range ${range}`;
    if (body.byteLength !== 100) return `${body.byteLength} bytes`;
    const missing = await fetch(`velmo-media://localhost/proxy/${"c".repeat(64)}.mp4`);
    return missing.status === 404 ? true : `missing proxy: ${missing.status}`;
  },

  async "media video plays and seeks"() {
    const video = document.createElement("video");
    video.muted = true;
    video.src = `velmo-media://localhost/proxy/${"b7".repeat(32)}.mp4`;
    document.body.append(video);
    const until = (event, test, what) => withTimeout(new Promise((resolve, reject) => {
      const check = () => { if (test()) resolve(); };
      video.addEventListener(event, check);
      video.addEventListener("error", () => reject(`${what}: media error ${video.error && video.error.code}`));
      check();
    }), 30000, what);
    try {
      await until("loadedmetadata", () => video.readyState >= 1, "metadata");
      if (Math.abs(video.duration - 6) > 0.5) return `duration ${video.duration}`;
      await video.play();
      await until("timeupdate", () => video.currentTime > 0.5, "playing");
      video.currentTime = 4;
      await until("seeked", () => !video.seeking && video.currentTime >= 4, "seek");
      await until("timeupdate", () => video.currentTime > 4.2, "playing after the seek");
      return video.videoWidth === 320 && video.videoHeight === 180
        ? true : `video ${video.videoWidth}x${video.videoHeight}`;
    } catch (error) {
      return String(error);
    } finally {
      video.pause();
      video.remove();
    }
  },

  // 3D draws whether the view composites on a GPU or draws without one.
  async "webgl draws"() {
    const canvas = document.createElement("canvas");
    canvas.width = canvas.height = 16;
    const gl = canvas.getContext("webgl2");
    if (!gl) return "no WebGL 2 context";
    gl.clearColor(0, 1, 0, 1);
    gl.clear(gl.COLOR_BUFFER_BIT);
    const pixel = new Uint8Array(4);
    gl.readPixels(8, 8, 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, pixel);
    return pixel.join() === "0,255,0,255" ? true : `pixel ${pixel.join()}`;
  },

  // Only the page's own inline scripts, hashed when the front end was built, may run.
  async "policy blocks inline scripts"() {
    const violation = new Promise((resolve) =>
      document.addEventListener("securitypolicyviolation", (e) => {
        if (e.blockedURI === "inline") resolve(e.effectiveDirective);
      }));
    const inline = document.createElement("script");
    inline.textContent = "window.__inlineRan = true;";
    document.head.append(inline);
    const directive = await outcome(withTimeout(violation, 5000, "violation"));
    if (window.__inlineRan !== undefined) return "the inline script ran";
    if (!directive.ok || !String(directive.value).startsWith("script-src")) {
      return `violation: ${String(directive.value)}`;
    }
    const answer = await fetch("/index.html");
    const policy = answer.headers.get("content-security-policy") || "";
    if (!policy.includes("script-src 'self' 'wasm-unsafe-eval' 'sha256-")) return `header: ${policy.slice(0, 120)}`;
    const script = await fetch("/checks.js");
    return script.headers.get("content-security-policy") === null ? true : "a script answer carries the policy";
  },

  // Names under localhost lead to the loopback, where anything may listen: the policy names none.
  async "policy blocks other hosts"() {
    const element = (tag, ready) => (url) => new Promise((resolve, reject) => {
      const node = document.createElement(tag);
      node.addEventListener(ready, resolve);
      node.addEventListener("error", () => reject(`the ${tag} did not load`));
      node.src = url;
    });
    const cases = [
      ["connect-src", "https://blocked.example.invalid/x", (url) => fetch(url)],
      ["connect-src", "http://ipc.localhost/gui_echo", (url) => fetch(url)],
      ["connect-src", "http://velmo-media.localhost/thumbs/x.jpg", (url) => fetch(url)],
      ["img-src", "http://velmo-media.localhost/thumbs/y.jpg", element("img", "load")],
      ["media-src", "http://velmo-media.localhost/proxy/z.mp4", element("video", "loadedmetadata")],
    ];
    for (const [directive, url, load] of cases) {
      const violation = new Promise((resolve) =>
        document.addEventListener("securitypolicyviolation", (e) => {
          if (e.blockedURI.startsWith(new URL(url).origin)) resolve(e.effectiveDirective);
        }));
      const loaded = await outcome(withTimeout(load(url), 20000, url));
      if (loaded.ok) return `${url} went through`;
      const seen = await outcome(withTimeout(violation, 5000, `a violation for ${url}`));
      if (!seen.ok || seen.value !== directive) return `${url}: ${String(seen.value)}`;
    }
    return true;
  },

  async "host commands pass the access check"() {
    const expectRefused = async (name) => {
      const r = await outcome(velmo.invoke(name, {}));
      return !r.ok && r.value === `Command ${name} not allowed by ACL`;
    };
    if (!(await expectRefused("plugin:dialog|open"))) return "plugin:dialog|open was not refused";
    if (!(await expectRefused("plugin:nosuch|run"))) return "plugin:nosuch|run was not refused";
    const maximized = await outcome(velmo.invoke("plugin:window|is_maximized", {}));
    if (!maximized.ok || typeof maximized.value !== "boolean") return `is_maximized: ${String(maximized.value)}`;
    const version = await outcome(velmo.invoke("plugin:app|version", {}));
    return version.ok && version.value === "0.1.11" ? true : `version: ${String(version.value)}`;
  },

  // Only the page in "main" reaches the commands: a second window of the same front end is
  // refused the own commands (they answer secrets) and every host command.
  async "second window is refused"() {
    localStorage.removeItem("second-window-answers");
    const opened = await outcome(velmo.invoke("plugin:webview|create_webview_window",
      { options: { label: "second", url: "second.html", width: 320, height: 200 } }));
    if (!opened.ok) return `create_webview_window: ${String(opened.value)}`;
    const again = await outcome(velmo.invoke("plugin:webview|create_webview_window",
      { options: { label: "second", url: "second.html" } }));
    if (again.ok) return "a second window with the same label was opened";
    let answers = null;
    for (let i = 0; i < 300 && !answers; ++i) {
      await new Promise((resolve) => setTimeout(resolve, 100));
      answers = JSON.parse(localStorage.getItem("second-window-answers") || "null");
    }
    if (!answers) return "the second window's page never answered";
    const refused = (name) => same(answers[name], { ok: false, value: `Command ${name} not allowed by ACL` });
    const wrong = Object.keys(answers).filter((name) => !refused(name));
    if (wrong.length) return `not refused: ${JSON.stringify(wrong.map((name) => [name, answers[name]]))}`;
    const closed = await outcome(velmo.invoke("plugin:window|close", { label: "second" }));
    if (!closed.ok) return `close: ${String(closed.value)}`;
    const reopened = await outcome(velmo.invoke("plugin:webview|create_webview_window",
      { options: { label: "second", url: "second.html", visible: false } }));
    return reopened.ok ? true : `the label stayed taken after the close: ${String(reopened.value)}`;
  },

  // The page's policy forbids loading frames, so the frame a page can still hold is a blank one
  // of its own origin: it must not get the bridge either.
  async "iframe gets no bridge"() {
    const inner = document.getElementById("frame").contentWindow;
    const seen = { href: inner.location.href, velmo: typeof inner.velmo, native: typeof inner.__velmoNative };
    const expected = { href: "about:blank", velmo: "undefined", native: "undefined" };
    return same(seen, expected) ? true : JSON.stringify(seen);
  },

  // A document of the page's own making may show in a frame, never in place of the page. The
  // program refuses it when its answer comes, and says so.
  async "main frame keeps the page"() {
    const before = location.href;
    const blob = URL.createObjectURL(new Blob(["<p>elsewhere</p>"], { type: "text/html" }));
    location.href = blob;
    const text = `velmo: refused a navigation away from the app to ${blob}\n`;
    let refused = false;
    for (let i = 0; i < 300 && !refused; ++i) {
      refused = await velmo.invoke("gui_said", { text });
      if (!refused) await new Promise((resolve) => setTimeout(resolve, 100));
    }
    if (!refused) return "the program never said that it refused the blob";
    return location.href === before ? true : `now at ${location.href}`;
  },

  // The program refuses it and says so on its standard error; the test waits for that line.
  async "navigation away refused"() {
    const before = location.href;
    location.href = "https://example.invalid/elsewhere";
    return location.href === before ? true : `now at ${location.href}`;
  },
};

// Sends the main frame to about:blank, where the page would be lost; brought back, it says so.
async function leaveForAboutBlank() {
  if (localStorage.getItem("left for about:blank")) return report("back from about:blank", true);
  localStorage.setItem("left for about:blank", location.href);
  location.href = "about:blank";
}

async function main() {
  const mode = await velmo.invoke("gui_mode");
  if (mode === "desktop" || mode.startsWith("desktop ")) {
    const { desktop, afterDesktop } = await import("/desktop.js");
    await desktop();
    return afterDesktop(mode.slice("desktop ".length));
  }
  if (mode === "about") return leaveForAboutBlank();
  if (mode.startsWith("refusals ")) {
    const { refusals } = await import("/refusals.js");
    return refusals(mode.slice("refusals ".length));
  }
  if (mode.startsWith("frame:")) {
    const { windowFrame } = await import("/window-frame.js");
    return windowFrame(JSON.parse(mode.slice(6)));
  }
  for (const [name, check] of Object.entries(checks)) {
    let result;
    try {
      result = await withTimeout(check(), 90000, name);
    } catch (error) {
      result = String(error && error.message ? error.message : error);
    }
    await report(name, result === true, result === true ? "" : result);
  }
  await report("done", true);
}

main();
