// The window-frame scenario: a title bar marked as a drag region (its title, then a label, a
// summary, an element in the role of a button and one in the role of a link, and a button at its
// end, each 46 px wide) and a drop zone below it, in the places the test presses. Reports every
// press and release with its target and click count, and as they change the window's maximized
// state and which of the test's files the page may read.

const velmo = window.velmo;

async function report(check, detail) {
  await velmo.invoke("gui_report", { check, ok: true, detail: JSON.stringify(detail) });
}

async function readable(path) {
  try {
    await velmo.invoke("read_local_media", { path, maxBytes: 1024 });
    return true;
  } catch (_) {
    return false;
  }
}

// `files`: the files the test drags onto the window or over it.
export async function windowFrame(files) {
  // Styled through the DOM: the page's policy refuses style attributes.
  const make = (tag, id, style, text = "") => {
    const node = document.createElement(tag);
    node.id = id;
    Object.assign(node.style, style);
    node.textContent = text;
    return node;
  };
  const bar = make("header", "bar", {
    position: "fixed", top: "0", left: "0", right: "0", height: "40px", display: "flex",
    background: "#ddd", userSelect: "none", webkitUserSelect: "none",
  });
  bar.setAttribute("data-velmo-drag-region", "");
  const cell = { flex: "none", width: "46px", height: "40px", margin: "0", padding: "0", overflow: "hidden" };
  const details = make("details", "details", { ...cell, display: "block" });
  details.append(make("summary", "summary", { ...cell, display: "block" }, "S"));
  const roleButton = make("span", "role-button", cell, "B");
  roleButton.setAttribute("role", "button");
  const roleLink = make("span", "role-link", cell, "L");
  roleLink.setAttribute("role", "link");
  bar.append(make("span", "title", { flex: "1", lineHeight: "40px", paddingLeft: "12px" }, "Velmo"),
             make("label", "label", cell, "T"), details, roleButton, roleLink,
             make("button", "button", cell, "□"));
  const zone = make("div", "drop", { position: "fixed", top: "60px", left: "0", right: "0", bottom: "0" },
                    "drop here");
  document.body.replaceChildren(bar, zone);
  let chain = Promise.resolve();
  const later = (work) => (chain = chain.then(work));
  const targetOf = (event) => event.target.id || event.target.tagName;
  window.addEventListener("mousedown", (event) => {
    const detail = { target: targetOf(event), detail: event.detail, x: event.clientX, y: event.clientY, w: innerWidth, h: innerHeight };
    later(() => report("pressed", detail));
  });
  window.addEventListener("mouseup", (event) => {
    const detail = { target: targetOf(event) };
    later(() => report("released", detail));
  });
  // The page takes what is dragged over it.
  document.addEventListener("dragover", (event) => event.preventDefault());
  await velmo.invoke("app_ready");
  let maximized = null;
  const watch = async () => {
    const now = await velmo.invoke("plugin:window|is_maximized", {});
    if (now !== maximized) {
      maximized = now;
      await later(() => report("maximized", { value: now }));
    }
    setTimeout(watch, 100); // the poll's interval
  };
  await report("frame ready", {});
  watch();
  // Read last to first: a file seen readable was registered before every one read after it.
  let readableBefore = null;
  const poll = async () => {
    const seen = [];
    for (const file of [...files].reverse()) seen.unshift(await readable(file));
    if (JSON.stringify(seen) !== readableBefore) {
      readableBefore = JSON.stringify(seen);
      await later(() => report("readable", seen));
    }
    setTimeout(poll, 100); // the poll's interval
  };
  poll();
}
