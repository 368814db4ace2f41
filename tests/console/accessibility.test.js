"use strict";
// The workspace for keyboard and eyes: the skip link to the content, and
// colour contrast as axe-core measures it on the print and settings pages,
// at desktop and phone sizes.
const assert = require("node:assert/strict");
const fs = require("node:fs");
const { after, before, describe, test } = require("node:test");
const h = require("./harness");

let daemon;
let browser;

before(async () => {
  daemon = await h.startDaemon({ domain: true });
  browser = await h.launch();
});
after(() => h.end(browser, daemon));

const VIEWPORTS = [{ width: 1366, height: 768 }, { width: 390, height: 844 }];

async function addPrinter(name, uri, formats, options = {}) {
  const id = (await h.call(daemon, "POST", "/api/printers", { name, uri, formats, paused: options.paused === true })).id;
  await h.call(daemon, "PUT", "/api/printers/" + id + "/access", { public: true, users: [], groups: [] });
  return id;
}

// Whether the element's box lies wholly inside the viewport.
const inView = (page, selector) => page.$eval(selector, (e) => {
  const r = e.getBoundingClientRect();
  return r.height > 0 && r.top >= 0 && r.bottom <= window.innerHeight;
});

test("the skip link is the first stop and leads to the content", async () => {
  const page = await h.open(browser, daemon, { user: "ute@example.test" });
  await page.goto(daemon.url + "/print");
  await h.settled(page);
  assert.deepEqual(await h.tabWalk(page, 1), ["/print"]);
  assert.equal(await page.evaluate(() => document.activeElement.className), "skip-link");
  assert.equal(await inView(page, ".skip-link"), true);
  await page.keyboard.press("Enter");
  assert.equal(await page.evaluate(() => document.activeElement.id), "content");
  await h.closePage(page);
});

describe("colour contrast", () => {
  const axe = fs.readFileSync(require.resolve("axe-core/axe.min.js"), "utf8");
  // axe-core's colour-contrast findings on what the page shows now: the
  // rule's id with the failing elements' selectors and ratios.
  async function contrast(page) {
    await page.evaluate(axe);
    const result = await page.evaluate(() => window.axe.run(document, { runOnly: ["color-contrast"] }));
    return result.violations.flatMap((v) => v.nodes.map((n) => n.target.join(" ") + ": " + n.any.map((a) => a.message).join(" ")));
  }

  before(async () => {
    // The badges the pages draw: a printer's, a failed job's, a paused printer's and its queued job's.
    const paused = await addPrinter("Paused desk", "socket://127.0.0.1:9", ["application/pdf"], { paused: true });
    const closed = await addPrinter("Closed port", "socket://127.0.0.1:9", ["application/pdf"]);
    for (const [id, title] of [[closed, "lost.pdf"], [paused, "waiting.pdf"]]) {
      await fetch(daemon.url + "/api/jobs?printer=" + id + "&title=" + title, { method: "POST",
        headers: { Authorization: "Bearer " + daemon.token, "Content-Type": "application/pdf" }, body: "%PDF-1.4\n" });
    }
  });

  for (const viewport of VIEWPORTS) {
    test("axe-core finds no contrast violation on the print and settings pages at " + viewport.width + " px", async () => {
      const page = await h.open(browser, daemon, { user: "boss", admin: true, viewport });
      await page.goto(daemon.url + "/print");
      await h.settled(page);
      await page.evaluate(() => notify("Документ добавлен в очередь"));
      const found = { print: await contrast(page) };
      await page.evaluate(() => notify("Ошибка сервера", true));
      found.error = await contrast(page);
      await page.goto(daemon.url + "/settings");
      await h.settled(page);
      for (const tab of ["devices", "drivers", "filters", "system"]) {
        await h.chooseTab(page, tab);
        found[tab] = await contrast(page);
      }
      assert.deepEqual(found, { print: [], error: [], devices: [], drivers: [], filters: [], system: [] });
      await h.closePage(page);
    });
  }
});
