"use strict";
// The settings page's SIEM, branding, default-printer and system tabs, and
// the QR dialog of a daemon without a public URL: rsyslog as the SIEM
// collector, rules written by sqlite3 while the daemon is stopped, a second
// daemon with a domain configuration for the system tab.
const assert = require("node:assert/strict");
const { execFileSync } = require("node:child_process");
const fs = require("node:fs");
const path = require("node:path");
const { after, before, describe, test } = require("node:test");
const h = require("./harness");

let daemon;
let browser;
let rsyslog;
let printerA;
let printerB;

before(async () => {
  [daemon, rsyslog] = await h.startTogether(h.startDaemon(), h.startPeer("rsyslog"));
  browser = await h.launch();
  const add = async (name) => (await h.call(daemon, "POST", "/api/printers",
    { name, uri: "socket://127.0.0.1:9", formats: ["application/pdf"], ppd_id: "" })).id;
  printerA = await add("Бухгалтерия");
  printerB = await add("Склад");
  await h.call(daemon, "POST", "/api/printers",
    { name: "Файловый сервер", uri: "smb://files.example.test/queue", formats: ["application/pdf"], ppd_id: "" });
});
after(() => h.end(browser, rsyslog, daemon));

const ERRORS = ["status of 400", "status of 404", "status of 409"];

async function tab(name, options = {}) {
  const page = await h.open(browser, options.daemon || daemon,
    Object.assign({ user: "local-admin", admin: true, allow: ERRORS }, options));
  if (options.clock) await page.clock.install();
  await page.goto((options.daemon || daemon).url + "/settings");
  await h.settled(page);
  if (name) await h.chooseTab(page, name);
  return page;
}

// A one-page PDF job by REST; resolves to its id.
async function job(title) {
  const response = await fetch(daemon.url + "/api/jobs?printer=" + printerA + "&title=" + encodeURIComponent(title), {
    method: "POST", headers: { Authorization: "Bearer " + h.TOKEN, "Content-Type": "application/pdf" },
    body: "%PDF-1.4\n%%EOF\n",
  });
  const text = await response.text();
  assert.ok(response.ok, text);
  return JSON.parse(text).id;
}

describe("SIEM", () => {
  test("rsyslog as the target: a job's event reaches the status line and the file; stopped, the connection text",
    async (t) => {
      if (rsyslog.skip) return t.skip(rsyslog.skip);
      const page = await tab("siem");
      assert.equal(await page.textContent("#siem-status"), "Последнее переданное событие: 0");
      await page.check("#siem-enabled");
      await page.fill("#siem-endpoint", "  " + rsyslog.endpoint + " ");
      const put = page.waitForRequest((r) => r.method() === "PUT" && r.url().endsWith("/api/siem"));
      assert.equal(await h.noticeAfter(page, () => page.click("#siem-form button[type=submit]")), "Настройки SIEM сохранены");
      assert.deepEqual(JSON.parse((await put).postData()), { enabled: true, endpoint: rsyslog.endpoint });
      // The reload after the save shows the stored, trimmed address.
      await page.waitForFunction((v) => document.getElementById("siem-endpoint").value === v, rsyslog.endpoint);

      const id = await job("siem-one");
      await page.waitForFunction(() => /^Последнее переданное событие: [1-9]\d* · \d\d /.test(
        document.getElementById("siem-status").textContent), null, { timeout: 120000 });
      // rsyslog writes its file on its own time: a loaded machine gets two
      // minutes, as for the status line.
      let lines = [];
      for (const until = Date.now() + 120000; !lines.some((l) => l.includes(id)) && Date.now() < until;) {
        lines = (await rsyslog.ask("lines")).lines;
        if (!lines.some((l) => l.includes(id))) await new Promise((r) => setTimeout(r, 200));
      }
      assert.ok(lines.some((l) => l.includes(id) && l.includes("APP=zivudez")), lines.join("\n"));
      await h.shot(page, "settings-siem-1440");

      assert.deepEqual(await rsyslog.ask("stop"), { stopped: true });
      await job("siem-two");
      await page.waitForFunction(() => !document.getElementById("siem-status").textContent
        .startsWith("Последнее переданное событие"), null, { timeout: 120000 });
      const status = (await h.call(daemon, "GET", "/api/siem")).status;
      assert.ok(status.error);
      assert.equal(await page.textContent("#siem-status"), status.error);
      await h.closePage(page);
    });

  test("port 70000 shows the daemon's text; typing survives the 5 s reload, which still refreshes the status", async () => {
    const page = await tab("siem", { clock: true });
    await page.fill("#siem-endpoint", "tcp://127.0.0.1:70000");
    const expected = await h.refusal(daemon, "PUT", "/api/siem", { enabled: true, endpoint: "tcp://127.0.0.1:70000" });
    assert.equal(await h.noticeAfter(page, () => page.click("#siem-form button[type=submit]")), expected);
    assert.equal(await page.getAttribute("#notice", "class"), "notice error");

    const stored = await h.call(daemon, "GET", "/api/siem");
    await page.route("**/api/siem", (route) => route.fulfill({ json: { config: stored.config,
      status: { last_event: 41, last_sent: "2026-12-15T10:20:00Z" } } }));
    await page.fill("#siem-endpoint", "tcp://collector.example.test:6");
    await page.uncheck("#siem-enabled");
    await page.clock.runFor(5000);
    await page.waitForFunction(() => document.getElementById("siem-status").textContent ===
      "Последнее переданное событие: 41 · 15 дек., 10:20");
    assert.equal(await page.inputValue("#siem-endpoint"), "tcp://collector.example.test:6");
    assert.equal(await page.isChecked("#siem-enabled"), false);
    // Choosing the tab again shows what is stored.
    await h.chooseTab(page, "devices");
    await h.chooseTab(page, "siem");
    await page.waitForFunction((v) => document.getElementById("siem-endpoint").value === v, stored.config.endpoint);
    assert.equal(await page.isChecked("#siem-enabled"), stored.config.enabled);
    await h.closePage(page);
  });
});

