"use strict";
// What the console tells users, and where they see it: upload outcomes under
// the send button at desktop and phone sizes, the format that follows the
// chosen file into a real ippeveprinter, the PIN rules, exact job counts past
// the list's 200, and a daemon stopped and started under an open page.
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { after, before, describe, test } = require("node:test");
const h = require("./harness");

let daemon;
let browser;
let printer;

before(async () => {
  daemon = await h.startDaemon({ domain: true });
  printer = await h.startPeer("ippeveprinter", "-", "application/pdf,image/jpeg");
  browser = await h.launch();
});
after(() => h.end(browser, printer, daemon));

const VIEWPORTS = [{ width: 1366, height: 768 }, { width: 390, height: 844 }];
const anyone = { public: true, users: [], groups: [] };

async function addPrinter(name, uri, formats, options = {}) {
  const id = (await h.call(daemon, "POST", "/api/printers", { name, uri, formats, paused: options.paused === true })).id;
  await h.call(daemon, "PUT", "/api/printers/" + id + "/access", anyone);
  return id;
}

// Whether the element's box lies wholly inside the viewport.
const inView = (page, selector) => page.$eval(selector, (e) => {
  const r = e.getBoundingClientRect();
  return r.height > 0 && r.top >= 0 && r.bottom <= window.innerHeight;
});

// Puts a file made in the page into the upload's file input, as a choice.
async function chooseInPage(page, name, type, content) {
  await page.evaluate(([n, t, c]) => {
    const input = document.getElementById("print-file");
    const transfer = new DataTransfer();
    transfer.items.add(new File([c], n, { type: t }));
    input.files = transfer.files;
    input.dispatchEvent(new Event("change", { bubbles: true }));
  }, [name, type, content]);
}

describe("upload outcomes", () => {
  let paused;
  before(async () => {
    paused = await addPrinter("Paused desk", "socket://127.0.0.1:9", ["application/pdf"], { paused: true });
  });

  for (const viewport of VIEWPORTS) {
    test("a refused and an accepted upload show under the button, in view, at " + viewport.width + " px", async () => {
      const page = await h.open(browser, daemon, { user: "ute@example.test", viewport, allow: ["the server responded with a status of 4"] });
      await page.goto(daemon.url + "/print");
      await h.settled(page);
      await page.selectOption("#print-target", paused);
      const outcomes = [];
      // The daemon refuses an empty document; the page sends it as it is.
      await page.setInputFiles("#print-file", { name: "empty.pdf", mimeType: "application/pdf", buffer: Buffer.alloc(0) });
      await page.click("#print-submit");
      await page.waitForFunction(() => document.getElementById("print-status").textContent !== "");
      const refused = await page.textContent("#print-status");
      outcomes.push([await page.getAttribute("#print-status", "class"), await inView(page, "#print-status"),
        await page.textContent("#notice")]);
      await page.setInputFiles("#print-file", { name: "report.pdf", mimeType: "application/pdf",
        buffer: Buffer.from("%PDF-1.4\n%%EOF\n") });
      await page.click("#print-submit");
      await page.waitForFunction(() => document.getElementById("print-status").textContent === "Документ добавлен в очередь");
      outcomes.push([await page.getAttribute("#print-status", "class"), await inView(page, "#print-status"),
        await page.textContent("#notice")]);
      assert.notEqual(refused, "");
      assert.deepEqual(outcomes, [["form-status error-text", true, refused],
        ["form-status", true, "Документ добавлен в очередь"]]);
      // The focus stays in the form, on the file input for the next document,
      // once the upload's reload has ended.
      await page.waitForFunction(() => document.activeElement.id === "print-file");
      await h.shot(page, "feedback-upload-" + viewport.width);
      await h.closePage(page);
    });
  }

  test("an action's notice above the fold is scrolled into view", async () => {
    const page = await h.open(browser, daemon, { user: "ute@example.test", viewport: VIEWPORTS[1] });
    await page.goto(daemon.url + "/profile");
    await h.settled(page);
    await page.click("#scan-rule-form button[type=submit]");
    await page.waitForFunction(() => document.getElementById("notice").textContent === "Условия доставки сохранены");
    assert.equal(await inView(page, "#notice"), true);
    await h.closePage(page);
  });
});

