"use strict";
// Scan inbox destinations from the console over TLS, with the public URL
// https://print.example.test:PORT: the one-time parameters a device is set
// up with, used as shown by curl as the device over WebDAV and over FTPS
// once the FTP form has started the receiver; password changes and the
// daemon's refusals in the destination dialog.
const assert = require("node:assert/strict");
const { execFile } = require("node:child_process");
const fs = require("node:fs");
const path = require("node:path");
const { after, before, describe, test } = require("node:test");
const h = require("./harness");

const HOST = "print.example.test";
let daemon;
let browser;
let pdf;

before(async () => {
  daemon = await h.startDaemon({ tls: true, publicURL: true, dns: HOST });
  browser = await h.launch(["--host-resolver-rules=MAP " + HOST + " 127.0.0.1"]);
  pdf = path.join(daemon.dir, "scan.pdf");
  fs.writeFileSync(pdf, "%PDF-1.4\n% a device's scan\n" + "x".repeat(800) + "\n%%EOF\n");
});
after(() => h.end(browser, daemon));

// curl as the device: resolves to [exit code, HTTP or FTP code].
function curl(args) {
  return new Promise((resolve) => {
    execFile("curl", ["-sS", "-o", "/dev/null", "-w", "%{response_code}", "--max-time", "30", "--cacert", daemon.tls.ca,
      "--resolve", HOST + ":" + daemon.port + ":127.0.0.1", ...args], (error, stdout) => {
      resolve([error ? error.code : 0, stdout.trim()]);
    });
  });
}

// The device's values read from a parameters block.
function values(block) {
  const out = {};
  for (const line of block.split("\n")) {
    const at = line.indexOf(": ");
    if (at > 0) out[line.slice(0, at)] = line.slice(at + 2);
  }
  return out;
}

const text = (page, selector) => page.evaluate((s) => document.querySelector(s).textContent, selector);
async function secretAfter(page, fn) {
  await fn();
  await page.waitForSelector("#receiver-secret-dialog[open]");
  const block = await text(page, "#receiver-secret");
  await page.click("#receiver-secret-dialog .dialog-actions .close-dialog");
  return block;
}

