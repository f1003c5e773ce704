// What the web view would do for the page by itself: downloads of the page's own bytes, script
// dialogs, printing, a file input's chooser and a browser's context menu. The test right-clicks
// and clicks the places this page reports, and looks at what reached the disk and the screen.

const velmo = window.velmo;

async function report(check, detail) {
  await velmo.invoke("gui_report", { check, ok: true, detail: JSON.stringify(detail) });
}

// One at a time: a second click at once would cancel the first one's navigation. The next comes
// once the program says it refused this one, or once it could have been written.
async function download(name, href) {
  const anchor = document.createElement("a");
  anchor.download = name;
  anchor.href = href;
  document.body.append(anchor);
  anchor.click();
  anchor.remove();
  const text = `velmo: refused a download the web view started: ${anchor.href}\n`;
  for (let i = 0; i < 600 && !(await velmo.invoke("gui_said", { text })); ++i) {
    await new Promise((resolve) => setTimeout(resolve, 100)); // the poll's interval
  }
}

function place(element) {
  const box = element.getBoundingClientRect();
  return { x: Math.round(box.left + box.width / 2), y: Math.round(box.top + box.height / 2) };
}

// Styled through the object model: the page's policy refuses style attributes.
function add(tag, id, text, style) {
  const element = document.createElement(tag);
  element.id = id;
  element.textContent = text;
  Object.assign(element.style, { display: "block", fontSize: "36px", margin: "16px" }, style);
  document.body.append(element);
  return element;
}

export async function refusals(linkedFile) {
  document.body.replaceChildren();
  add("a", "link", "linked file").href = linkedFile;
  add("p", "words", "Some words to select");
  add("textarea", "text", "typed", { width: "400px", height: "100px" });
  add("div", "blank", "", { height: "200px" });
  const file = add("input", "file", "", { fontSize: "16px" });
  file.type = "file";
  const events = [];
  for (const name of ["change", "cancel"]) file.addEventListener(name, () => events.push(name));
  // Clicked after the file input: the page is still there to answer.
  add("button", "after", "after", {}).addEventListener("click", () => {
    report("clicked after the file input", { events, files: file.files.length });
  });
  await velmo.invoke("app_ready");

  await download("velmo-blob.txt", URL.createObjectURL(new Blob(["from the page"], { type: "text/plain" })));
  await download("velmo-style.css", "/style.css");
  await report("downloads clicked", { echo: await velmo.invoke("gui_echo", { still: "here" }) });

  alert("an alert");
  const confirmed = confirm("a question");
  const prompted = prompt("a prompt", "its default");
  window.print();
  await report("dialogs", { confirmed, prompted });

  window.getSelection().selectAllChildren(document.getElementById("words"));
  const places = {};
  for (const id of ["link", "words", "text", "blank", "file", "after"]) {
    places[id] = place(document.getElementById(id));
  }
  await report("places", places);
}