describe("the format follows the chosen file", () => {
  test("a JPEG goes to a printer that takes JPEG as image/jpeg and prints; what it does not take stays in the page",
    async (t) => {
      if (printer.skip) return t.skip(printer.skip);
      const jet = await addPrinter("Jet", printer.uri, ["application/pdf", "image/jpeg"]);
      const page = await h.open(browser, daemon, { user: "ute@example.test" });
      await page.goto(daemon.url + "/print");
      await h.settled(page);
      await page.selectOption("#print-target", jet);
      // A file's type, else its extension, picks the printer's format.
      const cases = [
        ["scan.JPEG", "", "image/jpeg", ""],
        ["doc.pdf", "", "application/pdf", ""],
        ["notes.txt", "text/plain", null, "Принтер «Jet» не принимает файлы типа text/plain. Выберите другой принтер или другой файл."],
        ["page.pwg", "", null, "Принтер «Jet» не принимает файлы типа image/pwg-raster. Выберите другой принтер или другой файл."],
      ];
      for (const [name, type, format, status] of cases) {
        await page.selectOption("#print-format", "application/pdf");
        await chooseInPage(page, name, type, "x");
        const got = [await page.textContent("#print-status")];
        if (format) got.push(await page.inputValue("#print-format"));
        assert.deepEqual(got, format ? [status, format] : [status], name);
      }
      // The refused one never leaves the page; a format picked by hand is the user's.
      const posts = [];
      page.on("request", (r) => {
        if (r.method() === "POST" && new URL(r.url()).pathname === "/api/jobs") posts.push(r.headers()["content-type"]);
      });
      await page.click("#print-submit");
      await page.waitForFunction(() => document.getElementById("notice").className === "notice error");
      assert.match(await page.textContent("#notice"), /не принимает файлы типа image\/pwg-raster/);
      assert.deepEqual(posts, []);
      await page.selectOption("#print-format", "application/pdf");
      assert.equal(await page.textContent("#print-status"), "");

      // A real JPEG, made by the browser.
      const bytes = await page.evaluate(async () => {
        const canvas = document.createElement("canvas");
        canvas.width = 8;
        canvas.height = 8;
        canvas.getContext("2d").fillRect(0, 0, 4, 4);
        const blob = await new Promise((resolve) => canvas.toBlob(resolve, "image/jpeg"));
        const input = document.getElementById("print-file");
        const transfer = new DataTransfer();
        transfer.items.add(new File([blob], "photo.jpg", { type: "image/jpeg" }));
        input.files = transfer.files;
        input.dispatchEvent(new Event("change", { bubbles: true }));
        return [...new Uint8Array(await blob.arrayBuffer())];
      });
      assert.equal(await page.inputValue("#print-format"), "image/jpeg");
      await page.click("#print-submit");
      await page.waitForFunction(() => document.getElementById("notice").textContent === "Документ добавлен в очередь");
      assert.deepEqual(posts, ["image/jpeg"]);
      const job = (await h.call(daemon, "GET", "/api/jobs")).find((j) => j.title === "photo.jpg");
      const deadline = Date.now() + 60000;
      let state = job.state;
      while (!["submitted", "completed", "failed", "unknown"].includes(state) && Date.now() < deadline) {
        await new Promise((r) => setTimeout(r, 100));
        state = (await h.call(daemon, "GET", "/api/jobs/" + job.id)).state;
      }
      assert.ok(["submitted", "completed"].includes(state), state);
      const jpeg = Buffer.from(bytes);
      const spooled = () => fs.readdirSync(printer.spool).some((f) => {
        const file = path.join(printer.spool, f);
        return fs.statSync(file).isFile() && fs.readFileSync(file).equals(jpeg);
      });
      while (!spooled() && Date.now() < deadline) await new Promise((r) => setTimeout(r, 100));
      assert.ok(spooled(), "the printer's spool holds the JPEG byte for byte");
      await h.closePage(page);
    });
});

