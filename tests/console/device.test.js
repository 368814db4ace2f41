"use strict";
// The device page that a printer's QR code opens: the user's held jobs
// released there with the PIN set on the profile page, into a real
// ippeveprinter's spool; revoked access hides the controls at the next
// poll; a device that only scans for the user.
const assert = require("node:assert/strict");
const crypto = require("node:crypto");
const fs = require("node:fs");
const path = require("node:path");
const { after, before, test } = require("node:test");
const h = require("./harness");

let daemon;
let browser;
let printer;

before(async () => {
  daemon = await h.startDaemon({ domain: true });
  printer = await h.startPeer("ippeveprinter", "-");
  browser = await h.launch();
});
after(() => h.end(browser, printer, daemon));

const only = (user) => ({ public: false, users: user ? [user] : [], groups: [] });
async function addPrinter(name, uri, formats, access) {
  const id = (await h.call(daemon, "POST", "/api/printers", { name, uri, formats })).id;
  await h.call(daemon, "PUT", "/api/printers/" + id + "/access", access);
  return id;
}
const notice = (page, text) => page.waitForFunction((t) => document.getElementById("notice").textContent === t, text);
const jobRows = (page) => page.$$eval("#job-rows tr", (list) => list.map((tr) =>
  [tr.querySelector("strong").textContent, tr.querySelector(".badge").textContent]));

test("held jobs go to the device with the profile's PIN; a PostScript one stays; revoked access hides it all",
  async (t) => {
    if (printer.skip) return t.skip(printer.skip);
    const target = await addPrinter("Lobby", printer.uri, ["application/pdf"], only("dave@example.test"));
    const desk = await addPrinter("Desk", "socket://127.0.0.1:9", ["application/pdf", "application/postscript"],
      only("dave@example.test"));
    // Someone else's job on the device is never shown there.
    await fetch(daemon.url + "/api/jobs?printer=" + target + "&title=admin.pdf", { method: "POST",
      headers: { Authorization: "Bearer " + daemon.token, "Content-Type": "application/pdf" }, body: "%PDF-1.4\n" });

    const page = await h.open(browser, daemon, { user: "dave@example.test", allow: ["403", "404"] });
    await page.clock.install();
    await page.goto(daemon.url + "/profile");
    await h.settled(page);
    assert.equal(await page.textContent("#follow-status"), "Код ещё не задан.");
    await page.check("#follow-enabled");
    await page.fill("#follow-pin", "48151623");
    await page.click("#follow-form button[type=submit]");
    await notice(page, "Follow Me сохранён");
    assert.equal(await page.textContent("#follow-status"), "Код уже задан. Для замены введите новый.");
    assert.equal(await page.inputValue("#follow-pin"), "");

    const document = Buffer.concat([Buffer.from("%PDF-1.4\n"), crypto.randomBytes(2000), Buffer.from("\n%%EOF\n")]);
    fs.writeFileSync(path.join(daemon.dir, "held.pdf"), document);
    fs.writeFileSync(path.join(daemon.dir, "held.ps"), "%!PS-Adobe-3.0\nshowpage\n");
    await page.goto(daemon.url + "/print");
    await h.settled(page);
    for (const [file, format] of [["held.pdf", "application/pdf"], ["held.ps", "application/postscript"]]) {
      await page.selectOption("#print-target", desk);
      await page.selectOption("#print-format", format);
      await page.setInputFiles("#print-file", path.join(daemon.dir, file));
      await page.click("#print-submit");
      await notice(page, "Документ добавлен в очередь");
      await page.evaluate(() => notify(""));
    }
    await page.waitForFunction(() => document.querySelectorAll("#job-rows tr").length === 2);
    assert.deepEqual((await jobRows(page)).map((r) => r[1]), ["Ожидает выпуска", "Ожидает выпуска"]);
    assert.deepEqual(await page.$$eval(".stat-number", (l) => l.map((e) => e.textContent)), ["2", "2", "0"]);

    await page.goto(daemon.url + "/device/" + target);
    await h.settled(page);
    const shown = await page.evaluate(() => ({
      name: document.getElementById("device-name").textContent,
      status: document.getElementById("device-status").textContent,
      links: ["device-print", "device-scan", "device-scans", "device-release-form", "upload-panel",
        "print-default-form"].map((id) => !document.getElementById(id).hidden),
      target: [document.getElementById("print-target").value, document.getElementById("print-target").disabled],
      print: document.getElementById("device-print").getAttribute("href"),
    }));
    assert.deepEqual(shown, {
      name: "Lobby", status: "Вы вошли как dave@example.test. Действия доступны только в пределах ваших прав.",
      links: [true, false, true, true, true, false], target: [target, true], print: "/device/" + target,
    });
    assert.deepEqual((await jobRows(page)).map((r) => r[0]).sort(), ["held.pdf", "held.ps"]);
    await h.shot(page, "user-device-1440");

    await page.fill("#device-pin", "11112222");
    await page.click("#device-release-form button[type=submit]");
    await notice(page, "неверный код");
    await page.fill("#device-pin", "48151623");
    await page.click("#device-release-form button[type=submit]");
    await notice(page, "Выпущено ваших документов: 1. Несовместимые задания остались в очереди.");
    assert.equal(await page.inputValue("#device-pin"), "");
    // The PDF reaches the printer's spool as sent; the PostScript job waits.
    const deadline = Date.now() + 60000;
    const spooled = () => fs.readdirSync(printer.spool).filter((f) => f.endsWith("-held_pdf.pdf"));
    while (Date.now() < deadline && (spooled().length === 0 ||
      !fs.readFileSync(path.join(printer.spool, spooled()[0])).equals(document))) {
      await new Promise((r) => setTimeout(r, 100));
    }
    assert.equal(spooled().length, 1, fs.readdirSync(printer.spool).join(" "));
    assert.ok(fs.readFileSync(path.join(printer.spool, spooled()[0])).equals(document));
    await page.waitForFunction(() => [...document.querySelectorAll("#job-rows tr")]
      .some((tr) => tr.textContent.includes("held.pdf") && !tr.textContent.includes("Ожидает выпуска")));
    const rows = Object.fromEntries(await jobRows(page));
    assert.equal(rows["held.ps"], "Ожидает выпуска");

    // The next poll finds the right gone.
    await h.call(daemon, "PUT", "/api/printers/" + target + "/access", only(null));
    await page.clock.runFor(5000);
    await page.waitForFunction(() => document.getElementById("device-name").textContent === "Устройство недоступно");
    const gone = await page.evaluate(() => ["device-print", "device-scan", "device-scans", "device-release-form",
      "print-page"].map((id) => document.getElementById(id).hidden));
    assert.deepEqual(gone, [true, true, true, true, true]);
    assert.equal(await page.textContent("#device-status"), "Нет прав или устройство удалено. Обратитесь к администратору.");
    await h.closePage(page);
  });

