// The desktop scenario: reports every desktop event with the window's visibility, and hides the
// window again after each, so that the test can tell the next show apart.

const velmo = window.velmo;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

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

// Visible within 3 s, or what the window says then.
async function shownSoon() {
  let seen = false;
  for (let i = 0; i < 60 && seen !== true; i++) {
    seen = await visible();
    if (seen !== true) await sleep(50);
  }
  return seen;
}

export async function desktop() {
  const current = await velmo.invoke("plugin:deep-link|get_current", {});
  await report("desktop start", { visible: await visible(), current });
  let ready = false;
  let seq = 0;
  let chain = Promise.resolve();
  for (const name of ["os-open-files", "deep-link", "global-quick", "tray-quick-generate",
                      "close-requested"]) {
    velmo.listen(name, ({ payload }) => {
      const n = ++seq;
      chain = chain.then(async () => {
        await report("event", { seq: n, name, payload, visible: await shownSoon() });
        if (ready) {
          await velmo.invoke("hide_main_window");
          await report("hidden", { seq: n });
        }
      });
    });
  }
  await velmo.invoke("app_ready");
  // Past the start-up files and the fallback show, then hidden for the scenario.
  await sleep(3500);
  await chain;
  await velmo.invoke("hide_main_window");
  ready = true;
  await report("desktop ready", { visible: await visible() });
}
