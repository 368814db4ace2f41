"use strict";
// The settings page's printers and catalogue against a daemon over TLS with a
// public URL, whose PPD catalogue zivudez-ppds filled before its start from
// an archive built here: printer cards and their dialogs, terminal keys used
// by curl, the QR label decoded by zbarimg, the catalogue's search and counts.
const assert = require("node:assert/strict");
const crypto = require("node:crypto");
const { execFileSync, spawnSync } = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { after, before, describe, test } = require("node:test");
const h = require("./harness");

const DNS = "print.example.test";
const PPDS = process.env.ZIVUDEZ_PPDS || path.resolve(__dirname, "../../build/asan/bin/zivudez-ppds");
const ppd = (maker, model, extra = "") =>
  '*PPD-Adobe: "4.3"\n*Manufacturer: "' + maker + '"\n*NickName: "' + model + '"\n' + extra;
const PS_PPD = ppd("Zeta", "Zeta Laser PS");
const FILTER_PPD = ppd("Zeta", "Zeta Color Filter",
  '*cupsFilter2: "application/vnd.cups-postscript application/vnd.cups-postscript 0 zeta-alpha"\n' +
  '*cupsFilter2: "application/vnd.cups-pdf application/vnd.cups-postscript 50 zeta-beta"\n');
const FILLERS = 1000;

let daemon;
let browser;
let dir;

before(async () => {
  // An OpenPrinting-style archive: the two profiles above and enough others
  // that the count needs a digit group.
  dir = fs.mkdtempSync(path.join(os.tmpdir(), "zivudez-console-settings-"));
  const tree = path.join(dir, "tree", "db");
  fs.mkdirSync(tree, { recursive: true });
  fs.writeFileSync(path.join(tree, "zeta-ps.ppd"), PS_PPD);
  fs.writeFileSync(path.join(tree, "zeta-filter.ppd"), FILTER_PPD);
  for (let i = 0; i < FILLERS; i++) fs.writeFileSync(path.join(tree, "acme-" + i + ".ppd"), ppd("Acme", "Acme Model " + i));
  const archive = path.join(dir, "foomatic.tar.gz");
  execFileSync("tar", ["-czf", archive, "-C", path.join(dir, "tree"), "db"]);
  execFileSync(PPDS, ["-dir", path.join(dir, "data", "ppds"), "-archive", archive], { stdio: "pipe" });
  daemon = await h.startDaemon({ dir, tls: true, publicURL: true, dns: DNS });
  browser = await h.launch(["--host-resolver-rules=MAP " + DNS + " 127.0.0.1"]);
});
after(() => h.end(browser, daemon));

const ERRORS = ["status of 400", "status of 404", "status of 409"];

async function settingsPage(options = {}) {
  const page = await h.open(browser, daemon, Object.assign({ user: "local-admin", admin: true, allow: ERRORS }, options));
  if (options.clock) await page.clock.install();
  await page.goto(daemon.url + "/settings" + (options.hash || ""));
  await h.settled(page);
  return page;
}

const text = (page, selector) => page.evaluate((s) => document.querySelector(s).textContent, selector);
const notice = (page) => page.waitForFunction(() => !document.getElementById("notice").hidden)
  .then(() => text(page, "#notice"));

// One terminal release by curl: [status, body].
function terminal(key, pin) {
  const out = execFileSync("curl", ["-sk", "--resolve", DNS + ":" + daemon.port + ":127.0.0.1",
    "-u", key.username + ":" + key.token, "-H", "Content-Type: application/json",
    "-d", JSON.stringify({ pin }), "-w", "\n%{http_code}", key.url], { encoding: "utf8" });
  const end = out.lastIndexOf("\n");
  return [Number(out.slice(end + 1)), out.slice(0, end).trim()];
}

// The text zbarimg reads from a PNG file.
function decode(file) {
  const run = spawnSync("zbarimg", ["--quiet", "--raw", file], { encoding: "utf8" });
  assert.equal(run.status, 0, run.stderr);
  return run.stdout.trim();
}

