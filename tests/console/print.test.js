"use strict";
// The print page against the daemon and the print path's real outcomes: raw
// sinks that record every byte, one that never reads, an IPP printer
// answering 301, one refusing every document and ipptool's Create-Job without a document.
const assert = require("node:assert/strict");
const { execFileSync } = require("node:child_process");
const crypto = require("node:crypto");
const fs = require("node:fs");
const path = require("node:path");
const { after, before, describe, test } = require("node:test");
const h = require("./harness");

let daemon;
let browser;
let sinks;

before(async () => {
  daemon = await h.startDaemon({ domain: true });
  sinks = await h.startPeer("sinks", daemon.dir);
  browser = await h.launch();
});
after(() => h.end(browser, sinks, daemon));

// A printer; `access` makes it usable by users.
async function printer(name, uri, options = {}) {
  const added = await h.call(daemon, "POST", "/api/printers",
    { name, uri, formats: options.formats || ["application/pdf"], paused: options.paused === true });
  if (options.access) await h.call(daemon, "PUT", "/api/printers/" + added.id + "/access", options.access);
  return added.id;
}

// A job submitted by the administrator's token.
async function submit(printerID, title, bytes) {
  const response = await fetch(daemon.url + "/api/jobs?printer=" + printerID + "&title=" + encodeURIComponent(title), {
    method: "POST", headers: { Authorization: "Bearer " + daemon.token, "Content-Type": "application/pdf" }, body: bytes,
  });
  const text = await response.text();
  assert.equal(response.status, 201, text);
  return JSON.parse(text).id;
}

async function jobState(id) {
  return (await h.call(daemon, "GET", "/api/jobs/" + id)).state;
}
async function waitState(id, want) {
  const deadline = Date.now() + 60000;
  let state;
  while (Date.now() < deadline && (state = await jobState(id)) !== want) await new Promise((r) => setTimeout(r, 100));
  assert.equal(state, want, "job " + id);
}

const pdf = (n) => Buffer.concat([Buffer.from("%PDF-1.4\n"), crypto.randomBytes(n), Buffer.from("\n%%EOF\n")]);

// Chooses the job filter and waits for its jobs.
async function filter(page, value) {
  await page.selectOption("#job-filter", value);
  await page.waitForSelector("#jobs-panel[aria-busy=false]", { state: "attached" });
}

// The job table's rows as shown: title, printer, state label, cancel offered.
function rows(page) {
  return page.$$eval("#job-rows tr", (list) => list.map((tr) => [tr.querySelector("strong").textContent,
    tr.children[1].textContent, tr.querySelector(".badge").textContent, !!tr.querySelector("button")]));
}