describe("branding", () => {
  test("a saved colour is the accent after the reload; the contrast text; logos by size and type; reset", async () => {
    const page = await tab("branding");
    const accent = () => page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue("--accent").trim());
    const reloaded = () => page.waitForEvent("load").then(() => h.settled(page));

    await page.fill("#brand-name", "Бюро печати");
    await page.fill("#brand-color", "#ffff00");
    await page.click("#branding-form button[type=submit]");
    await page.waitForFunction(() => document.getElementById("branding-error").textContent !== "");
    assert.equal(await page.textContent("#branding-error"),
      await h.refusal(daemon, "PUT", "/api/branding", { name: "Бюро печати", color: "#ffff00", logo_base64: "", remove_logo: false }));

    await page.fill("#brand-color", "#1f4e79");
    let loaded = reloaded();
    await page.click("#branding-form button[type=submit]");
    await loaded;
    assert.equal(new URL(page.url()).hash, "#branding");
    assert.equal(await page.getAttribute("[data-tab=branding]", "aria-selected"), "true");
    assert.equal(await page.isVisible("#branding-tab"), true);
    assert.equal(await accent(), "#1f4e79");
    assert.equal(await page.inputValue("#brand-name"), "Бюро печати");
    assert.equal(await page.inputValue("#brand-color"), "#1f4e79");
    assert.equal(await page.isHidden("#brand-logo-preview"), true);

    // The page checks size and type before anything is sent.
    const dir = fs.mkdtempSync(path.join(daemon.dir, "logos-"));
    const file = (name, bytes) => {
      fs.writeFileSync(path.join(dir, name), bytes);
      return path.join(dir, name);
    };
    let puts = 0;
    page.on("request", (r) => { if (r.method() === "PUT") puts++; });
    for (const bad of [file("big.png", h.png(262145)), file("logo.svg", '<svg xmlns="http://www.w3.org/2000/svg"/>')]) {
      await page.evaluate(() => { document.getElementById("branding-error").textContent = ""; });
      await page.setInputFiles("#brand-logo", bad);
      await page.click("#branding-form button[type=submit]");
      await page.waitForFunction(() => document.getElementById("branding-error").textContent !== "");
      assert.equal(await page.textContent("#branding-error"), "Выберите PNG или JPEG размером до 256 КиБ");
    }
    assert.equal(puts, 0);
    // Choosing a file clears the error line and unticks the remove box.
    await page.check("#brand-remove-logo");
    assert.equal(await page.$eval("#brand-logo", (input) => input.files.length), 0);
    await page.setInputFiles("#brand-logo", file("exact.png", h.png(262144)));
    assert.equal(await page.isChecked("#brand-remove-logo"), false);
    assert.equal(await page.textContent("#branding-error"), "");
    loaded = reloaded();
    await page.click("#branding-form button[type=submit]");
    await loaded;
    const logo = await page.evaluate(() => {
      const img = document.querySelector("#sidebar img.brand-logo");
      return img ? [img.getAttribute("src"), img.complete && img.naturalWidth] : null;
    });
    assert.deepEqual(logo, ["/assets/brand-logo", 4]);
    assert.equal(await page.isVisible("#brand-logo-preview"), true);
    await h.shot(page, "settings-branding-1440");

    loaded = reloaded();
    await page.click("#brand-reset");
    await loaded;
    assert.equal(await page.getAttribute("[data-tab=branding]", "aria-selected"), "true");
    assert.deepEqual([await page.inputValue("#brand-name"), await page.inputValue("#brand-color"), await accent()],
      ["Zivudez", "#17654b", "#17654b"]);
    assert.equal(await page.isHidden("#brand-logo-preview"), true);
    assert.equal(await page.locator("#sidebar img.brand-logo").count(), 0);
    await h.closePage(page);
  });
});