test("on the device page an administrator sees only his own jobs there and his held ones", async () => {
  const id = await addPrinter("Hall", "socket://127.0.0.1:9", ["application/pdf"], only(null));
  const other = await addPrinter("Hall 2", "socket://127.0.0.1:9", ["application/pdf"], only(null));
  for (const [printerID, title] of [[id, "mine-here.pdf"], [other, "mine-elsewhere.pdf"]]) {
    await fetch(daemon.url + "/api/jobs?printer=" + printerID + "&title=" + title, { method: "POST",
      headers: { Authorization: "Bearer " + daemon.token, "Content-Type": "application/pdf" }, body: "%PDF-1.4\n" });
  }
  const page = await h.open(browser, daemon, { user: "local-admin", admin: true });
  await page.goto(daemon.url + "/device/" + id);
  await h.settled(page);
  assert.deepEqual((await jobRows(page)).map((r) => r[0]), ["mine-here.pdf"]);
  assert.deepEqual(await page.$$eval("#print-printers .row strong", (l) => l.map((e) => e.textContent)), ["Hall"]);
  await h.closePage(page);
});

test("a device that only scans for the user shows the scan link and his scans, no release and no print page",
  async () => {
    const id = await addPrinter("Copier", "socket://127.0.0.1:9", ["application/pdf"], only(null));
    const scanner = (await h.call(daemon, "POST", "/api/scanners", { name: "Copier scan", uri: "http://127.0.0.1:9/eSCL" })).id;
    await h.call(daemon, "PUT", "/api/printers/" + id + "/mobile",
      { scanner_id: scanner, scan_with_print: false, scan_access: { public: false, users: ["erin@example.test"], groups: [] } });
    const page = await h.open(browser, daemon, { user: "erin@example.test" });
    await page.goto(daemon.url + "/device/" + id);
    await h.settled(page);
    const shown = await page.evaluate(() => ["device-print", "device-scan", "device-scans", "device-release-form",
      "print-page"].map((x) => !document.getElementById(x).hidden));
    assert.deepEqual(shown, [false, true, true, false, false]);
    assert.equal(await page.getAttribute("#device-scan", "href"), "/scan?device=" + id);
    await page.click("#device-scan");
    await page.waitForURL(daemon.url + "/scan?device=" + id);
    await h.settled(page);
    assert.equal(await page.isVisible("#scan-page"), true);
    assert.equal(await page.isHidden("#device-release-form"), true);
    assert.deepEqual(await page.$$eval("#scan-target option", (l) => l.map((o) => [o.value, o.textContent])),
      [[scanner, "Copier scan"]]);
    assert.equal(await page.isDisabled("#scan-target"), true);
    await h.shot(page, "user-device-scan-390");
    await h.closePage(page);
  });
