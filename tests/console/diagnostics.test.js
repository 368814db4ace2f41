"use strict";
// SMTP settings and connection tests from the console against real peers:
// aiosmtpd with STARTTLS and AUTH, whose test CA is the daemon's only trust
// (bind-mounted over the system bundle, the daemon as root under
// unshare --mount), ippeveprinter, the eSCL fake, a closed port and a
// listener that never answers.
const assert = require("node:assert/strict");
const fs = require("node:fs");
const net = require("node:net");
const os = require("node:os");
const path = require("node:path");
const { after, before, describe, test } = require("node:test");
const h = require("./harness");

let dir;
let smtp;
let smtpSkip;
let printer;
let scanner;
let silent;
let daemon;
let browser;

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), "zivudez-console-diag-"));
  smtp = await h.startPeer("aiosmtpd", dir, "auth");
  fs.writeFileSync(path.join(dir, "printer.conf"), 'ATTR text printer-make-and-model "Zivudez Test Model"\n');
  printer = await h.startPeer("ippeveprinter", path.join(dir, "printer.conf"));
  scanner = await h.startPeer("escl");
  // Accepts and never answers.
  silent = net.createServer(() => {});
  await new Promise((resolve) => silent.listen(0, "127.0.0.1", resolve));
  // The bind mount needs root; without it the SMTP test is skipped.
  smtpSkip = smtp.skip || h.needsRoot("mounting a CA bundle");
  daemon = await h.startDaemon(smtpSkip ? {} : { caBundle: smtp.ca });
  browser = await h.launch();
});
after(async () => {
  await h.end(browser, daemon);
  if (silent) {
    silent.close();
    for (const socket of silentSockets) socket.destroy();
  }
  await h.end(scanner, printer, smtp);
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});
const silentSockets = [];

async function adminPage(route, allow) {
  const page = await h.open(browser, daemon, { token: true, allow });
  await page.goto(daemon.url + route);
  await h.settled(page);
  return page;
}

// The report in a result area once it has one: summary class, and per
// step its class, mark and message, and code.
async function reportIn(page, area) {
  await page.waitForFunction((a) => {
    const e = document.querySelector(a);
    return e && !e.hasAttribute("aria-busy") && e.querySelector(".diagnostic-summary, .error-text");
  }, area, { timeout: 60000 });
  return page.evaluate((a) => {
    const e = document.querySelector(a);
    const summary = e.querySelector(".diagnostic-summary");
    return {
      summary: summary ? summary.className : e.textContent,
      steps: [...e.querySelectorAll("li")].map((li) => [li.className, li.querySelector("strong").textContent,
        li.lastChild.textContent.replace(/^Код: /, "")]),
    };
  }, area);
}
const codes = (report) => report.steps.map((s) => s[2]);

