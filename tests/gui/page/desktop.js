// The desktop scenario: reports every desktop event with the window's visibility, and hides the
// window again after each, so that the test can tell the next show apart.

const velmo = window.velmo;

async function report(check, detail) {
  await velmo.invoke("gui_report", { check, ok: true, detail: JSON.stringify(detail) });
}

async function visible() {
  try {
    return await velmo.invoke("plugin:window|is_visible", {});
  } catch (error) {
    return `error: ${error}`;
  }
}

// Polls until the window is visible or `ms` have passed; what the window said last.
async function shownWithin(ms) {
  const end = Date.now() + ms;
  let seen = await visible();
  while (seen !== true && Date.now() < end) {
    await new Promise((resolve) => setTimeout(resolve, 50)); // the poll's interval
    seen = await visible();
  }
  return seen;
}

// `promise`'s value, or undefined once `ms` have passed.
function within(promise, ms) {
  return Promise.race([promise, new Promise((resolve) => setTimeout(resolve, ms))]);
}

export async function desktop() {
  const current = await velmo.invoke("plugin:deep-link|get_current", {});
  const seen = await visible();
  await report("desktop start", { visible: seen, since: await velmo.invoke("gui_since_start"), current });
  let ready = false;
  let seq = 0;
  let chain = Promise.resolve();
  let heardLink;
  const linkHeard = new Promise((resolve) => (heardLink = resolve));
  for (const name of ["os-open-files", "deep-link", "global-quick", "tray-quick-generate",
                      "close-requested"]) {
    velmo.listen(name, ({ payload }) => {
      const n = ++seq;
      if (name === "deep-link") heardLink(true);
      chain = chain.then(async () => {
        await report("event", { seq: n, name, payload, visible: await shownWithin(20000) });
        if (ready) {
          await velmo.invoke("hide_main_window");
          await report("hidden", { seq: n });
        }
      });
    });
  }
  await velmo.invoke("app_ready");
  // Before the scenario: the program's fallback show a few seconds after the start and, for a
  // start with a link, the link's event; then the window is hidden. (The start-up files' event,
  // due before the show, the test waits for itself.)
  const shown = await shownWithin(30000);
  const link = current && current.length ? await within(linkHeard, 30000) : null;
  await chain;
  await velmo.invoke("hide_main_window");
  ready = true;
  await report("desktop ready", { visible: await visible(), shown, link });
}

// After the scenario, as the mode's second word asks: "media" asks the media scheme for a proxy
// that is not there and reports what came back (the cache answers 404 with the headers a page may
// read; without its folder the answer is bare and the fetch fails); "exit" ends the program with
// exit code 0.
export async function afterDesktop(then) {
  if (then === "media") {
    let answer;
    try {
      const response = await fetch(`velmo-media://localhost/proxy/${"c".repeat(64)}.mp4`);
      answer = { status: response.status };
    } catch (error) {
      answer = { error: String(error) };
    }
    await report("media answer", answer);
  } else if (then === "exit") {
    await velmo.invoke("plugin:process|exit", { code: 0 });
  }
}