describe("scan inboxes", () => {
  let page;
  let destination;
  let password;
  let ftpPort;

  test("the FTP form starts the receiver on a free port with the daemon's certificate", async () => {
    page = await h.open(browser, daemon, { token: true, allow: ["400"] });
    await page.goto(daemon.url + "/scan-inboxes");
    await h.settled(page);
    assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll("#receiver-list .empty > *")]
      .map((e) => e.textContent)), ["", "Нет назначений", "Создайте назначение и перенесите параметры в адресную книгу МФУ."]);
    ftpPort = await h.freePort();
    const passive = await h.freePort();
    await page.check("#receiver-ftp-enabled");
    await page.fill("#receiver-listen", " 127.0.0.1:" + ftpPort + " ");
    await page.fill("#receiver-passive-min", String(passive));
    await page.fill("#receiver-passive-max", String(passive));
    await page.fill("#receiver-networks", " 127.0.0.0/8 \n\n10.0.0.0/8\n");
    assert.equal(await h.noticeAfter(page, () => page.click("#receiver-ftp-form button[type=submit]")),
      "Настройки FTP применены");
    assert.equal(await text(page, "#receiver-ftp-status"),
      "Слушает 127.0.0.1:" + ftpPort + " · TLS-сертификат доступен");
    const stored = (await api("GET", "scan-inboxes")).ftp.config;
    assert.deepEqual([stored.enabled, stored.listen, stored.passive_min, stored.passive_max, stored.allowed_networks,
      stored.allow_plain_ftp], [true, "127.0.0.1:" + ftpPort, passive, passive, ["127.0.0.0/8", "10.0.0.0/8"], false]);
    // A bad listen address is the daemon's to refuse.
    await page.fill("#receiver-listen", "localhost:" + ftpPort);
    assert.equal(await h.noticeAfter(page, () => page.click("#receiver-ftp-form button[type=submit]")),
      "нужен IP:порт FTP, например 0.0.0.0:2121");
    await page.reload();
    await h.settled(page);
    assert.equal(await page.inputValue("#receiver-listen"), "127.0.0.1:" + ftpPort);
    assert.equal(await page.inputValue("#receiver-networks"), "127.0.0.0/8\n10.0.0.0/8");
  });

  test("a new destination shows its parameters once; curl uploads with exactly those over WebDAV and FTPS",
    async () => {
      await page.click("#receiver-add");
      await page.waitForSelector("#receiver-dialog[open]");
      assert.deepEqual(await page.evaluate(() => [document.getElementById("receiver-dialog-title").textContent,
        ...["receiver-name", "receiver-owner", "receiver-max"].map((id) => document.getElementById(id).value),
        ...["receiver-enabled", "receiver-dav", "receiver-ftps", "receiver-ftp"].map((id) => document.getElementById(id).checked),
        document.getElementById("receiver-scanner").disabled, document.getElementById("receiver-scanner").value,
        document.getElementById("receiver-scanner").options[0].textContent]),
      ["Новое назначение", "", "local-admin", "20", true, true, true, false, false, "", "Новое устройство только для приёма"]);
      assert.match(await text(page, "#receiver-domain-help"), /^Домен ещё не настроен/);
      await page.fill("#receiver-name", "  Бухгалтерия  ");
      const block = await secretAfter(page, () => page.click("#receiver-form button[type=submit]"));
      destination = (await api("GET", "scan-inboxes")).destinations[0];
      const id = destination.id;
      const shown = values(block);
      password = shown["Пароль"];
      assert.ok(password && password.length >= 16, block);
      const base = "https://" + HOST + ":" + daemon.port + "/inbox/";
      assert.equal(block, ["Назначение: Бухгалтерия", "Получатель: local-admin", "Логин: " + id, "Пароль: " + password,
        "WebDAV URL: " + base + id + "/", "WebDAV папка: /inbox/" + id + "/", "FTP/FTPS сервер: " + HOST,
        "Управляющий порт: " + ftpPort, "Папка: /", "Режим: PASV / EPSV", "FTPS: explicit TLS, AUTH TLS, PROT P"]
        .join("\n"));
      // The card: the same block without the password, never fetched again.
      const card = "#receiver-list .receiver-card";
      assert.equal(await text(page, card + " h3"), "Бухгалтерия");
      assert.equal(await text(page, card + " p"), "local-admin · Включено · WebDAV / FTPS");
      assert.equal(await text(page, card + " pre"), block.replace("Пароль: " + password,
        "Пароль сохранён; для нового пароля нажмите «Сменить пароль»."));
      await h.shot(page, "admin-scan-inboxes-card-1440");

      const user = shown["Логин"] + ":" + password;
      assert.deepEqual(await curl(["-u", user, "-T", pdf, shown["WebDAV URL"] + "webdav.pdf"]), [0, "201"]);
      const ftps = "ftp://" + shown["FTP/FTPS сервер"] + ":" + shown["Управляющий порт"] + shown["Папка"] + "ftps.pdf";
      const resolve = ["--resolve", HOST + ":" + ftpPort + ":127.0.0.1"];
      assert.deepEqual(await curl([...resolve, "--ssl-reqd", "--ftp-pasv", "-u", user, "-T", pdf, ftps]), [0, "226"]);
      await page.reload();
      await h.settled(page);
      assert.match(await text(page, card + " .receipt"), /^Последний приём: .+ · ftps$/);
    });

  test("a new password is shown once and the old one gets 401", async () => {
    const card = "#receiver-list .receiver-card";
    const block = await secretAfter(page, () => page.click(card + " button:has-text('Сменить пароль')"));
    const fresh = values(block)["Пароль"];
    assert.ok(fresh && fresh !== password, block);
    const url = values(block)["WebDAV URL"] + "again.pdf";
    assert.deepEqual(await curl(["-u", destination.id + ":" + password, "-T", pdf, url]), [0, "401"]);
    assert.deepEqual(await curl(["-u", destination.id + ":" + fresh, "-T", pdf, url]), [0, "201"]);
  });

  test("editing keeps the device; the daemon's refusals show in the dialog; protocols change the block", async () => {
    const card = "#receiver-list .receiver-card";
    const edit = async () => {
      await page.click(card + " button:has-text('Настроить')");
      await page.waitForSelector("#receiver-dialog[open]");
    };
    const submit = () => page.click("#receiver-form button[type=submit]");
    await edit();
    assert.deepEqual(await page.evaluate(() => [document.getElementById("receiver-dialog-title").textContent,
      document.getElementById("receiver-scanner").disabled, document.getElementById("receiver-scanner").value,
      document.getElementById("receiver-error").textContent]), ["Настройка назначения", true, destination.scanner_id, ""]);
    for (const id of ["#receiver-dav", "#receiver-ftps", "#receiver-ftp"]) await page.uncheck(id);
    await submit();
    await page.waitForFunction(() => document.getElementById("receiver-error").textContent !== "");
    assert.equal(await text(page, "#receiver-error"), "выберите хотя бы один протокол");
    await page.check("#receiver-ftp");
    await page.fill("#receiver-owner", "not an owner");
    await submit();
    await page.waitForFunction(() => document.getElementById("receiver-error").textContent !== "выберите хотя бы один протокол");
    assert.equal(await text(page, "#receiver-error"), "нужны название, UPN пользователя или local-admin и размер 1–100 МиБ");
    await page.fill("#receiver-owner", "local-admin");
    assert.equal(await h.noticeAfter(page, submit), "Назначение сохранено");
    assert.equal(await page.isVisible("#receiver-dialog"), false);
    assert.match(await text(page, card + " pre"), /\nFTP без TLS$/);
    assert.equal(await text(page, card + " p"), "local-admin · Включено · FTP");
    await edit();
    assert.equal(await text(page, "#receiver-error"), "");
    await page.check("#receiver-ftps");
    await h.noticeAfter(page, submit);
    assert.match(await text(page, card + " pre"), /\nРежим: PASV \/ EPSV\nFTPS: explicit TLS, AUTH TLS, PROT P$/);
    assert.doesNotMatch(await text(page, card + " pre"), /WebDAV/);
    await h.closePage(page);
  });

  test("a listen address without a colon shows whole as the control port", async () => {
    const p = await h.open(browser, daemon, { token: true });
    await p.goto(daemon.url + "/scan-inboxes");
    await h.settled(p);
    const block = await p.evaluate(() => {
      receiverData = { webdav_base: "https://print.example.test:8443/inbox/", ftp: { config: { listen: "2121" } } };
      return receiverParameters({ id: "d", name: "n", owner: "local-admin", ftp: true }, false);
    });
    assert.match(block, /\nУправляющий порт: 2121\n/);
    await h.closePage(p);
  });
});

// The daemon's REST API as the administrator over TLS on the loopback
// address (the certificate names it too).
async function api(method, route) {
  const context = await browser.newContext({ ignoreHTTPSErrors: true });
  const answer = await context.request.fetch("https://127.0.0.1:" + daemon.port + "/api/" + route,
    { method, headers: { Authorization: "Bearer " + h.TOKEN } });
  const body = await answer.json();
  await context.close();
  return body;
}