// Holds the first request to `pattern` for which `matches` holds until
// `release()`; `arrived` resolves once it is held, `answered` once it has
// gone on to the daemon and back. Other requests pass.
async function holdRequest(page, pattern, matches = () => true) {
  const hold = {};
  const held = new Promise((resolve) => { hold.release = resolve; });
  let arrive;
  let answer;
  hold.arrived = new Promise((resolve) => { arrive = resolve; });
  hold.answered = new Promise((resolve) => { answer = resolve; });
  let taken = false;
  await page.route(pattern, async (route) => {
    if (taken || !matches(route.request())) return route.continue();
    taken = true;
    arrive();
    await held;
    await route.continue();
    answer();
  });
  return hold;
}

// Lets the page's pending answers be applied.
const settle = (page) => page.evaluate(() => new Promise((r) => setTimeout(r, 300)));

describe("catalogue", () => {
  test("counts in the Russian format, one request per burst, rows, filters of a chosen profile", async () => {
    const page = await settingsPage({ clock: true });
    const total = FILLERS + 2;
    const grouped = total.toLocaleString("ru-RU");
    assert.match(grouped, /^1\u00a0002$/);
    assert.equal(await text(page, "#catalog-count"), grouped);
    await h.chooseTab(page, "drivers");
    assert.equal(await text(page, "#catalog-summary"), "OpenPrinting + Катюша + Sindoh · " + grouped + " профилей");
    assert.match(await text(page, "#catalog-status"), /^Обновлено \d\d [а-я]+\.?,? \d\d:\d\d$/);
    assert.equal(await text(page, "#vendor-status"),
      "Катюша: 0 PPD · исходный пакет сохранён локально; фильтры устанавливаются отдельно на Linux amd64. · " +
      "Sindoh: 0 PPD · PS-профили; N410/N610 требуют фильтр SindohPS.");
    assert.deepEqual(await page.evaluate(() => [...document.getElementById("manufacturer").options].map((o) => o.value)),
      ["", "Acme", "Zeta"]);

    // The page's catalogue requests, noted as it makes them.
    await page.evaluate(() => {
      const fetchNow = window.fetch;
      window.catalogue = [];
      window.fetch = (url, options) => {
        const asked = new URL(String(url), location.href);
        if (asked.pathname === "/api/drivers") window.catalogue.push(asked.searchParams.get("q"));
        return fetchNow(url, options);
      };
    });
    // Searches, not the tab's own loads, which ask for everything.
    const searched = () => page.evaluate(() => window.catalogue.filter((q) => q));
    // The tab reloads itself every 5 s with the search's text. The clock,
    // stopped, steps to just past the next reload, so that the keys and
    // the wait after them end well before the one after.
    await page.clock.pauseAt(Date.now() + 1000);
    for (let step = 0; await page.evaluate(() => window.catalogue.length === 0); step++) {
      assert.ok(step < 12, "no reload within 6 s");
      await page.clock.runFor(500);
    }
    // Keys 100 ms apart: each restarts the 220 ms wait.
    for (const key of "zeta") {
      await page.locator("#driver-search").press(key);
      await page.clock.runFor(100);
    }
    assert.deepEqual(await searched(), []);
    await page.clock.runFor(220);
    await page.waitForFunction(() => document.querySelectorAll("#driver-rows tr").length === 2);
    assert.deepEqual(await searched(), ["zeta"]);
    const rows = await page.evaluate(() => [...document.querySelectorAll("#driver-rows tr")].map((tr) =>
      [tr.cells[0].textContent, tr.cells[1].querySelector("strong").textContent, tr.cells[2].textContent]));
    assert.deepEqual(rows.sort(), [["Zeta", "Zeta Color Filter", "Нужен фильтр"],
      ["Zeta", "Zeta Laser PS", "PostScript-профиль"]]);

    // The manufacturer narrows the list and stays chosen.
    await page.fill("#driver-search", "");
    await page.clock.runFor(220);
    await page.selectOption("#manufacturer", "Zeta");
    await page.waitForFunction(() => document.querySelectorAll("#driver-rows tr").length === 2);
    assert.equal(await page.inputValue("#manufacturer"), "Zeta");

    // "Выбрать" on the profile whose two filter lines end in two filters.
    await page.click("#driver-rows tr:has-text('Zeta Color Filter') button");
    assert.equal(await page.inputValue("#printer-name"), "Zeta Color Filter");
    assert.equal(await text(page, "#profile-help"),
      "Автоматическая цепочка. Требуются системные фильтры: zeta-alpha, zeta-beta");
    assert.equal(await page.isDisabled("#printer-format"), true);
    assert.deepEqual(await page.evaluate(() => [...document.getElementById("printer-profile").options]
      .map((o) => o.textContent)), ["Без PPD · прямая печать", "Zeta Color Filter"]);
    await h.shot(page, "settings-printer-dialog-profile-1440");
    await h.closePage(page);
  });

  test("a late answer of an older search loses to the newer one", async () => {
    const page = await settingsPage();
    await h.chooseTab(page, "drivers");
    const slow = await holdRequest(page, "**/api/drivers?*",
      (r) => new URL(r.url()).searchParams.get("q") === "acme model 999");
    await page.fill("#driver-search", "acme model 999");
    await slow.arrived;
    await page.fill("#driver-search", "zeta laser");
    await page.waitForFunction(() => document.querySelectorAll("#driver-rows tr").length === 1 &&
      document.querySelector("#driver-rows strong").textContent === "Zeta Laser PS");
    slow.release();
    await slow.answered;
    await settle(page);
    assert.equal(await text(page, "#driver-rows strong"), "Zeta Laser PS");

    // The profile search of the add-printer dialog follows the same rule.
    await page.unroute("**/api/drivers?*");
    const older = await holdRequest(page, "**/api/drivers?q=acme*");
    await page.click("#open-printer");
    await page.fill("#profile-search", "acme");
    await older.arrived;
    await page.fill("#profile-search", "zeta color");
    await page.waitForFunction(() => document.getElementById("printer-profile").options.length === 2);
    older.release();
    await older.answered;
    await settle(page);
    assert.deepEqual(await page.evaluate(() => [...document.getElementById("printer-profile").options]
      .map((o) => o.textContent)), ["Без PPD · прямая печать", "Zeta Color Filter"]);
    await h.closePage(page);
  });

  test("syncing and vendor states from the daemon's answer; the sync button waits", async () => {
    const page = await settingsPage();
    const real = await h.call(daemon, "GET", "/api/drivers?q=&manufacturer=");
    const states = [
      [{ count: 5, syncing: true }, { count: 0, syncing: true }, { count: 0, error: "Sindoh: ошибка загрузки" },
        "Загрузка и индексация набора… Каталог доступен во время обновления.",
        "Катюша: загрузка официального пакета… · Sindoh: ошибка загрузки", true],
      [{ count: 0, error: "OpenPrinting returned HTTP 503" }, { count: 0, error: "Катюша: нет ответа" },
        { count: 3, syncing: true }, "OpenPrinting returned HTTP 503",
        "Катюша: нет ответа · Sindoh: загрузка официальных пакетов…", false],
      [{ count: 0 }, { count: 0 }, { count: 0 }, "Каталог ещё не загружен. Нажмите «Загрузить / обновить».", null, false],
    ];
    let answer;
    await page.route("**/api/drivers?*", (route) => route.fulfill({ contentType: "application/json", body: JSON.stringify(answer) }));
    for (const [status, katusha, sindoh, statusLine, vendorLine, disabled] of states) {
      answer = Object.assign({}, real, { status, katusha, sindoh });
      await h.chooseTab(page, "devices");
      await h.chooseTab(page, "drivers");
      await page.waitForFunction((line) => document.getElementById("catalog-status").textContent === line, statusLine);
      if (vendorLine) assert.equal(await text(page, "#vendor-status"), vendorLine);
      assert.equal(await page.isDisabled("#sync-drivers"), disabled);
    }
    await h.closePage(page);
  });

  test("the sync button stays disabled once the sync it started is running", async () => {
    const page = await settingsPage();
    const real = await h.call(daemon, "GET", "/api/drivers?q=&manufacturer=");
    let syncing = false;
    // The sync request never leaves the page: nothing is downloaded.
    await page.route("**/api/drivers/sync", (route) => {
      syncing = true;
      return route.fulfill({ contentType: "application/json", body: "{}" });
    });
    await page.route("**/api/drivers?*", (route) => route.fulfill({ contentType: "application/json",
      body: JSON.stringify(Object.assign({}, real, { status: Object.assign({}, real.status, { syncing }) })) }));
    await h.chooseTab(page, "drivers");
    assert.equal(await page.isDisabled("#sync-drivers"), false);
    assert.equal(await h.noticeAfter(page, () => page.click("#sync-drivers")), "Каталог загружается в фоне");
    assert.equal(await text(page, "#catalog-status"), "Загрузка и индексация набора… Каталог доступен во время обновления.");
    assert.equal(await page.isDisabled("#sync-drivers"), true);
    await h.closePage(page);
  });
});

