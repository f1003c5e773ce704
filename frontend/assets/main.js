// Entry module of the stand-in front end: tells the shell it is ready, draws the frameless
// window's title bar, lists the shell's events as they arrive and offers a command console.
import { mountConsole } from "./console.js";

const bridge = window.velmo;

const SHELL_EVENTS = [
  "os-open-files",
  "deep-link",
  "global-quick",
  "tray-quick-generate",
  "close-requested",
  "watched-file",
  "native-media:update",
  "render-finished",
];

function element(tag, attributes = {}, ...children) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes)) {
    if (name === "class") node.className = value;
    else if (name.startsWith("on")) node.addEventListener(name.slice(2), value);
    else node.setAttribute(name, value);
  }
  node.append(...children);
  return node;
}

function describe(value) {
  if (value instanceof ArrayBuffer) return `${value.byteLength} bytes`;
  return JSON.stringify(value);
}

function appendLine(list, className, ...parts) {
  const line = element("li", { class: className }, ...parts);
  list.prepend(line);
  while (list.children.length > 200) list.lastChild.remove();
}

// Window controls are host commands; a refusal is shown, never thrown.
function windowCommand(name, log) {
  bridge.invoke(`plugin:window|${name}`).catch((error) => {
    appendLine(log, "fail", element("span", { class: "name" }, name), " ", describe(error));
  });
}

// The host's page script moves and maximises the window from the marked title bar.
function titleBar(log) {
  return element(
    "header",
    { class: "titlebar", "data-velmo-drag-region": "" },
    element("img", { src: "/assets/logo.svg", alt: "" }),
    element("span", { class: "title" }, "Velmo"),
    element("button", { title: "Minimize", onclick: () => windowCommand("minimize", log) }, "–"),
    element("button", { title: "Maximize", onclick: () => windowCommand("toggle_maximize", log) }, "□"),
    element("button", { class: "close", title: "Close", onclick: () => windowCommand("close", log) }, "✕"),
  );
}

function eventsPanel() {
  const list = element("ul", { class: "log", id: "events" });
  for (const name of SHELL_EVENTS) {
    bridge.listen(name, (event) => {
      const time = new Date().toLocaleTimeString();
      appendLine(list, "", `${time} `, element("span", { class: "name" }, event.event), " ",
                 describe(event.payload));
    });
  }
  return { panel: element("section", {}, element("h2", {}, "Shell events"), list), list };
}

// The files beside the page exercise the asset scheme's content types.
async function selfChecks(list) {
  const check = async (name, run) => {
    try {
      appendLine(list, "ok", element("span", { class: "name" }, name), " ", await run());
    } catch (error) {
      appendLine(list, "fail", element("span", { class: "name" }, name), " ", String(error));
    }
  };
  await check("wasm", async () => {
    const { instance } = await WebAssembly.instantiateStreaming(fetch("/assets/add.wasm"));
    return `add(2, 3) = ${instance.exports.add(2, 3)}`;
  });
  await check("worker", () => new Promise((resolve, reject) => {
    const worker = new Worker("/assets/worker.mjs", { type: "module" });
    worker.onmessage = (event) => { resolve(`7² = ${event.data}`); worker.terminate(); };
    worker.onerror = (event) => reject(event.message);
    worker.postMessage(7);
  }));
  await check("json", async () => (await (await fetch("/data/manifest.json")).json()).name);
  await check("version", async () => (await (await fetch("/VERSION")).text()).trim());
}

async function start() {
  const app = document.getElementById("app");
  if (!bridge) {
    document.querySelector("#splash p").textContent = "Velmo needs its desktop shell";
    return;
  }
  const consoleLog = element("ul", { class: "log" });
  const events = eventsPanel();
  const commands = element("section", {}, element("h2", {}, "Commands"));
  mountConsole(commands, consoleLog, bridge);
  app.append(titleBar(consoleLog), element("main", {}, commands, events.panel));
  app.hidden = false;
  document.getElementById("splash").remove();
  await bridge.invoke("app_ready");
  await selfChecks(consoleLog);
}

start();
