"use strict";
// The administration pages and their two dialogs at the harness's widths:
// screenshots, and on a phone no sideways scrolling and controls at least
// 44 px high.
const assert = require("node:assert/strict");
const { after, before, describe, test } = require("node:test");
const h = require("./harness");

let daemon;
let browser;

before(async () => {
  daemon = await h.startDaemon();
  browser = await h.launch();
});
after(() => h.end(browser, daemon));

describe("layout", () => {
  const pages = ["scan-inboxes", "watermarks", "protection", "mail", "security", "diagnostics"];
  test("every page at the harness's widths; on a phone nothing scrolls sideways and controls are 44 px high",
    async () => {
      await h.call(daemon, "POST", "/api/scan-inboxes", { name: "Бухгалтерия, 3 этаж", owner: "local-admin",
        enabled: true, webdav: true, ftps: true, ftp: false, max_mib: 20 });
      for (const width of [1440, 1024, 390]) {
        const viewport = { width, height: width === 390 ? 844 : 900 };
        const page = await h.open(browser, daemon, { token: true, viewport });
        for (const key of pages) {
          await page.goto(daemon.url + "/" + key);
          await h.settled(page);
          await h.shot(page, "admin-page-" + key + "-" + width);
          if (width !== 390) continue;
          const got = await page.evaluate(() => {
            const wide = document.documentElement.scrollWidth > document.documentElement.clientWidth;
            const low = [...document.querySelectorAll(".admin-page button, .admin-page input, .admin-page select, "
              + ".admin-page textarea")].filter((e) => e.offsetParent !== null && e.type !== "checkbox")
              .filter((e) => e.getBoundingClientRect().height < 44).map((e) => e.id || e.textContent);
            return { wide, low };
          });
          assert.deepEqual(got, { wide: false, low: [] }, key);
        }
        await page.goto(daemon.url + "/scan-inboxes");
        await h.settled(page);
        await page.click("#receiver-add");
        await page.waitForSelector("#receiver-dialog[open]");
        await h.shot(page, "admin-dialog-receiver-" + width);
        await page.click("#receiver-dialog .close-dialog");
        await page.evaluate(() => {
          receiverData = { webdav_base: "http://127.0.0.1:8631/inbox/", ftp: { config: { listen: "0.0.0.0:2121" } } };
          showReceiverSecret({ id: "d1", name: "Бухгалтерия", owner: "local-admin", password: "example-password",
            webdav: true, ftps: true });
        });
        await h.shot(page, "admin-dialog-receiver-secret-" + width);
        await h.closePage(page);
      }
    });
});