describe("print page", () => {
  test("a user without printers sees the empty states and cannot submit", async () => {
    const page = await h.open(browser, daemon, { user: "nobody" });
    await page.goto(daemon.url + "/print");
    await h.settled(page);
    assert.deepEqual(await page.$$eval("#print-target option", (o) => o.map((x) => [x.value, x.textContent])),
      [["", "Нет доступных принтеров"]]);
    assert.equal(await page.isDisabled("#print-submit"), true);
    assert.equal(await page.textContent("#print-printers h3"), "Нет доступных принтеров");
    assert.equal(await page.textContent("#print-printers p"), "Попросите администратора предоставить доступ.");
    assert.equal(await page.isHidden("#manage-printers"), true);
    assert.equal(await page.textContent("#print-default-status"), "Принтер по умолчанию не задан.");
    assert.equal(await page.textContent("#jobs-empty h3"), "Очередь свободна");
    await h.closePage(page);
  });

  test("a dropped PDF reaches the sink byte for byte and its badge turns submitted", async () => {
    const id = await printer("Sink A", sinks.record[0]);
    const bytes = pdf(3000);
    const page = await h.open(browser, daemon, { user: "boss", admin: true });
    await page.goto(daemon.url + "/print");
    await h.settled(page);
    await page.selectOption("#print-target", id);
    await page.evaluate((data) => {
      const file = new File([new Uint8Array(data)], "отчёт & план.pdf", { type: "application/pdf" });
      const transfer = new DataTransfer();
      transfer.items.add(file);
      const zone = document.getElementById("drop-zone");
      zone.dispatchEvent(new DragEvent("dragover", { dataTransfer: transfer, bubbles: true, cancelable: true }));
      window.__dragging = zone.classList.contains("dragging");
      zone.dispatchEvent(new DragEvent("drop", { dataTransfer: transfer, bubbles: true, cancelable: true }));
    }, [...bytes]);
    assert.equal(await page.evaluate(() => window.__dragging), true);
    assert.equal(await page.getAttribute("#drop-zone", "class"), "drop-zone");
    assert.equal(await page.textContent("#print-file-name"), "отчёт & план.pdf");
    await page.click("#print-submit");
    await page.waitForFunction(() => document.getElementById("notice").textContent === "Документ добавлен в очередь");
    assert.equal(await page.textContent("#print-file-name"), "Выберите документ");
    const file = path.join(daemon.dir, "sink0-0");
    const deadline = Date.now() + 60000;
    while (!fs.existsSync(file) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 100));
    assert.ok(fs.readFileSync(file).equals(bytes));
    await page.click("#refresh-print");
    await page.waitForFunction(() => [...document.querySelectorAll("#job-rows .badge")].some((b) => b.textContent === "Передано"));
    assert.deepEqual((await rows(page))[0], ["отчёт & план.pdf", "Sink A", "Передано", false]);
    await h.closePage(page);
  });

  test("states from the print path: cancel only while waiting; the attention filter; the strip", async () => {
    const stall = await printer("Stall", sinks.stall);
    const redirect = await printer("Redirect", sinks.redirect);
    const refusing = await printer("Refusing", sinks.refusing);
    const paused = await printer("Paused", sinks.record[1], { paused: true });
    const processing = await submit(stall, "big.pdf", pdf(24 << 20));
    const unknown = await submit(redirect, "moved.pdf", pdf(100));
    const failed = await submit(refusing, "refused.pdf", pdf(100));
    const queued = await submit(paused, "waiting.pdf", pdf(100));
    execFileSync("ipptool", ["-t", "-T", "30", "-d", "uri=x", "ipp://local-admin:" + daemon.token + "@127.0.0.1:" +
      daemon.port + "/ipp/printers/" + paused, path.join(__dirname, "testdata", "create-job.ipp")], { stdio: "pipe" });
    await waitState(processing, "processing");
    await waitState(unknown, "unknown");
    await waitState(failed, "failed");
    assert.equal(await jobState(queued), "queued");

    const page = await h.open(browser, daemon, { user: "boss", admin: true });
    await page.goto(daemon.url + "/print");
    await h.settled(page);
    const got = Object.fromEntries((await rows(page)).map((r) => [r[0], r.slice(1)]));
    assert.deepEqual(got["big.pdf"], ["Stall", "Отправляется", false]);
    assert.deepEqual(got["moved.pdf"], ["Redirect", "Проверьте устройство", false]);
    assert.deepEqual(got["refused.pdf"], ["Refusing", "Ошибка", false]);
    assert.deepEqual(got["waiting.pdf"], ["Paused", "В очереди", true]);
    assert.deepEqual(got["awaiting.pdf"], ["Paused", "Ожидает документ", true]);
    // The failure's detail is the badge's tooltip and is written below it.
    const failedRow = await page.$eval("#job-rows tr:has(.badge.error)", (tr) =>
      [tr.querySelector(".badge").title !== "", tr.querySelector("td[data-label='Статус'] p") !== null]);
    assert.deepEqual(failedRow, [true, true]);
    const strip = await page.$$eval(".stat-number", (list) => list.map((e) => e.textContent));
    const printersShown = await page.$$eval("#print-printers .row", (l) => l.length);
    assert.deepEqual(strip, [String(printersShown), "1", "2"]);

    await filter(page, "attention");
    assert.deepEqual((await rows(page)).map((r) => r[0]).sort(), ["moved.pdf", "refused.pdf"]);
    await filter(page, "queued");
    assert.deepEqual((await rows(page)).map((r) => r[0]), ["waiting.pdf"]);
    await filter(page, "waiting");
    assert.deepEqual((await rows(page)).map((r) => r[0]), ["waiting.pdf"]);
    await filter(page, "held-release");
    assert.equal(await page.isVisible("#jobs-empty"), true);
    await filter(page, "all");

    // Cancelling the held job reloads the table.
    await page.click("#job-rows tr:has-text('awaiting.pdf') button");
    await page.waitForFunction(() => [...document.querySelectorAll("#job-rows tr")]
      .some((tr) => tr.textContent.includes("awaiting.pdf") && tr.textContent.includes("Отменено")));

    // At 390 px the upload comes first, then the jobs as cards whose cells
    // carry their names, then the printers.
    await page.setViewportSize({ width: 390, height: 844 });
    const phone = await page.evaluate(() => {
      const cell = document.querySelector("#job-rows td[data-label='Принтер']");
      const top = (id) => document.getElementById(id).getBoundingClientRect().top;
      return {
        first: top("upload-panel") < top("jobs-panel") && top("jobs-panel") < top("printers-panel"),
        head: getComputedStyle(document.querySelector(".jobs thead")).display,
        card: getComputedStyle(document.querySelector("#job-rows tr")).display,
        label: getComputedStyle(cell, "::before").content,
      };
    });
    assert.deepEqual(phone, { first: true, head: "none", card: "block", label: '"Принтер"' });
    await h.shot(page, "user-print-390-jobs");
    await h.closePage(page);
  });

  test("exactly 100 MiB is sent; one byte more never leaves the page", async () => {
    const id = await printer("Paused big", sinks.record[1], { paused: true });
    const exact = path.join(daemon.dir, "exact.pdf");
    const over = path.join(daemon.dir, "over.pdf");
    for (const [file, length] of [[exact, 104857600], [over, 104857601]]) {
      fs.writeFileSync(file, "%PDF-1.4\n");
      fs.truncateSync(file, length);
    }
    const page = await h.open(browser, daemon, { user: "boss", admin: true, allow: ["413"] });
    await page.goto(daemon.url + "/print");
    await h.settled(page);
    const posts = [];
    page.on("request", (r) => {
      if (r.method() === "POST" && new URL(r.url()).pathname === "/api/jobs") posts.push(r.url());
    });
    await page.selectOption("#print-target", id);
    await page.setInputFiles("#print-file", over);
    await page.click("#print-submit");
    await page.waitForFunction(() => document.getElementById("notice").textContent === "Файл больше 100 МиБ");
    assert.equal(await page.getAttribute("#notice", "class"), "notice error");
    assert.deepEqual(posts, []);
    await page.setInputFiles("#print-file", exact);
    await page.click("#print-submit");
    await page.waitForFunction(() => document.getElementById("notice").textContent === "Документ добавлен в очередь",
      null, { timeout: 120000 });
    assert.equal(posts.length, 1);
    assert.equal(new URL(posts[0]).searchParams.get("title"), "exact.pdf");
    const job = (await h.call(daemon, "GET", "/api/jobs")).find((j) => j.title === "exact.pdf");
    assert.equal(job.size, 104857600);
    await h.call(daemon, "POST", "/api/jobs/" + job.id + "/cancel");
    await h.closePage(page);
  });

  test("a throttled upload shows its progress in the zone", async () => {
    const id = await printer("Sink slow", sinks.record[1], { paused: true });
    const file = path.join(daemon.dir, "slow.pdf");
    fs.writeFileSync(file, pdf(3 << 20));
    const page = await h.open(browser, daemon, { user: "boss", admin: true });
    await page.goto(daemon.url + "/print");
    await h.settled(page);
    const cdp = await page.context().newCDPSession(page);
    await cdp.send("Network.enable");
    await cdp.send("Network.emulateNetworkConditions",
      { offline: false, latency: 20, downloadThroughput: -1, uploadThroughput: 1 << 20 });
    await page.selectOption("#print-target", id);
    await page.setInputFiles("#print-file", file);
    await page.click("#print-submit");
    await page.waitForFunction(() => {
      const p = document.getElementById("print-progress");
      return !p.hidden && p.value > 0 && p.value < p.max;
    }, null, { timeout: 30000, polling: 20 });
    await h.shot(page, "user-print-upload-progress-1440");
    await page.waitForFunction(() => document.getElementById("notice").textContent === "Документ добавлен в очередь",
      null, { timeout: 60000 });
    assert.equal(await page.isHidden("#print-progress"), true);
    await cdp.detach();
    await h.closePage(page);
  });

  test("the send button stays off through its upload, a poll meanwhile, and after it with no printer chosen", async () => {
    const id = await printer("Paused hold", sinks.record[1], { paused: true });
    const page = await h.open(browser, daemon, { user: "boss", admin: true });
    await page.goto(daemon.url + "/print");
    await h.settled(page);
    let release;
    const held = new Promise((r) => (release = r));
    let arrive;
    const arrived = new Promise((r) => (arrive = r));
    await page.route((url) => url.pathname === "/api/jobs", async (route) => {
      if (route.request().method() !== "POST") return route.continue();
      arrive();
      await held;
      await route.continue();
    });
    await page.selectOption("#print-target", id);
    await page.setInputFiles("#print-file", { name: "held.pdf", mimeType: "application/pdf", buffer: pdf(100) });
    await page.click("#print-submit");
    await arrived;
    // The five-second poll's reload, while the upload is on its way.
    await page.evaluate(() => refresh());
    assert.equal(await page.isDisabled("#print-submit"), true);
    release();
    // The upload's own reload leaves no printer chosen (no default is set).
    await page.waitForFunction(() => [...document.querySelectorAll("#job-rows strong")].some((s) => s.textContent === "held.pdf"));
    assert.equal(await page.inputValue("#print-target"), "");
    assert.equal(await page.isDisabled("#print-submit"), true);
    const job = (await h.call(daemon, "GET", "/api/jobs")).find((j) => j.title === "held.pdf");
    await h.call(daemon, "POST", "/api/jobs/" + job.id + "/cancel");
    await h.closePage(page);
  });

  test("the drop zone opens the file chooser from the keyboard and shows the focus", async () => {
    const page = await h.open(browser, daemon, { user: "boss", admin: true });
    await page.goto(daemon.url + "/print");
    await h.settled(page);
    await page.focus("#print-target");
    await page.keyboard.press("Tab");
    assert.equal(await page.evaluate(() => document.activeElement.id), "print-file");
    assert.equal(await page.$eval("#drop-zone", (z) => getComputedStyle(z).outlineStyle), "solid");
    // The chooser is intercepted once the browser has taken the listener:
    // a round trip after it, before the key.
    const chooser = page.waitForEvent("filechooser");
    await page.evaluate(() => 0);
    await page.keyboard.press("Space");
    await chooser;
    await h.closePage(page);
  });
});