test("PINs anyone would guess are refused with the new text", async () => {
  const page = await h.open(browser, daemon, { user: "pia@example.test", allow: ["400"] });
  await page.goto(daemon.url + "/profile");
  await h.settled(page);
  for (const pin of ["12345678", "11111111", "12121212", "87654321"]) {
    const shown = await h.noticeShown(page, async () => {
      await page.fill("#follow-pin", pin);
      await page.click("#follow-form button[type=submit]");
    });
    assert.deepEqual(shown, ["notice error", "код слишком простой или недоступен; выберите другой"], pin);
  }
  assert.equal(await page.textContent("#follow-status"), "Код ещё не задан.");
  await h.closePage(page);
});

test("with 250 queued jobs the strip shows 250; a filter with no match says so", async () => {
  const user = "quinn@example.test";
  const id = await addPrinter("Paused hall", "socket://127.0.0.1:9", ["application/pdf"], { paused: true });
  const cookie = "zivudez_session=" + h.mintCookie(user, false);
  for (let i = 0; i < 250; i++) {
    const answer = await fetch(daemon.url + "/api/jobs?printer=" + id + "&title=q" + i + ".pdf", { method: "POST",
      headers: { Cookie: cookie, "Content-Type": "application/pdf" }, body: "%PDF-1.4\n%%EOF\n" });
    assert.equal(answer.status, 201, await answer.text());
  }
  const page = await h.open(browser, daemon, { user });
  await page.goto(daemon.url + "/print");
  await h.settled(page);
  assert.equal(await page.$$eval("#job-rows tr", (rows) => rows.length), 200);
  assert.deepEqual([await page.textContent("#stat-queued"), await page.textContent("#stat-attention")], ["250", "0"]);
  await page.selectOption("#job-filter", "attention");
  await page.waitForSelector("#jobs-panel[aria-busy=false]", { state: "attached" });
  assert.deepEqual([await page.textContent("#jobs-empty h3"), await page.textContent("#jobs-empty p")],
    ["Нет заданий по этому фильтру", "Выберите «Все состояния», чтобы увидеть остальные задания."]);
  await h.closePage(page);
});

test("a stopped daemon shows as lost within one poll; its start clears it", async () => {
  const own = await h.startDaemon({ domain: true });
  let again;
  const page = await h.open(browser, own, { user: "boss", admin: true,
    allow: ["ERR_CONNECTION_REFUSED", "ERR_EMPTY_RESPONSE", "ERR_CONNECTION_RESET"] });
  try {
    await page.clock.install();
    await page.goto(own.url + "/print");
    await h.settled(page);
    const state = () => page.evaluate(() => [document.getElementById("server-state").className,
      document.getElementById("server-state-text").textContent, document.getElementById("notice").hidden,
      document.getElementById("notice").textContent]);
    assert.deepEqual(await state(), ["status-line", "Сервер подключён", true, ""]);
    await own.stop();
    await page.clock.runFor(5000);
    await page.waitForFunction(() => document.getElementById("notice").textContent === "Нет связи с сервером");
    assert.deepEqual(await state(), ["status-line offline", "Сервер недоступен", false, "Нет связи с сервером"]);
    // An action meanwhile says the same, and the page stays where it is.
    await page.click("#refresh-print");
    await page.waitForFunction(() => !document.getElementById("refresh-print").disabled);
    assert.equal(await page.textContent("#notice"), "Нет связи с сервером");
    assert.equal(new URL(page.url()).pathname, "/print");
    await h.shot(page, "feedback-offline-1440");

    again = await h.startDaemon({ domain: true, dir: own.dir, port: own.port });
    await page.clock.runFor(5000);
    await page.waitForFunction(() => document.getElementById("notice").hidden);
    assert.deepEqual(await state(), ["status-line", "Сервер подключён", true, "Нет связи с сервером"]);
  } finally {
    await h.closePage(page);
    await h.end(again, own);
  }
});
