// A page of the front end in a window other than "main": it calls two own commands and two
// granted host commands and leaves what each answered where the main page looks for it.

const answers = {};
for (const name of ["read_api_key", "device_label", "plugin:window|is_visible", "plugin:app|version"]) {
  try {
    answers[name] = { ok: true, value: await window.velmo.invoke(name, {}) };
  } catch (error) {
    answers[name] = { ok: false, value: String(error) };
  }
}
localStorage.setItem("second-window-answers", JSON.stringify(answers));