describe("default printer", () => {
  test("an administrator's rule preselects; a pick survives polls; a saved choice beats an older poll", async () => {
    const pub = { public: true, users: [], groups: [] };
    const ruled = await printer("Ruled", sinks.record[1], { access: pub, paused: true });
    const other = await printer("Other", sinks.record[1], { access: pub });
    await h.call(daemon, "PUT", "/api/print-default-rules", [{ kind: "user", subject: "carol", printer_id: ruled }]);
    const page = await h.open(browser, daemon, { user: "carol" });
    await page.clock.install();
    await page.goto(daemon.url + "/print");
    await h.settled(page);
    assert.equal(await page.textContent("#print-default-status"),
      "Сейчас: Ruled — назначил администратор для вашей учётной записи.");
    assert.equal(await page.inputValue("#print-target"), ruled);
    assert.equal(await page.$eval("#print-target option[value='" + ruled + "']", (o) => o.textContent),
      "Ruled · приостановлен");
    // The upload pick and an unsaved default pick stay across polls.
    await page.selectOption("#print-target", other);
    await page.selectOption("#print-default-choice", other);
    const polled = page.waitForResponse((r) => new URL(r.url()).pathname === "/api/me/default-printer");
    await page.clock.runFor(5000);
    await polled;
    await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
    assert.equal(await page.inputValue("#print-target"), other);
    assert.equal(await page.inputValue("#print-default-choice"), other);

    // A poll's answer held back until after the save does not undo it.
    let release;
    const held = new Promise((r) => (release = r));
    let heldOne = false;
    await page.route("**/api/me/default-printer", async (route) => {
      if (route.request().method() !== "GET" || heldOne) return route.continue();
      heldOne = true;
      const response = await route.fetch();
      await held;
      await route.fulfill({ response });
    });
    await page.clock.runFor(5000);
    await page.waitForFunction(() => true);
    while (!heldOne) await page.evaluate(() => new Promise((r) => setTimeout(r, 10)));
    await page.click("#print-default-form button[type=submit]");
    await page.waitForFunction(() => document.getElementById("notice").textContent === "Принтер по умолчанию сохранён");
    assert.equal(await page.textContent("#print-default-status"), "Сейчас: Other — ваш выбор.");
    assert.equal(await page.inputValue("#print-target"), other);
    release();
    await page.waitForFunction(() => document.getElementById("stat-printers").textContent === "2");
    await page.evaluate(() => new Promise((r) => setTimeout(r, 50)));
    assert.equal(await page.textContent("#print-default-status"), "Сейчас: Other — ваш выбор.");
    assert.equal(await page.inputValue("#print-default-choice"), other);

    // Once the chosen printer is out of reach the line says so.
    await h.call(daemon, "PUT", "/api/printers/" + other + "/access", { public: false, users: [], groups: [] });
    await page.unroute("**/api/me/default-printer");
    await page.click("#refresh-print");
    await page.waitForFunction(() => document.getElementById("stat-printers").textContent === "1");
    assert.equal(await page.textContent("#print-default-status"),
      "Сейчас: Ruled — назначил администратор для вашей учётной записи. Ваш ранее выбранный принтер недоступен.");
    await h.closePage(page);
  });

  test("a failed default query leaves the form usable with its notice", async () => {
    const page = await h.open(browser, daemon, { user: "carol", allow: ["500"] });
    await page.route("**/api/me/default-printer", (r) => r.fulfill({ status: 500, body: "" }));
    await page.goto(daemon.url + "/print");
    await h.settled(page);
    assert.equal(await page.textContent("#print-default-status"),
      "Не удалось загрузить принтер по умолчанию. Вы можете выбрать принтер для задания вручную.");
    assert.equal(await page.isHidden("#notice"), true);
    await h.closePage(page);
  });
});

