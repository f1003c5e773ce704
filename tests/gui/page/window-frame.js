// The window-frame scenario: a title bar marked as a drag region (its title, a button) and a drop
// zone. Reports every press and release with its target and click count, the window's maximized
// state as it changes, and after each drop which of the test's files the page may read.

const velmo = window.velmo;

async function report(check, detail) {
  await velmo.invoke("gui_report", { check, ok: true, detail: JSON.stringify(detail) });
}

function centre(element) {
  const r = element.getBoundingClientRect();
  return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) };
}

async function readable(path) {
  try {
    await velmo.invoke("read_local_media", { path, maxBytes: 1024 });
    return true;
  } catch (_) {
    return false;
  }
}

// `files`: the drags' files in order; the first and the third are dropped, the second only
// passes over the window.
export async function windowFrame(files) {
  document.body.innerHTML = `
    <header id="bar" data-velmo-drag-region
            style="position: fixed; top: 0; left: 0; right: 0; height: 40px; display: flex;
                   align-items: center; background: #ddd; user-select: none">
      <span id="title" style="flex: 1; padding-left: 12px">Velmo</span>
      <button id="button" style="width: 46px; height: 36px">□</button>
    </header>
    <div id="drop" style="position: fixed; top: 60px; left: 0; right: 0; bottom: 0">drop here</div>`;
  let chain = Promise.resolve();
  const later = (work) => (chain = chain.then(work));
  const targetOf = (event) => event.target.id || event.target.tagName;
  window.addEventListener("mousedown", (event) => {
    const detail = { target: targetOf(event), detail: event.detail };
    later(() => report("pressed", detail));
  });
  window.addEventListener("mouseup", (event) => {
    const detail = { target: targetOf(event) };
    later(() => report("released", detail));
  });
  document.addEventListener("dragover", (event) => event.preventDefault());
  let drops = 0;
  document.addEventListener("drop", (event) => {
    event.preventDefault();
    const expected = files[drops === 0 ? 0 : 2];
    const n = ++drops;
    later(async () => {
      // The drop's paths are registered as the drop arrives; a bounded wait covers a drag whose
      // data came after it.
      const end = Date.now() + 30000;
      while (!(await readable(expected)) && Date.now() < end) {
        await new Promise((resolve) => setTimeout(resolve, 100)); // the poll's interval
      }
      const seen = [];
      for (const file of files) seen.push(await readable(file));
      await report("drop", { n, readable: seen });
    });
  });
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
  await report("frame ready", {
    title: centre(document.getElementById("title")),
    button: centre(document.getElementById("button")),
    drop: centre(document.getElementById("drop")),
    width: innerWidth,
    height: innerHeight,
    scale: devicePixelRatio,
  });
  watch();
}
