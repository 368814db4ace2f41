"use strict";
// The scan page against the scripted eSCL scanner and aiosmtpd, whose test
// CA is the daemon's only trust: an administrator adds the scanner through
// the dialog and curl pushes a PDF over WebDAV with the three lines shown; a
// user's browser scan completes, downloads the scanner's page and is mailed
// by the user's rule.
const assert = require("node:assert/strict");
const { execFileSync } = require("node:child_process");
const crypto = require("node:crypto");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { after, before, test } = require("node:test");
const h = require("./harness");

let dir;
let smtp;
let smtpSkip;
let escl;
let daemon;
let browser;

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), "zivudez-console-scan-"));
  smtp = await h.startPeer("aiosmtpd", dir);
  escl = await h.startPeer("escl");
  // The CA bundle's bind mount needs root; without it the mail test is skipped.
  smtpSkip = smtp.skip || h.needsRoot("mounting a CA bundle");
  daemon = await h.startDaemon(Object.assign({ domain: true }, smtpSkip ? {} : { caBundle: smtp.ca }));
  browser = await h.launch();
});
after(async () => {
  await h.end(browser, daemon, escl, smtp);
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

const notice = (page, text) => page.waitForFunction((t) => document.getElementById("notice").textContent === t, text,
  { timeout: 60000 });
// The scan rows as shown: title, source line, state label, download link, delivery button.
const scanRows = (page) => page.$$eval("#scan-jobs .row", (list) => list.map((row) => [
  row.querySelector("strong").textContent, row.querySelector(".muted").textContent.split(" · ").pop(),
  row.querySelector(".badge").textContent, !!row.querySelector("a"), !!row.querySelector("button")]));
// Clicks "Обновить" until a row of `title` reaches `state`.
async function waitScan(page, title, state) {
  const deadline = Date.now() + 60000;
  for (;;) {
    const row = (await scanRows(page)).find((r) => r[0].includes(title) && r[2] === state);
    if (row) return row;
    if (Date.now() > deadline) assert.fail(title + " never " + state + ": " + JSON.stringify(await scanRows(page)));
    await page.click("#refresh-scans");
    await new Promise((r) => setTimeout(r, 200));
  }
}
async function download(page, selector) {
  const pending = page.waitForEvent("download");
  await page.click(selector);
  return fs.readFileSync(await (await pending).path());
}

test("an administrator adds the scanner by the dialog; curl pushes a PDF with the three lines shown", async () => {
  const page = await h.open(browser, daemon, { user: "local-admin", admin: true, allow: ["400"] });
  await page.goto(daemon.url + "/scan");
  await h.settled(page);
  assert.equal(await page.textContent("#scanner-list h3"), "Нет подключённых сканеров");
  assert.deepEqual(await page.$$eval("#scan-target option", (l) => l.map((o) => o.textContent)), ["Добавьте сканер"]);
  assert.equal(await page.textContent("#scan-jobs h3"), "Документов пока нет");
  await page.click("#open-scanner");
  await page.fill("#scanner-name", "МФУ 3 этаж");
  await page.fill("#scanner-uri", "ftp://nowhere");
  await page.click("#scanner-form button[type=submit]");
  await page.waitForFunction(() => document.getElementById("scanner-error").textContent !== "");
  assert.equal(await page.evaluate(() => document.getElementById("scanner-dialog").open), true);
  await page.fill("#scanner-uri", escl.uri);
  await page.click("#scanner-form button[type=submit]");
  await page.waitForFunction(() => document.getElementById("inbox-dialog").open);
  assert.equal(await page.evaluate(() => document.getElementById("scanner-dialog").open), false);
  assert.equal(await page.inputValue("#scanner-name"), "");
  const lines = (await page.textContent("#inbox-credentials .credentials")).split("\n");
  const [, address] = /^Адрес: (.+)$/.exec(lines[0]);
  const [, user] = /^Имя пользователя: (.+)$/.exec(lines[1]);
  const [, password] = /^Пароль: (.+)$/.exec(lines[2]);
  assert.equal(address, daemon.url + "/inbox/" + user + "/");
  await h.shot(page, "admin-scan-credentials-1440");
  await page.click("#inbox-dialog .dialog-actions .close-dialog");
  assert.deepEqual(await page.$$eval("#scanner-list .row", (l) => l.map((r) => r.querySelector(".note").textContent)),
    ["eSCL / AirScan"]);

  const pdf = Buffer.concat([Buffer.from("%PDF-1.4\n"), crypto.randomBytes(4000), Buffer.from("\n%%EOF\n")]);
  fs.writeFileSync(path.join(dir, "pushed.pdf"), pdf);
  execFileSync("curl", ["-sS", "--fail", "-T", path.join(dir, "pushed.pdf"), "-u", user + ":" + password,
    address + "pushed.pdf"], { stdio: "pipe" });
  const row = await waitScan(page, "pushed", "Готово");
  assert.deepEqual(row.slice(1), ["Отправлено с МФУ", "Готово", true, true]);
  assert.ok((await download(page, "#scan-jobs .row:has-text('pushed') a")).equals(pdf));

  // A device that only pushes (no address) is listed, never offered.
  await page.route("**/api/scanners", async (route) => {
    const list = await (await route.fetch()).json();
    await route.fulfill({ json: list.concat([{ id: "push-only", name: "Приёмник", uri: "" }]) });
  });
  await page.click("#refresh-scans");
  await page.waitForFunction(() => document.querySelectorAll("#scanner-list .row").length === 2);
  assert.deepEqual(await page.$$eval("#scanner-list .row", (l) => l.map((r) => r.querySelector(".note").textContent)),
    ["eSCL / AirScan", "Только приём сканов"]);
  assert.deepEqual(await page.$$eval("#scan-target option", (l) => l.map((o) => o.value)), [user]);
  await h.closePage(page);
});

test("a user's browser scan downloads the scanner's page and is mailed by the rule", async (t) => {
  if (smtpSkip) return t.skip(smtpSkip);
  await h.call(daemon, "PUT", "/api/smtp", { enabled: true, host: "127.0.0.1", port: smtp.port, mode: "starttls",
    from: "zivudez@corp.example", username: "", password_set: false, allowed_domains: ["corp.example"], max_mib: 10 });
  const scanner = (await h.call(daemon, "GET", "/api/scanners")).find((s) => s.uri === escl.uri).id;
  const broken = (await h.call(daemon, "POST", "/api/scanners", { name: "Выключен", uri: "http://127.0.0.1:9/eSCL" })).id;
  const access = { public: false, users: ["kim@example.test"], groups: [] };
  for (const id of [scanner, broken]) {
    const printer = (await h.call(daemon, "POST", "/api/printers",
      { name: "Printer of " + id, uri: "socket://127.0.0.1:9", formats: ["application/pdf"] })).id;
    await h.call(daemon, "PUT", "/api/printers/" + printer + "/mobile",
      { scanner_id: id, scan_with_print: false, scan_access: access });
  }
  const page = await h.open(browser, daemon, { user: "kim@example.test" });
  await page.goto(daemon.url + "/profile");
  await h.settled(page);
  await page.check("#rule-enabled");
  await page.fill("#rule-recipient", "kim@corp.example");
  await page.check("input[name=rule-format][value='application/pdf']");
  await page.click("#scan-rule-form button[type=submit]");
  await notice(page, "Условия доставки сохранены");

  await page.goto(daemon.url + "/scan");
  await h.settled(page);
  assert.equal(await page.isHidden("#open-scanner"), true);
  assert.deepEqual((await page.$$eval("#scan-target option", (l) => l.map((o) => o.value))).sort(),
    [scanner, broken].sort());
  await page.selectOption("#scan-target", broken);
  await page.click("#scan-submit");
  await notice(page, "Сканирование запущено");
  const failed = await waitScan(page, "", "Ошибка");
  assert.deepEqual(failed.slice(2), ["Ошибка", false, false]);
  assert.equal(await page.$eval("#scan-jobs .row:has(.badge.error) .note", (e) => e.textContent !== ""), true);

  await page.selectOption("#scan-target", scanner);
  await page.selectOption("#scan-format", "application/pdf");
  const started = page.waitForRequest((r) => r.method() === "POST" && new URL(r.url()).pathname === "/api/scans");
  await page.click("#scan-submit");
  assert.deepEqual(JSON.parse((await started).postData()),
    { scanner_id: scanner, source: "Platen", resolution: 300, format: "application/pdf" });
  await notice(page, "Сканирование запущено");
  const done = await waitScan(page, "", "Готово");
  assert.deepEqual(done.slice(1), ["Запущено из браузера", "Готово", true, true]);
  const body = await download(page, "#scan-jobs .row:has(.badge.good) a");
  assert.equal(body.toString("latin1"), escl.page);
  const deadline = Date.now() + 60000;
  let word = "";
  while (Date.now() < deadline && word !== "Отправлено · kim@corp.example") {
    await page.click("#scan-jobs .row:has(.badge.good) button");
    await page.waitForFunction(() => !document.getElementById("notice").hidden);
    word = await page.textContent("#notice");
    if (word !== "Отправлено · kim@corp.example") await new Promise((r) => setTimeout(r, 300));
  }
  assert.equal(word, "Отправлено · kim@corp.example");
  await h.shot(page, "user-scan-1440");
  await h.closePage(page);
});