test("filters: the daemon's list with badges; the download's message without reaching the internet", async () => {
  const page = await settingsPage();
  const answer = await h.call(daemon, "GET", "/api/filters");
  assert.ok(answer.filters.length > 0);
  await h.chooseTab(page, "filters");
  await page.waitForFunction(() => document.querySelectorAll("#filter-list .filter-row").length > 0);
  assert.equal(await text(page, "#filter-status"), answer.status);
  const rows = await page.$$eval("#filter-list .filter-row", (list) => list.map((r) =>
    [r.querySelector("strong").textContent, r.querySelector(".badge").className, r.querySelector(".badge").textContent]));
  assert.deepEqual(rows, answer.filters.map((f) => [f.name, f.installed ? "badge good" : "badge wait",
    f.installed ? "Установлен" : "Не установлен"]));
  // Nothing of the vendor is stored yet: four disabled buttons and their reason, no link to a 404.
  assert.deepEqual(answer.packages, []);
  const vendor = () => page.$$eval("#vendor-links > *", (list) => list.map((e) =>
    [e.tagName, e.textContent, e.tagName === "A" ? e.getAttribute("href") : e.disabled]));
  assert.deepEqual(await vendor(), [["BUTTON", "Универсальный", true], ["BUTTON", "M130/P130", true],
    ["BUTTON", "M247", true], ["BUTTON", "M348", true]]);
  assert.equal(await page.isVisible("#vendor-links-note"), true);
  assert.equal(await page.getAttribute("#vendor-links button", "aria-describedby"), "vendor-links-note");
  // A stored package is a download link.
  await page.route("**/api/filters", (route) => route.fulfill({ json: Object.assign({}, answer,
    { packages: ["katusha-mfp-driver-m247-series-amd64.deb"] }) }));
  await h.chooseTab(page, "filters");
  await page.waitForFunction(() => document.querySelector("#vendor-links a") !== null);
  assert.deepEqual((await vendor())[2], ["A", "M247", "/api/drivers/katusha/packages/katusha-mfp-driver-m247-series-amd64.deb"]);
  await page.unroute("**/api/filters");
  await page.route("**/api/filters/download", (route) => route.fulfill({ json: { message: "Пакеты подготовлены" } }));
  const reloaded = page.waitForRequest((r) => r.url().endsWith("/api/filters") && r.method() === "GET");
  assert.equal(await h.noticeAfter(page, () => page.click("#download-filters")), "Пакеты подготовлены");
  await reloaded;
  await h.closePage(page);
});

