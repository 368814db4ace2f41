"use strict";
// Sign-in of domain users against a Samba domain controller: the directory
// form and the Windows button (Negotiate with bob's Kerberos tickets), with
// both optional controls shown; a default printer assigned to bob's group. The daemon and Chromium run inside the
// controller's network namespace, the daemon over TLS as print.example.test.
const assert = require("node:assert/strict");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { after, before, describe, test } = require("node:test");
const h = require("./harness");

let dc;
let daemon;
let browser;
let dir;

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), "zivudez-console-dc-"));
  dc = await h.startPeer("samba-dc", dir);
  if (dc.skip) return;
  daemon = await h.startDaemon({ tls: true, publicURL: true, dns: "print.example.test",
    domainConfig: dc.domain_config, wrap: ["ip", "netns", "exec", dc.ns] });
  browser = await h.launchProfile(["--auth-server-allowlist=print.example.test",
    "--host-resolver-rules=MAP print.example.test 127.0.0.1"],
  { KRB5_CONFIG: dc.krb5_config, KRB5CCNAME: dc.ccache }, dc.ns);
});
after(async () => {
  await h.end(browser, daemon, dc);
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

// A sign-in page in the profile, with no session from an earlier test.
async function loginPage() {
  await browser.clearCookies();
  const page = h.watch(await h.newPage(browser), ["401"]);
  await page.goto(daemon.url + "/login?next=%2Fscan");
  await h.settled(page);
  await page.waitForFunction(() => !document.getElementById("sso-login").hidden);
  return page;
}

describe("domain sign-in", () => {
  test("a DC user signs in by the directory form; a wrong password shows the daemon's text", async (t) => {
    if (dc.skip) return t.skip(dc.skip);
    const page = await loginPage();
    assert.equal(await page.isVisible("#login-mode"), true);
    await page.selectOption("#login-mode", "domain");
    assert.equal(await page.isHidden("#token"), true);
    assert.deepEqual(await page.evaluate(() => ["token", "domain-user", "domain-password"]
      .map((id) => document.getElementById(id).required)), [false, true, true]);
    await page.fill("#domain-user", "bob");
    await page.fill("#domain-password", "not-" + dc.users.bob);
    await page.click("#login-form button[type=submit]");
    await page.waitForFunction(() => document.getElementById("login-error").textContent !== "");
    assert.equal(await page.textContent("#login-error"), "Неверные данные входа или доступ к Zivudez не разрешён");
    await page.fill("#domain-password", dc.users.bob);
    await page.click("#login-form button[type=submit]");
    await page.waitForURL(daemon.url + "/scan");
    await h.settled(page);
    assert.match(await page.textContent("#account-name"), /bob/);
    assert.equal(await page.textContent("#account-role"), "Пользователь домена");
    assert.equal(await page.inputValue("#domain-password"), "");
    await h.closePage(page);
  });

  test("the Windows button signs bob in with his tickets and fails with the daemon's text without them",
    async (t) => {
      if (dc.skip) return t.skip(dc.skip);
      const cache = dc.ccache.replace(/^FILE:/, "");
      const page = await loginPage();
      // Without a ticket cache Chromium sends no token: the daemon's answer.
      fs.renameSync(cache, cache + ".away");
      try {
        await page.click("#sso-login");
        await page.waitForFunction(() => document.getElementById("login-error").textContent !== "");
      } finally {
        fs.renameSync(cache + ".away", cache);
      }
      assert.equal(await page.textContent("#login-error"), "Windows Kerberos authentication required");
      assert.equal(page.url(), daemon.url + "/login?next=%2Fscan");
      assert.equal(await page.isEnabled("#sso-login"), true);

      await page.click("#sso-login");
      await page.waitForURL(daemon.url + "/scan");
      await h.settled(page);
      assert.match(await page.textContent("#account-name"), /bob/);
      assert.equal(await page.textContent("#account-role"), "Пользователь домена");
      const [cookie] = (await browser.cookies(daemon.url)).filter((c) => c.name === "zivudez_session");
      assert.deepEqual([cookie.secure, cookie.httpOnly, cookie.sameSite], [true, true, "Strict"]);
      await h.closePage(page);
    });

  test("with both controls shown the form is walked by Tab and a DC user signs in by keyboard", async (t) => {
    if (dc.skip) return t.skip(dc.skip);
    const page = await loginPage();
    assert.deepEqual(await h.tabWalk(page, 5), ["/login", "#login-mode", "#token", "button Войти", "#sso-login"]);
    await h.tabWalk(page, 3, "Shift+Tab");
    await page.keyboard.press("ArrowDown");
    assert.equal(await page.inputValue("#login-mode"), "domain");
    assert.deepEqual(await h.tabWalk(page, 4), ["#domain-user", "#domain-password", "button Войти", "#sso-login"]);
    await h.tabWalk(page, 3, "Shift+Tab");
    await page.keyboard.type("bob");
    await page.keyboard.press("Tab");
    await page.keyboard.type(dc.users.bob);
    await page.keyboard.press("Enter");
    await page.waitForURL(daemon.url + "/scan");
    await h.settled(page);
    assert.match(await page.textContent("#account-name"), /bob/);
    await h.closePage(page);
  });
});

// One call with the administrator's token from inside the page (the daemon
// is reachable only inside the namespace).
function call(page, method, route, body) {
  return page.evaluate(async ([token, m, r, b]) => {
    const response = await fetch(r, { method: m, body: b === undefined ? undefined : JSON.stringify(b),
      headers: { Authorization: "Bearer " + token, "Content-Type": "application/json" } });
    const text = await response.text();
    if (!response.ok) throw new Error(m + " " + r + ": " + response.status + " " + text);
    return text ? JSON.parse(text) : null;
  }, [daemon.token, method, route, body]);
}

describe("a domain user's default printer", () => {
  test("a group's default printer is preselected with its source; a pick lasts until the upload", async (t) => {
    if (dc.skip) return t.skip(dc.skip);
    const group = JSON.parse(fs.readFileSync(dc.domain_config, "utf8")).allowed_group_dn;
    const page = await loginPage();
    const access = { public: false, users: [], groups: [group] };
    const add = async (name, paused) => {
      const id = (await call(page, "POST", "/api/printers",
        { name, uri: "socket://127.0.0.1:9", formats: ["application/pdf"], paused })).id;
      await call(page, "PUT", "/api/printers/" + id + "/access", access);
      return id;
    };
    const team = await add("Team", true);
    const other = await add("Other", true);
    await call(page, "PUT", "/api/print-default-rules", [{ kind: "group", subject: group, printer_id: team }]);

    await page.selectOption("#login-mode", "domain");
    await page.fill("#domain-user", "bob");
    await page.fill("#domain-password", dc.users.bob);
    await page.click("#login-form button[type=submit]");
    await page.waitForURL(daemon.url + "/scan");
    await page.goto(daemon.url + "/print");
    await h.settled(page);
    assert.equal(await page.textContent("#print-default-status"), "Сейчас: Team — назначил администратор для вашей группы.");
    assert.equal(await page.inputValue("#print-default-choice"), "");
    assert.equal(await page.inputValue("#print-target"), team);

    await page.selectOption("#print-target", other);
    await page.click("#refresh-print");
    await page.waitForFunction(() => !document.getElementById("refresh-print").disabled);
    assert.equal(await page.inputValue("#print-target"), other);
    await page.setInputFiles("#print-file", { name: "team.pdf", mimeType: "application/pdf", buffer: Buffer.from("%PDF-1.4\n") });
    await page.click("#print-submit");
    await page.waitForFunction(() => document.getElementById("notice").textContent === "Документ добавлен в очередь");
    await page.waitForFunction(() => document.querySelectorAll("#job-rows tr").length === 1);
    assert.deepEqual(await page.$eval("#job-rows tr", (tr) => [tr.querySelector("strong").textContent,
      tr.children[1].textContent]), ["team.pdf", "Other"]);
    assert.equal(await page.inputValue("#print-target"), team);
    await h.closePage(page);
  });
});
