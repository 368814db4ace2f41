"use strict";
// The domain pages over TLS as print.example.test, with a domain
// configuration whose Kerberos section names HTTP/print.example.test: key
// tables made by ktutil installed from the page, and the mail gateway's key
// checked by the daemon's own intake.
const assert = require("node:assert/strict");
const { execFileSync } = require("node:child_process");
const fs = require("node:fs");
const path = require("node:path");
const { after, before, describe, test } = require("node:test");
const h = require("./harness");

const HOST = "print.example.test";
let daemon;
let browser;

before(async () => {
  daemon = await h.startDaemon({ tls: true, publicURL: true, dns: HOST, domain: true, kerberos: true });
  browser = await h.launch(["--host-resolver-rules=MAP " + HOST + " 127.0.0.1"]);
});
after(() => h.end(browser, daemon));

// A key table made by ktutil holding an AES key of `principal`.
function keytab(principal) {
  const file = path.join(daemon.dir, principal.replace(/[^a-z]/gi, "-") + ".keytab");
  execFileSync("ktutil", [], {
    input: "addent -password -p " + principal + " -k 3 -e aes256-cts-hmac-sha1-96\nKeytab-Pass-1x\nwkt " + file + "\nquit\n",
    stdio: ["pipe", "ignore", "pipe"],
  });
  return file;
}

// A request to the daemon on the loopback address (the certificate names
// it too); resolves to [status, text].
async function request(method, route, options = {}) {
  const context = await browser.newContext({ ignoreHTTPSErrors: true });
  const answer = await context.request.fetch("https://127.0.0.1:" + daemon.port + route, Object.assign({ method },
    options));
  const result = [answer.status(), (await answer.text()).trim()];
  await context.close();
  return result;
}
const admin = { Authorization: "Bearer " + h.TOKEN };

async function adminPage(route, allow) {
  const page = await h.open(browser, daemon, { token: true, allow });
  await page.goto(daemon.url + route);
  await h.settled(page);
  return page;
}

describe("domain and SSO", () => {
  test("a ktutil key table installs; one for another SPN shows the daemon's reason; the size is checked in the page",
    async () => {
      const page = await adminPage("/security", ["400"]);
      assert.equal(await page.textContent("#sso-status"), "Ожидает keytab · EXAMPLE.TEST · HTTP/" + HOST);
      assert.equal(await page.isEnabled("#keytab-file"), true);

      const other = fs.readFileSync(keytab("HTTP/other.example.test@EXAMPLE.TEST"));
      const [status, reason] = await request("PUT", "/api/domain/keytab",
        { headers: Object.assign({ "Content-Type": "application/octet-stream" }, admin), data: other });
      assert.equal(status, 400);
      await page.setInputFiles("#keytab-file", { name: "other.keytab", mimeType: "application/octet-stream", buffer: other });
      assert.deepEqual(await h.noticeShown(page, () => page.click("#keytab-form button[type=submit]")),
        ["notice error", reason]);
      assert.equal(await page.textContent("#sso-status"), "Ожидает keytab · EXAMPLE.TEST · HTTP/" + HOST);

      // Exactly 1 MiB is sent (and refused by the daemon); a byte more
      // never leaves the page.
      const sent = [];
      page.on("request", (r) => {
        if (r.method() === "PUT") sent.push(new URL(r.url()).pathname + " " + r.headers()["content-type"]);
      });
      await page.setInputFiles("#keytab-file", { name: "big.keytab", mimeType: "", buffer: Buffer.alloc(1048576 + 1) });
      assert.deepEqual(await h.noticeShown(page, () => page.click("#keytab-form button[type=submit]")),
        ["notice error", "Нужен keytab до 1 МиБ"]);
      await page.setInputFiles("#keytab-file", { name: "big.keytab", mimeType: "", buffer: Buffer.alloc(1048576) });
      const whole = await h.noticeShown(page, () => page.click("#keytab-form button[type=submit]"));
      assert.equal(whole[0], "notice error");
      // The daemon read it all and found no key table in it.
      assert.ok(!["Нужен keytab до 1 МиБ", "keytab must be at most 1 MiB", ""].includes(whole[1]), whole[1]);
      assert.deepEqual(sent, ["/api/domain/keytab application/octet-stream"]);

      await page.setInputFiles("#keytab-file", keytab("HTTP/" + HOST + "@EXAMPLE.TEST"));
      assert.deepEqual(await h.noticeShown(page, () => page.click("#keytab-form button[type=submit]")),
        ["notice", "Keytab установлен"]);
      assert.equal(await page.textContent("#sso-status"), "Keytab установлен · EXAMPLE.TEST · HTTP/" + HOST);
      assert.equal(await page.inputValue("#keytab-file"), "");
      await h.shot(page, "admin-security-installed-1440");
      await h.closePage(page);
    });

  test("e-mail printing: the newest gateway key passes the intake's key check, the first gets 401", async () => {
    const closed = await h.freePort();
    const [, created] = await request("POST", "/api/printers", {
      headers: admin,
      data: { name: "Почта", uri: "ipp://127.0.0.1:" + closed + "/ipp/print", formats: ["application/pdf"] },
    });
    const printer = JSON.parse(created);
    const page = await adminPage("/mail");
    const keys = [];
    for (let i = 0; i < 2; i++) {
      await page.check("#email-print-enabled");
      await page.check("#email-print-rotate");
      assert.deepEqual(await h.noticeShown(page, () => page.click("#email-print-form button[type=submit]")),
        ["notice", "Приём email настроен"]);
      const block = await page.textContent("#inbox-credentials pre");
      keys.push(block.split("\n")[1]);
      await page.click("#inbox-dialog .dialog-actions .close-dialog");
    }
    assert.notEqual(keys[0], keys[1]);
    assert.equal(await page.textContent("#email-print-status"), "Ключ шлюза настроен.");
    await page.reload();
    await h.settled(page);
    assert.deepEqual(await page.evaluate(() => [document.getElementById("email-print-enabled").checked,
      document.getElementById("email-print-target").value, document.getElementById("email-print-status").textContent]),
    [true, printer.id, "Ключ шлюза настроен."]);
    await h.closePage(page);

    const intake = (key) => request("POST", "/mail/incoming", { headers: { Authorization: "Bearer " + key }, data: "x" });
    assert.deepEqual(await intake(keys[0]), [401, "gateway authentication required"]);
    // Past the key check: the next refusal is about the sender.
    assert.deepEqual(await intake(keys[1]), [400, "authenticated envelope sender required"]);
  });
});