// A user with one failed job older than 201 queued ones: more jobs than the
// list's page holds.
describe("the list beyond its first page", () => {
  const user = "pat@example.test";
  const cookie = "zivudez_session=" + h.mintCookie(user, false);
  const open = { public: true, users: [], groups: [] };
  let failedID;

  async function asUser(printerID, title) {
    const answer = await fetch(daemon.url + "/api/jobs?printer=" + printerID + "&title=" + encodeURIComponent(title), {
      method: "POST", headers: { Cookie: cookie, "Content-Type": "application/pdf" }, body: pdf(50),
    });
    const text = await answer.text();
    assert.equal(answer.status, 201, text);
    return JSON.parse(text).id;
  }

  before(async () => {
    const refusing = await printer("Refusing for pat", sinks.refusing, { access: open });
    const paused = await printer("Paused for pat", sinks.record[1], { paused: true, access: open });
    failedID = await asUser(refusing, "the old failure.pdf");
    await waitState(failedID, "failed");
    for (let i = 0; i < 201; i++) await asUser(paused, "later " + i + ".pdf");
  });

  test("the attention count opens its failed job; the list pages to the oldest and back", async () => {
    const page = await h.open(browser, daemon, { user });
    await page.goto(daemon.url + "/print");
    await h.settled(page);
    assert.deepEqual([await page.textContent("#stat-queued"), await page.textContent("#stat-attention")], ["201", "1"]);
    assert.equal((await rows(page)).length, 200);
    assert.ok(!(await rows(page)).some((r) => r[0] === "the old failure.pdf"));

    await page.click("#stat-attention-link");
    await page.waitForSelector("#jobs-panel[aria-busy=false]", { state: "attached" });
    assert.equal(await page.inputValue("#job-filter"), "attention");
    assert.deepEqual((await rows(page)).map((r) => [r[0], r[2]]), [["the old failure.pdf", "Ошибка"]]);
    assert.equal(await page.isHidden("#jobs-older"), true);

    await page.click("#stat-queued-link");
    await page.waitForSelector("#jobs-panel[aria-busy=false]", { state: "attached" });
    assert.equal(await page.inputValue("#job-filter"), "waiting");
    assert.equal((await rows(page)).length, 200);
    await page.click("#jobs-older");
    await page.waitForSelector("#jobs-panel[aria-busy=false]", { state: "attached" });
    assert.deepEqual((await rows(page)).map((r) => r[0]), ["later 0.pdf"]);

    await filter(page, "all");
    await page.click("#jobs-older");
    await page.waitForSelector("#jobs-panel[aria-busy=false]", { state: "attached" });
    assert.deepEqual((await rows(page)).map((r) => r[0]), ["later 0.pdf", "the old failure.pdf"]);
    assert.equal(await page.textContent("#jobs-note"), "Более ранние документы");
    await page.click("#jobs-newer");
    await page.waitForSelector("#jobs-panel[aria-busy=false]", { state: "attached" });
    assert.equal((await rows(page))[0][0], "later 200.pdf");
    assert.equal(await page.isHidden("#jobs-newer"), true);
    await h.closePage(page);
  });

  test("on a phone the send button comes within two screens; an outage shows at the form", async () => {
    const page = await h.open(browser, daemon, { user, viewport: { width: 390, height: 844 },
      allow: ["ERR_FAILED"] });
    await page.clock.install();
    await page.goto(daemon.url + "/print");
    await h.settled(page);
    const bottom = await page.$eval("#print-submit", (e) => e.getBoundingClientRect().bottom + window.scrollY);
    assert.ok(bottom <= 2 * 844, "send button at " + bottom + " px");
    await page.$eval("#print-submit", (e) => e.scrollIntoView({ block: "center" }));
    const scrolled = await page.evaluate(() => window.scrollY);
    await page.route("**/api/**", (r) => r.abort());
    await page.clock.runFor(5000);
    await page.waitForFunction(() => document.getElementById("notice").textContent === "Нет связи с сервером");
    const seen = await page.evaluate(() => {
      const inView = (e) => {
        const r = e.getBoundingClientRect();
        return r.top >= 0 && r.bottom <= window.innerHeight;
      };
      return [inView(document.getElementById("notice")), inView(document.getElementById("print-submit"))];
    });
    assert.deepEqual(seen, [true, true], "the notice and the send button in view");
    assert.equal(await page.evaluate(() => window.scrollY), scrolled, "the page stays where the user is");
    await h.shot(page, "user-print-390-outage");
    await h.closePage(page);
  });
});