describe("mail and connection tests", () => {
  test("SMTP saved to aiosmtpd; saved again with an empty password keeps it; the SMTP test passes its four steps",
    async (t) => {
      if (smtpSkip) return t.skip(smtpSkip);
      const page = await adminPage("/mail");
      assert.deepEqual(await page.evaluate(() => ["smtp-host", "smtp-port", "smtp-max", "smtp-password"]
        .map((id) => document.getElementById(id).value)), ["", "587", "20", ""]);
      await page.check("#smtp-enabled");
      await page.fill("#smtp-host", " 127.0.0.1 ");
      await page.fill("#smtp-port", String(smtp.port));
      await page.selectOption("#smtp-mode", "starttls");
      await page.fill("#smtp-from", "zivudez@corp.example");
      await page.fill("#smtp-user", smtp.username);
      await page.fill("#smtp-password", smtp.password);
      await page.fill("#smtp-domains", "corp.example\n\n example.test \n");
      await page.fill("#smtp-max", "20");
      assert.deepEqual(await h.noticeShown(page, () => page.click("#smtp-form button[type=submit]")), ["notice", "SMTP сохранён"]);
      const shown = () => page.evaluate(() => [document.getElementById("smtp-password").value,
        document.getElementById("smtp-secret-status").textContent, document.getElementById("smtp-host").value,
        document.getElementById("smtp-domains").value]);
      assert.deepEqual(await shown(), ["", "Пароль сохранён и не отображается.", "127.0.0.1", "corp.example\nexample.test"]);
      assert.deepEqual(await h.noticeShown(page, () => page.click("#smtp-form button[type=submit]")), ["notice", "SMTP сохранён"]);
      assert.deepEqual(await shown(), ["", "Пароль сохранён и не отображается.", "127.0.0.1", "corp.example\nexample.test"]);
      await page.goto(daemon.url + "/diagnostics");
      await h.settled(page);
      const card = '#diagnostic-services article[data-kind="smtp"]';
      await page.click(card + " button");
      // AUTH passes with the password kept from the first save.
      const report = await reportIn(page, card + " .diagnostic-result");
      assert.equal(report.summary, "diagnostic-summary warning");
      assert.deepEqual(report.steps.map((s) => [s[0], s[2]]), [["ok", "smtp_tcp"], ["ok", "smtp_tls"],
        ["ok", "smtp_auth"], ["warning", "smtp_delivery_unchecked"]]);
      assert.match(report.steps[0][1], /^✓ /);
      assert.match(report.steps[3][1], /^! /);
      await h.shot(page, "admin-diagnostics-smtp-1440");
      await h.closePage(page);
    });

  test("device checks: ippeveprinter, a closed socket port, the eSCL fake; a silent IPP printer keeps every control disabled",
    async (t) => {
      if (printer.skip) return t.skip(printer.skip);
      const closed = await h.freePort();
      const add = (name, uri) => h.call(daemon, "POST", "/api/printers", { name, uri, formats: ["application/pdf"] });
      const ipp = await add("Офис", printer.uri);
      const socket = await add("Склад", "socket://127.0.0.1:" + closed);
      const quiet = await add("Тихий", "ipp://127.0.0.1:" + silent.address().port + "/ipp/print");
      silent.on("connection", (s) => silentSockets.push(s));
      const escl = await h.call(daemon, "POST", "/api/scanners", { name: "Сканер", uri: scanner.uri });

      const page = await adminPage("/diagnostics", ["429"]);
      const options = await page.evaluate(() => [...document.getElementById("diagnostic-target").options]
        .map((o) => [o.value, o.textContent]));
      assert.deepEqual(options[0], ["", "Выберите устройство"]);
      for (const [value, title] of [["printer:" + ipp.id, "Принтер · Офис"], ["printer:" + socket.id, "Принтер · Склад"],
        ["scanner:" + escl.id, "Сканер · Сканер"]]) {
        assert.ok(options.some((o) => o[0] === value && o[1] === title), JSON.stringify(options));
      }
      const result = "#diagnostic-device-result";
      assert.deepEqual(await h.noticeShown(page, () => page.click("#diagnostic-device-run")),
        ["notice error", "Выберите устройство"]);

      const run = async (value) => {
        await page.selectOption("#diagnostic-target", value);
        assert.equal(await page.textContent(result), "", "a new choice clears the result");
        await page.click("#diagnostic-device-run");
        return reportIn(page, result);
      };
      assert.deepEqual(codes(await run("printer:" + ipp.id)).slice(0, 2), ["printer_ipp", "printer_print_unchecked"]);
      const refused = await run("printer:" + socket.id);
      assert.equal(refused.summary, "diagnostic-summary error");
      assert.ok(codes(refused).includes("printer_tcp_refused"), JSON.stringify(refused));
      assert.ok(codes(await run("scanner:" + escl.id)).includes("scanner_capabilities"));

      // While the silent printer's check runs, nothing else can start.
      await page.selectOption("#diagnostic-target", "printer:" + quiet.id);
      await page.click("#diagnostic-device-run");
      await page.waitForFunction(() => document.getElementById("diagnostic-device-result").hasAttribute("aria-busy"));
      assert.deepEqual(await page.evaluate(() => [document.getElementById("diagnostic-device-result").textContent,
        [...document.querySelectorAll("#diagnostics-page button, #diagnostic-target")].map((b) => b.disabled)]),
      ["Проверка выполняется…", [true, true, true, true, true]]);
      await page.waitForTimeout(1500);
      assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll("#diagnostics-page button, #diagnostic-target")]
        .map((b) => b.disabled)), [true, true, true, true, true]);
      const silentReport = await reportIn(page, result);
      assert.equal(silentReport.summary, "diagnostic-summary error");
      assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll("#diagnostics-page button, #diagnostic-target")]
        .map((b) => b.disabled)), [false, false, false, false, false]);
      await h.shot(page, "admin-diagnostics-devices-1440");
      await h.closePage(page);
    });
});
