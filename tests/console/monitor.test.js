"use strict";
// The administrators' monitoring banner from the daemon's own polls of an
// ippeveprinter whose toner is nearly empty.
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { after, before, test } = require("node:test");
const h = require("./harness");

let daemon;
let browser;
let printer;
let printerID;

before(async () => {
  daemon = await h.startDaemon({ domain: true });
  const attributes = path.join(daemon.dir, "markers.conf");
  fs.writeFileSync(attributes, 'ATTR text printer-make-and-model "Zivudez Test Model"\n' +
    'ATTR name marker-names "Black Toner"\nATTR keyword marker-types toner\nATTR integer marker-levels 3\n');
  printer = await h.startPeer("ippeveprinter", attributes);
  browser = await h.launch();
});
after(() => h.end(browser, printer, daemon));

const monitoring = (enabled) => ({
  enabled, method: "ipp", interval_seconds: 3600, snmp_port: 161, snmp_version: "2c", community: "public",
  warning_percent: 20, critical_percent: 5,
});

async function banner(page) {
  return page.evaluate(() => {
    const b = document.getElementById("monitor-banner");
    return b.hidden ? null : [b.className, document.getElementById("monitor-banner-link").textContent,
      document.getElementById("monitor-banner-link").getAttribute("href")];
  });
}

test("a polled critical alert shows the banner; acknowledged it still counts; monitoring off hides it",
  async (t) => {
    if (printer.skip) return t.skip(printer.skip);
    printerID = (await h.call(daemon, "POST", "/api/printers",
      { name: "Office", uri: printer.uri, formats: ["application/pdf"] })).id;
    await h.call(daemon, "PUT", "/api/printers/" + printerID + "/monitoring", monitoring(true));
    const polled = await h.call(daemon, "POST", "/api/printers/" + printerID + "/monitoring/poll");
    assert.deepEqual(polled.alerts.map((a) => [a.severity, a.active]), [["critical", true]]);

    // A user never sees it, nor asks for it.
    const user = await h.open(browser, daemon, { user: "alice" });
    await user.goto(daemon.url + "/print");
    await h.settled(user);
    assert.equal(await banner(user), null);
    await h.closePage(user);

    const page = await h.open(browser, daemon, { user: "boss", admin: true });
    await page.clock.install();
    await page.goto(daemon.url + "/clients");
    await page.waitForFunction(() => !document.getElementById("monitor-banner").hidden);
    const shown = ["monitor-alert critical", "Требуют внимания: 1 предупреждений по принтерам →", "/settings#monitor"];
    assert.deepEqual(await banner(page), shown);
    await h.shot(page, "admin-banner-1440");

    await h.call(daemon, "POST", "/api/printers/" + printerID + "/monitoring/ack", { id: polled.alerts[0].id });
    await page.reload();
    await page.waitForFunction(() => !document.getElementById("monitor-banner").hidden);
    assert.deepEqual(await banner(page), shown);

    // The 60 s refresh runs with a dialog open and hides the banner once
    // monitoring is off.
    await page.evaluate(() => showCredentials("x"));
    await h.call(daemon, "PUT", "/api/printers/" + printerID + "/monitoring", monitoring(false));
    await page.clock.runFor(60000);
    await page.waitForFunction(() => document.getElementById("monitor-banner").hidden);
    await h.closePage(page);
  });