test("a printer its jobs cannot reach says so on its row and card within a poll", async () => {
  const id = await printer("Unreachable", "socket://127.0.0.1:9");
  const job = await submit(id, "unreachable.pdf", pdf(100));
  const page = await h.open(browser, daemon, { user: "boss", admin: true });
  await page.clock.install();
  await page.goto(daemon.url + "/print");
  await h.settled(page);
  const deadline = Date.now() + 60000;
  let detail;
  while (Date.now() < deadline && (detail = (await h.call(daemon, "GET", "/api/jobs/" + job)).detail) !==
    "printer unreachable; waiting to send") await new Promise((r) => setTimeout(r, 100));
  assert.equal(detail, "printer unreachable; waiting to send");
  // One poll: its answers, then the row as drawn from them.
  const polled = ["/api/printers", "/api/jobs"].map((route) =>
    page.waitForResponse((r) => new URL(r.url()).pathname === route));
  await page.clock.runFor(5000);
  await Promise.all(polled);
  const row = page.locator("#print-printers .row", { hasText: "Unreachable" });
  await row.locator(".badge", { hasText: "Недоступен" }).waitFor({ timeout: 5000 });
  assert.equal(await row.locator(".printer-wait").textContent(), "printer unreachable; waiting to send");
  assert.equal(await row.locator(".badge").getAttribute("title"), "printer unreachable; waiting to send");
  // The card is drawn from the printer list at the moment of its poll; a worker
  // trying the job again at that moment holds it as processing, and the printer
  // then has no queued job to wait for. So the card is looked at after each of a
  // few polls, and must say so after one of them.
  await page.goto(daemon.url + "/settings");
  await h.settled(page);
  const card = page.locator(".printer-card", { hasText: "Unreachable" });
  const shows = () => card.locator(".badge", { hasText: "Недоступен" }).first().waitFor({ timeout: 2000 })
    .then(() => true, () => false);
  let shown = await shows();
  for (let polls = 0; polls < 6 && !shown; polls++) {
    const polled = page.waitForResponse((r) => new URL(r.url()).pathname === "/api/printers");
    await page.clock.runFor(5000);
    await polled;
    shown = await shows();
  }
  assert.ok(shown, "the card says the printer is unreachable after one of six polls");
  assert.equal(await card.locator(".printer-wait").textContent(), "printer unreachable; waiting to send");
  await h.call(daemon, "POST", "/api/jobs/" + job + "/cancel");
  await h.closePage(page);
});