describe("printers", () => {
  let printerID;
  let smbID;

  test("a printer added from a catalogue profile; a bad address shows the daemon's text", async () => {
    const page = await settingsPage();
    assert.equal(await page.isVisible("#printers-empty"), true);
    await h.shot(page, "settings-devices-empty-1440");
    await h.chooseTab(page, "drivers");
    await page.fill("#driver-search", "zeta laser");
    await page.waitForFunction(() => document.querySelectorAll("#driver-rows tr").length === 1);
    await page.click("#driver-rows button");
    await page.fill("#printer-name", "Бухгалтерия");

    const bad = "ftp://127.0.0.1/queue";
    await page.fill("#printer-uri", bad);
    await page.click("#printer-form button[type=submit]");
    await page.waitForFunction(() => document.getElementById("printer-error").textContent !== "");
    const refused = await h.refusal(daemon, "POST", "/api/printers", { name: "x", uri: bad, formats: ["application/pdf"], ppd_id: "" });
    assert.equal(await text(page, "#printer-error"), refused);
    assert.equal(await page.evaluate(() => document.getElementById("printer-dialog").open), true);

    await page.fill("#printer-uri", "ipp://127.0.0.1:9/ipp/print");
    const posted = page.waitForRequest((r) => r.method() === "POST" && r.url().endsWith("/api/printers"));
    await page.click("#printer-form button[type=submit]");
    const body = JSON.parse((await posted).postData());
    const id = crypto.createHash("sha256").update(PS_PPD).digest("hex");
    assert.deepEqual(body, { name: "Бухгалтерия", uri: "ipp://127.0.0.1:9/ipp/print", formats: ["application/pdf"], ppd_id: id });
    assert.equal(await notice(page), "Принтер добавлен");
    assert.equal(await page.evaluate(() => document.getElementById("printer-dialog").open), false);
    // The add from the catalogue ends on the printers tab, showing the new card.
    assert.deepEqual(await page.evaluate(() => [document.getElementById("devices-tab").hidden,
      document.getElementById("drivers-tab").hidden, document.querySelector("[data-tab=devices]").getAttribute("aria-selected")]),
    [false, true, "true"]);
    const card = page.locator(".printer-card", { hasText: "Бухгалтерия" });
    assert.equal(await card.locator(".card-line").first().textContent(), "Автофильтрация PPD · " + id.slice(0, 12));
    assert.equal(await card.locator(".badge").textContent(), "Включён");
    assert.deepEqual(await card.locator("button").allTextContents(),
      ["Приостановить очередь", "Доступ", "Ключ терминала", "QR-код и сканер"]);
    printerID = (await h.call(daemon, "GET", "/api/printers")).find((p) => p.name === "Бухгалтерия").id;

    // Pausing flips the badge and the button.
    await card.locator("button", { hasText: "Приостановить очередь" }).click();
    await page.waitForFunction(() => document.querySelector(".printer-card .badge").textContent === "Пауза");
    assert.equal(await card.locator("button").first().textContent(), "Возобновить очередь");
    assert.equal((await h.call(daemon, "GET", "/api/printers"))[0].paused, true);
    await card.locator("button", { hasText: "Возобновить очередь" }).click();
    await page.waitForFunction(() => document.querySelector(".printer-card .badge").textContent === "Включён");
    await h.closePage(page);
  });

  test("a poll that brings nothing new leaves the cards and the focus in place; one with a change redraws them", async () => {
    const page = await settingsPage({ clock: true });
    // Each reload of the print data rewrites the printer count; that rewrite
    // and the cards' come in one task, so a count seen means cards drawn.
    await page.evaluate(() => {
      window.reloads = 0;
      new MutationObserver(() => window.reloads++).observe(document.getElementById("stat-printers"), { childList: true });
      window.firstCard = document.querySelector(".printer-card");
    });
    const poll = async () => {
      const before = await page.evaluate(() => window.reloads);
      await page.clock.runFor(5000);
      await page.waitForFunction((n) => window.reloads > n, before);
    };
    const card = page.locator(".printer-card", { hasText: "Бухгалтерия" });
    await card.locator("button", { hasText: "Доступ" }).focus();
    await page.evaluate(() => { window.focused = document.activeElement; });
    await poll();
    assert.deepEqual(await page.evaluate(() => [document.querySelector(".printer-card") === window.firstCard,
      window.focused.isConnected && document.activeElement === window.focused]), [true, true]);

    await h.call(daemon, "PUT", "/api/printers/" + printerID + "/paused", { paused: true });
    await poll();
    assert.equal(await card.locator(".badge").textContent(), "Пауза");
    assert.equal(await page.evaluate(() => document.querySelector(".printer-card") === window.firstCard), false);
    await h.call(daemon, "PUT", "/api/printers/" + printerID + "/paused", { paused: false });
    await h.closePage(page);
  });

  test("access: a refused line is named in the dialog, which stays open; blank lines are dropped", async () => {
    const page = await settingsPage();
    const card = page.locator(".printer-card", { hasText: "Бухгалтерия" });
    await card.locator("button", { hasText: "Доступ" }).click();
    await page.check("#access-public");
    await page.fill("#access-users", "carol@example.test\n\nbob");
    await page.click("#access-form button[type=submit]");
    const refused = await h.refusal(daemon, "PUT", "/api/printers/" + printerID + "/access", { public: true, users: ["bob"], groups: [] });
    await page.waitForFunction(() => document.getElementById("access-error").textContent !== "");
    assert.equal(await page.textContent("#access-error"), "«Пользователи UPN», строка 3 («bob»): " + refused);
    assert.equal(await page.evaluate(() => document.activeElement.id), "access-users");
    // The daemon's own refusal lands in the same line, inside the dialog.
    await page.fill("#access-users", "");
    await page.fill("#access-groups", "CN=x\n=broken");
    await page.click("#access-form button[type=submit]");
    const daemonText = await h.refusal(daemon, "PUT", "/api/printers/" + printerID + "/access", { public: true, users: [], groups: ["CN=x", "=broken"] });
    await page.waitForFunction((t) => document.getElementById("access-error").textContent === t, daemonText);
    assert.equal(await page.evaluate(() => document.getElementById("access-dialog").open), true);
    await page.fill("#access-groups", "");
    await page.fill("#access-users", "bob@example.test\n\n   \n  carol@example.test  \n");
    await page.fill("#access-groups", "\nCN=Print,DC=example,DC=test\n");
    await page.click("#access-form button[type=submit]");
    await page.waitForFunction(() => document.getElementById("notice").textContent === "Доступ сохранён");
    assert.equal(await page.evaluate(() => document.getElementById("access-dialog").open), false);
    const rule = await h.call(daemon, "GET", "/api/printers/" + printerID + "/access");
    assert.deepEqual([rule.public, rule.users, rule.groups],
      [true, ["bob@example.test", "carol@example.test"], ["CN=Print,DC=example,DC=test"]]);
    // Opening again shows the stored rule.
    await card.locator("button", { hasText: "Доступ" }).click();
    await page.waitForFunction(() => document.getElementById("access-dialog").open);
    assert.equal(await page.inputValue("#access-users"), "bob@example.test\ncarol@example.test");
    await h.shot(page, "settings-access-dialog-1440");
    await h.closePage(page);
  });

  test("terminal keys: the first press makes one; later presses show the address and replace the key only when asked",
    async () => {
      const page = await settingsPage();
      const card = page.locator(".printer-card", { hasText: "Бухгалтерия" });
      const posts = [];
      page.on("request", (r) => {
        if (r.method() === "POST" && r.url().endsWith("/terminal")) posts.push(r.url());
      });
      const shownKey = async () => {
        await page.waitForFunction(() => document.getElementById("inbox-dialog").open);
        const block = await text(page, "#inbox-credentials .credentials");
        await page.click("#inbox-dialog .dialog-actions .close-dialog");
        const match = /^URL: (\S+)\nИмя: (\S+)\nКлюч: ([0-9a-f]{64})$/.exec(block);
        assert.ok(match, block);
        return { url: match[1], username: match[2], token: match[3] };
      };
      const press = () => card.locator("button", { hasText: "Ключ терминала" }).click();
      await press();
      const first = await shownKey();
      assert.equal(posts.length, 1);
      assert.equal(first.url, "https://" + DNS + ":" + daemon.port + "/terminal/" + printerID + "/release");
      assert.equal(first.username, printerID);

      // Again: the address and the user name, and the key stays as it is.
      await press();
      await page.waitForFunction(() => document.getElementById("terminal-dialog").open);
      assert.equal(await text(page, "#terminal-account"), "URL: " + first.url + "\nИмя: " + first.username);
      assert.equal(await page.isHidden("#terminal-confirm"), true);
      await page.click("#terminal-dialog .dialog-actions .close-dialog:has-text('Закрыть')");
      await press();
      await page.click("#terminal-replace");
      assert.equal(await text(page, "#terminal-confirm p"), "Заменить ключ терминала? Старый ключ перестанет работать");
      await page.click("#terminal-confirm .close-dialog");
      assert.equal(posts.length, 1, "nothing replaced without the answer");
      assert.deepEqual(terminal(first, "00000000"), [403, "неверный код"]);

      await press();
      await page.click("#terminal-replace");
      await page.click("#terminal-confirm-yes");
      const second = await shownKey();
      assert.equal(posts.length, 2);
      assert.notEqual(first.token, second.token);
      assert.deepEqual(terminal(first, "00000000"), [401, "terminal authentication required"]);
      assert.deepEqual(terminal(second, "00000000"), [403, "неверный код"]);
      await h.closePage(page);
    });

  test("QR label: the downloaded PNG and the printed label both decode to the device page", async () => {
    const escl = await h.startPeer("escl");
    const scanner = (await h.call(daemon, "POST", "/api/scanners", { name: "eSCL МФУ", uri: escl.uri })).id;
    const page = await settingsPage();
    // Only scanners with an address are offered: the daemon's list gets one
    // without.
    const scanners = await h.call(daemon, "GET", "/api/scanners");
    await page.route("**/api/scanners", (route) =>
      route.fulfill({ json: [...scanners, { id: "s-webdav", name: "WebDAV only", uri: "" }] }));
    const card = page.locator(".printer-card", { hasText: "Бухгалтерия" });
    await card.locator("button", { hasText: "QR-код и сканер" }).click();
    await page.waitForFunction(() => !document.getElementById("qr-image").hidden &&
      document.getElementById("qr-image").complete && document.getElementById("qr-image").naturalWidth > 0);
    assert.deepEqual(await page.evaluate(() => [...document.getElementById("qr-scanner").options]
      .map((o) => [o.value, o.textContent])), [["", "Без сканирования"], [scanner, "eSCL МФУ"]]);
    assert.equal(await text(page, "#qr-device-name"), "Бухгалтерия");
    assert.equal(await text(page, "#qr-label [data-brand-name]"), "Zivudez");
    assert.equal(await page.isDisabled("#qr-print"), false);
    const objectURL = await page.getAttribute("#qr-image", "src");
    assert.match(objectURL, /^blob:/);
    const expected = "https://" + DNS + ":" + daemon.port + "/device/" + printerID;

    const [download] = await Promise.all([page.waitForEvent("download"), page.click("#qr-download")]);
    assert.equal(download.suggestedFilename(), "Zivudez-QR.png");
    const saved = path.join(dir, "download.png");
    await download.saveAs(saved);
    assert.equal(decode(saved), expected);
    await h.shot(page, "settings-qr-dialog-1440");

    // Printed, the page shows the label alone.
    await page.emulateMedia({ media: "print" });
    const printed = path.join(dir, "printed.png");
    await page.screenshot({ path: printed });
    assert.equal(decode(printed), expected);
    const shown = await page.evaluate(() => [...document.querySelectorAll("body *")]
      .filter((e) => e.getClientRects().length > 0 && !e.closest("#qr-label") && e.id !== "qr-dialog" &&
        !e.querySelector("#qr-label")).map((e) => e.tagName + "#" + e.id));
    assert.deepEqual(shown, []);
    await h.shot(page, "settings-qr-print");
    await page.emulateMedia({ media: "screen" });

    // Opening it again replaces and releases the earlier object address.
    await page.click("#qr-dialog .dialog-head .close-dialog");
    await card.locator("button", { hasText: "QR-код и сканер" }).click();
    await page.waitForFunction((old) => document.getElementById("qr-image").getAttribute("src") !== old, objectURL);
    page.allowed.push("net::ERR_FILE_NOT_FOUND"); // the probe of the released address
    const stillLive = await page.evaluate((u) => new Promise((resolve) => {
      const probe = new Image();
      probe.onload = () => resolve(true);
      probe.onerror = () => resolve(false);
      probe.src = u;
    }), objectURL);
    assert.equal(stillLive, false);

    // The pairing form saves.
    await page.selectOption("#qr-scanner", scanner);
    await page.check("#qr-scan-with-print");
    await page.fill("#qr-scan-users", "\nalice@example.test\n\n");
    const put = page.waitForRequest((r) => r.method() === "PUT" && r.url().endsWith("/mobile"));
    await page.click("#qr-form button[type=submit]");
    assert.deepEqual(JSON.parse((await put).postData()), { scanner_id: scanner, scan_with_print: true,
      scan_access: { public: false, users: ["alice@example.test"], groups: [] } });
    await page.waitForFunction(() => !document.getElementById("qr-dialog").open);
    assert.equal((await h.call(daemon, "GET", "/api/printers/" + printerID + "/mobile")).scanner_id, scanner);
    await h.closePage(page);
    await escl.stop();
  });

  test("an smb printer has five buttons; a refused SMB save shows its text in the dialog", async () => {
    smbID = (await h.call(daemon, "POST", "/api/printers",
      { name: "SMB очередь", uri: "smb://files.example.test/queue", formats: ["application/pdf"], ppd_id: "" })).id;
    const page = await settingsPage();
    const card = page.locator(".printer-card", { hasText: "SMB очередь" });
    assert.equal(await card.locator(".card-line").first().textContent(), "Прямая печать · без PPD");
    assert.deepEqual(await card.locator("button").allTextContents(),
      ["Приостановить очередь", "Доступ", "Ключ терминала", "QR-код и сканер", "Подключение SMB"]);
    await card.locator("button", { hasText: "Подключение SMB" }).click();
    await page.waitForFunction(() => document.getElementById("smb-dialog").open);
    assert.equal(await page.getAttribute("#smb-password", "placeholder"), "Введите пароль");
    const body = { enabled: true, domain: "EXAMPLE", username: "", password: "" };
    await page.check("#smb-enabled");
    await page.fill("#smb-domain", body.domain);
    await page.click("#smb-form button[type=submit]");
    await page.waitForFunction(() => document.getElementById("smb-error").textContent !== "");
    assert.equal(await text(page, "#smb-error"), await h.refusal(daemon, "PUT", "/api/printers/" + smbID + "/smb", body));
    assert.equal(await page.evaluate(() => document.getElementById("smb-dialog").open), true);
    await h.shot(page, "settings-smb-dialog-1440");
    await page.click("#smb-dialog .dialog-actions .close-dialog");
    await h.shot(page, "settings-devices-1440");
    await h.closePage(page);
  });

  test("a late QR image of the printer whose dialog was left is not shown in another's", async () => {
    const page = await settingsPage();
    const image = await holdRequest(page, "**/api/printers/" + printerID + "/qr.png");
    await page.locator(".printer-card", { hasText: "Бухгалтерия" }).locator("button", { hasText: "QR-код и сканер" }).click();
    await page.waitForFunction(() => document.getElementById("qr-dialog").open);
    await page.click("#qr-dialog .dialog-head .close-dialog");
    await page.locator(".printer-card", { hasText: "SMB очередь" }).locator("button", { hasText: "QR-код и сканер" }).click();
    await page.waitForFunction(() => !document.getElementById("qr-image").hidden);
    const shown = await page.getAttribute("#qr-image", "src");
    image.release();
    await image.answered;
    await settle(page);
    assert.equal(await page.getAttribute("#qr-image", "src"), shown);
    assert.equal(await text(page, "#qr-device-name"), "SMB очередь");
    assert.equal(await page.getAttribute("#qr-download", "href"), "/api/printers/" + smbID + "/qr.png");

    // A late pairing record of a printer pressed before does not take the
    // dialog over either.
    await page.click("#qr-dialog .dialog-head .close-dialog");
    const record = await holdRequest(page, "**/api/printers/" + printerID + "/mobile");
    await page.locator(".printer-card", { hasText: "Бухгалтерия" }).locator("button", { hasText: "QR-код и сканер" }).click();
    await page.locator(".printer-card", { hasText: "SMB очередь" }).locator("button", { hasText: "QR-код и сканер" }).click();
    await page.waitForFunction(() => document.getElementById("qr-dialog").open);
    await record.arrived;
    record.release();
    await record.answered;
    await settle(page);
    assert.equal(await text(page, "#qr-device-name"), "SMB очередь");
    await h.closePage(page);
  });

  test("at 390 px nothing scrolls sideways and controls are at least 44 px high", async () => {
    const page = await settingsPage({ viewport: { width: 390, height: 844 } });
    for (const tab of ["devices", "drivers", "filters"]) {
      await h.chooseTab(page, tab);
      const wide = await page.evaluate(() => document.documentElement.scrollWidth);
      assert.ok(wide <= 390, tab + " is " + wide + " px wide");
      const low = await page.evaluate(() => [...document.querySelectorAll("#settings-page button, #settings-page input, " +
        "#settings-page select, #settings-page a.button")].filter((e) => e.getClientRects().length > 0 &&
        e.getBoundingClientRect().height < 44).map((e) => e.outerHTML.slice(0, 80)));
      assert.deepEqual(low, [], tab);
      await h.shot(page, "settings-" + tab + "-390");
    }
    for (const width of [1024, 1440]) {
      await page.setViewportSize({ width, height: 900 });
      for (const tab of ["drivers", "filters"]) {
        await h.chooseTab(page, tab);
        await h.shot(page, "settings-" + tab + "-" + width);
      }
    }
    await h.closePage(page);
  });
});