describe("default printers", () => {
  const rows = (page) => page.evaluate(() => [...document.querySelectorAll("#print-default-rules .rule-row")].map((row) =>
    [row.querySelector(".rule-kind").value, row.querySelector(".rule-subject").value,
      row.querySelector(".rule-printer").value]));

  test("rules added, moved and saved keep their order after a reload; 100 rows at most; the subject's title", async () => {
    const page = await tab("print-defaults");
    await page.waitForFunction(() => !document.getElementById("print-default-rules-form").hidden);
    assert.deepEqual(await rows(page), []);
    await page.click("#print-default-add");
    await page.click("#print-default-add");
    const [first, second] = [page.locator(".rule-row").nth(0), page.locator(".rule-row").nth(1)];
    assert.equal(await first.locator(".rule-subject").getAttribute("placeholder"), "Имя пользователя (UPN)");
    await first.locator(".rule-subject").fill("alice@example.test");
    await first.locator(".rule-printer").selectOption(printerA);
    await second.locator(".rule-kind").selectOption("group");
    assert.equal(await second.locator(".rule-subject").getAttribute("aria-label"), "Полный DN группы");
    await second.locator(".rule-subject").fill("CN=Склад,DC=example,DC=test");
    await second.locator(".rule-printer").selectOption(printerB);
    await page.locator(".rule-row").nth(0).locator("button", { hasText: "Выше" }).click();
    await page.locator(".rule-row").nth(1).locator("button", { hasText: "Выше" }).click();
    const order = [["group", "CN=Склад,DC=example,DC=test", printerB], ["user", "alice@example.test", printerA]];
    assert.deepEqual(await rows(page), order);
    assert.equal(await h.noticeAfter(page, () => page.click("#print-default-rules-form button[type=submit]")),
      "Назначения сохранены");
    await h.shot(page, "settings-print-defaults-1440");

    await page.reload();
    await h.settled(page);
    await h.chooseTab(page, "print-defaults");
    await page.waitForFunction(() => document.querySelectorAll(".rule-row").length === 2);
    assert.deepEqual(await rows(page), order);
    // The rows stay as edited when the tab is chosen again.
    await page.locator(".rule-row").nth(1).locator("button", { hasText: "Удалить назначение" }).click();
    await h.chooseTab(page, "system");
    await h.chooseTab(page, "print-defaults");
    assert.deepEqual(await rows(page), order.slice(0, 1));

    await page.evaluate(() => { for (let i = 0; i < 120; i++) document.getElementById("print-default-add").click(); });
    assert.equal(await page.locator(".rule-row").count(), 100);
    await h.closePage(page);
  });

  test("a rule for a deleted printer shows it as deleted; saved unchanged the daemon refuses; replaced it saves",
    async () => {
      await daemon.stop();
      const rules = JSON.stringify([{ kind: "user", subject: "bob@example.test", printer_id: "gone-printer" },
        { kind: "group", subject: "CN=Print,DC=example,DC=test", printer_id: printerA }]);
      execFileSync("sqlite3", [path.join(daemon.dir, "data", "queue.db"),
        "INSERT OR REPLACE INTO settings(key, value) VALUES ('print_default_rules', '" + rules.replace(/'/g, "''") + "')"]);
      daemon = await h.startDaemon({ dir: daemon.dir });
      const page = await tab("print-defaults");
      await page.waitForFunction(() => document.querySelectorAll(".rule-row").length === 2);
      const deleted = page.locator(".rule-row").nth(0).locator(".rule-printer");
      assert.equal(await deleted.inputValue(), "gone-printer");
      assert.equal(await deleted.evaluate((s) => s.selectedOptions[0].textContent),
        "Принтер удалён — замените или удалите назначение");
      const put = page.waitForRequest((r) => r.method() === "PUT");
      await page.click("#print-default-rules-form button[type=submit]");
      assert.equal(JSON.parse((await put).postData())[0].printer_id, "gone-printer");
      await page.waitForFunction(() => document.getElementById("print-default-rules-error").textContent !== "");
      assert.equal(await page.textContent("#print-default-rules-error"),
        await h.refusal(daemon, "PUT", "/api/print-default-rules", JSON.parse(rules)));
      assert.match(await page.textContent("#print-default-rules-error"), /not found/);

      await deleted.selectOption(printerB);
      assert.equal(await h.noticeAfter(page, () => page.click("#print-default-rules-form button[type=submit]")),
        "Назначения сохранены");
      assert.equal(await page.textContent("#print-default-rules-error"), "");
      assert.equal((await h.call(daemon, "GET", "/api/print-default-rules"))[0].printer_id, printerB);
      await h.closePage(page);
    });
});

describe("QR dialog without a public URL", () => {
  test("the daemon's text in the error line, no image, no download, no print; the pairing still saves", async () => {
    const page = await tab("devices");
    const card = page.locator(".printer-card", { hasText: "Склад" });
    await card.locator("button", { hasText: "QR-код и сканер" }).click();
    await page.waitForFunction(() => document.getElementById("qr-error").textContent !== "");
    const response = await fetch(daemon.url + "/api/printers/" + printerB + "/qr.png",
      { headers: { Authorization: "Bearer " + h.TOKEN } });
    assert.equal(response.status, 409);
    assert.equal(await page.textContent("#qr-error"), (await response.text()).trim());
    assert.match(await page.textContent("#qr-error"), /[А-Яа-я]/);
    assert.deepEqual([await page.isHidden("#qr-image"), await page.isHidden("#qr-download"),
      await page.isDisabled("#qr-print")], [true, true, true]);
    await h.shot(page, "settings-qr-error-1440");
    await page.check("#qr-scan-public");
    assert.equal(await h.noticeAfter(page, () => page.click("#qr-form button[type=submit]")),
      "Привязка МФУ и права сканирования сохранены");
    assert.equal((await h.call(daemon, "GET", "/api/printers/" + printerB + "/mobile")).scan_access.public, true);
    await h.closePage(page);
  });
});

describe("system tab and layout", () => {
  test("the domain line with and without a domain configuration", async () => {
    const plain = await tab("system");
    assert.equal(await plain.textContent("#domain-status"), "Не настроен");
    assert.deepEqual(await plain.$$eval("#system-tab dt", (dts) => dts.map((d) => d.textContent)),
      ["Хранилище заданий", "Подключения принтеров", "Вход", "Доменный вход"]);
    await h.closePage(plain);
    const domain = await h.startDaemon({ domain: true });
    try {
      const page = await tab("system", { daemon: domain });
      assert.equal(await page.textContent("#domain-status"), "Включён · LDAPS / StartTLS");
      await h.shot(page, "settings-system-domain-1440");
      await h.closePage(page);
    } finally {
      await domain.remove();
    }
  });

  test("the tabs are one stop of the keyboard; arrows, Home and End choose among them", async () => {
    const page = await tab();
    const state = () => page.evaluate(() => [document.activeElement.dataset.tab,
      [...document.querySelectorAll("#settings-page [role=tab]")].filter((t) => t.tabIndex === 0).map((t) => t.dataset.tab),
      document.querySelector("#settings-page [aria-selected=true]").dataset.tab]);
    await page.focus("[data-tab=devices]");
    assert.deepEqual(await state(), ["devices", ["devices"], "devices"]);
    for (const [key, want] of [["ArrowRight", "drivers"], ["ArrowLeft", "devices"], ["ArrowLeft", "system"],
      ["Home", "devices"], ["End", "system"], ["ArrowRight", "devices"]]) {
      await page.keyboard.press(key);
      await page.waitForFunction((w) => document.querySelector("#settings-page [aria-selected=true]").dataset.tab === w, want);
      assert.deepEqual(await state(), [want, [want], want], key);
    }
    await h.closePage(page);
  });

  test("every tab and dialog at the harness's widths; at 390 px no sideways scroll, 44 px controls, rule rows in one column",
    async () => {
      const page = await tab("print-defaults", { viewport: { width: 390, height: 844 } });
      await page.waitForFunction(() => document.querySelectorAll(".rule-row").length > 0);
      const tabs = ["devices", "drivers", "filters", "siem", "monitor", "branding", "print-defaults", "system"];
      // The first card's printer has a terminal key: its button opens the terminal's dialog.
      await h.call(daemon, "POST", "/api/printers/" + (await h.call(daemon, "GET", "/api/printers"))[0].id + "/terminal");
      for (const width of [390, 1024, 1440]) {
        await page.setViewportSize({ width, height: 900 });
        for (const name of tabs) {
          await h.chooseTab(page, name);
          await h.shot(page, "settings-tab-" + name + "-" + width);
          if (width !== 390) continue;
          assert.ok(await page.evaluate(() => document.documentElement.scrollWidth) <= 390, name);
          const low = await page.evaluate(() => [...document.querySelectorAll("#settings-page button, #settings-page input, " +
            "#settings-page select, #settings-page textarea, #settings-page a.button, #settings-page summary, " +
            "#settings-page label.check")].filter((e) => e.getClientRects().length > 0 &&
            e.getBoundingClientRect().height < 44 && e.type !== "checkbox").map((e) => e.outerHTML.slice(0, 90)));
          assert.deepEqual(low, [], name);
        }
        await h.chooseTab(page, "print-defaults");
        const columns = await page.$eval(".rule-row", (row) => getComputedStyle(row).gridTemplateColumns.split(" ").length);
        assert.equal(columns, width === 390 ? 1 : 5);
        await h.chooseTab(page, "devices");
        for (const [open, dialog] of [["#open-printer", "printer-dialog"],
          [".printer-card button >> text=Доступ", "access-dialog"], [".printer-card >> text=QR-код и сканер", "qr-dialog"],
          [".printer-card >> text=Подключение SMB", "smb-dialog"], [".printer-card >> text=Ключ терминала", "terminal-dialog"]]) {
          await page.click(open);
          await page.waitForFunction((id) => document.getElementById(id).open, dialog).catch((error) => {
            throw new Error(dialog + " at " + width + " px: " + error.message);
          });
          await h.shot(page, "settings-" + dialog + "-" + width);
          if (width === 390) {
            const low = await page.evaluate((id) => [...document.querySelectorAll("#" + id + " button, #" + id + " input, #" +
              id + " select, #" + id + " textarea")].filter((e) => e.getClientRects().length > 0 &&
              e.getBoundingClientRect().height < 44 && e.type !== "checkbox").map((e) => e.outerHTML.slice(0, 90)), dialog);
            assert.deepEqual(low, [], dialog);
          }
          await page.click("#" + dialog + " .dialog-head .close-dialog");
        }
      }
      await h.closePage(page);
    });
});
