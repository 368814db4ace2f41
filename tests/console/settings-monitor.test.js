"use strict";
// The settings page's monitoring tab: card forms that switch monitoring on
// for an ippeveprinter low on toner and for snmpd over SNMPv3, polls,
// acknowledgement, the daemon's refusals, the readings that are slow to get
// offline (fulfilled by page.route), and the 60 s reload under page.clock.
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { after, before, describe, test } = require("node:test");
const h = require("./harness");

let daemon;
let browser;
let ipp;
let snmp;
let ippID;
let snmpID;

before(async () => {
  daemon = await h.startDaemon();
  const attributes = path.join(daemon.dir, "markers.conf");
  fs.writeFileSync(attributes, 'ATTR text printer-make-and-model "Zivudez Test Model"\n' +
    'ATTR name marker-names "Black Toner"\nATTR keyword marker-types toner\nATTR integer marker-levels 3\n');
  [ipp, snmp] = await h.startTogether(h.startPeer("ippeveprinter", attributes), h.startPeer("snmpd"));
  if (!ipp.skip) {
    ippID = (await h.call(daemon, "POST", "/api/printers",
      { name: "Toner low", uri: ipp.uri, formats: ["application/pdf"], ppd_id: "" })).id;
  }
  snmpID = (await h.call(daemon, "POST", "/api/printers",
    { name: "SNMP agent", uri: "ipp://127.0.0.1:9/ipp/print", formats: ["application/pdf"], ppd_id: "" })).id;
  browser = await h.launch();
});
after(() => h.end(browser, ipp, snmp, daemon));

const ERRORS = ["status of 400"];

async function monitorPage(options = {}) {
  const page = await h.open(browser, daemon, Object.assign({ user: "local-admin", admin: true, allow: ERRORS }, options));
  if (options.clock) await page.clock.install();
  await page.goto(daemon.url + "/settings#monitor");
  await h.settled(page);
  return page;
}

const card = (page, name) => page.locator(".monitor-card", { hasText: name });
const field = (id, key) => "#monitor-" + id + "-" + key;
// The body the card's form sends when submitted.
async function submitted(page, id) {
  const put = page.waitForRequest((r) => r.method() === "PUT" && r.url().endsWith("/printers/" + id + "/monitoring"));
  await page.click("#monitor-" + id + "-enabled >> xpath=ancestor::form//button[@type='submit']");
  return JSON.parse((await put).postData());
}

// Opens the SNMP printer's form and chooses SNMPv3 with monitoring on.
async function snmpV3Form(page) {
  await card(page, "SNMP agent").locator("summary").click();
  await page.check(field(snmpID, "enabled"));
  await page.selectOption(field(snmpID, "method"), "snmp");
  await page.selectOption(field(snmpID, "snmp_version"), "3");
}

describe("monitoring through the card forms", () => {
  test("IPP: enabled on the card, polled: model, state, toner at 3 % with a bar, a critical alert, acknowledged",
    async (t) => {
      if (ipp.skip) return t.skip(ipp.skip);
      const page = await monitorPage();
      assert.equal(await page.getAttribute("[data-tab=monitor]", "aria-selected"), "true");
      const office = card(page, "Toner low");
      assert.equal(await office.locator("p").first().textContent(), "Мониторинг выключен");
      assert.equal(await office.locator("button", { hasText: "Опросить сейчас" }).isDisabled(), true);
      assert.equal(await page.isHidden("#monitor-banner"), true);

      await office.locator("summary").click();
      await page.check(field(ippID, "enabled"));
      await page.selectOption(field(ippID, "method"), "ipp");
      // IPP hides and disables the SNMP fields and their labels.
      for (const key of ["snmp_version", "snmp_port", "snmp_username", "community", "auth_password", "priv_password"]) {
        assert.equal(await page.isDisabled(field(ippID, key)), true, key);
        assert.equal(await page.isHidden(field(ippID, key)), true, key);
      }
      await page.fill(field(ippID, "interval_seconds"), "3600");
      await page.fill(field(ippID, "warning_percent"), "20");
      await page.fill(field(ippID, "critical_percent"), "5");
      assert.equal(await h.noticeAfter(page, () => submitted(page, ippID)), "Мониторинг сохранён");
      assert.equal(await office.locator("p").first().textContent(), "Ожидается первый опрос");

      await office.locator("button", { hasText: "Опросить сейчас" }).click();
      await page.waitForFunction(() => document.querySelector(".monitor-card .supply progress"));
      assert.match(await office.locator("p").first().textContent(), /^Последний успешный опрос: \d\d /);
      assert.equal(await office.locator(".monitor-identity").textContent(), "Zivudez Test Model");
      assert.equal(await office.locator(".monitor-identity + p").textContent(), "Готов");
      assert.equal(await office.locator(".supply strong").textContent(), "Black Toner");
      assert.equal(await office.locator(".supply span").textContent(), "3% осталось");
      assert.deepEqual(await office.locator(".supply progress").evaluate((bar) =>
        [bar.value, bar.max, bar.getAttribute("aria-label")]), [3, 100, "Black Toner"]);
      const alert = office.locator(".monitor-alert-box");
      assert.equal(await alert.getAttribute("class"), "monitor-alert-box critical");
      assert.match(await alert.locator("strong").textContent(), /^Критический уровень · /);
      assert.match(await alert.locator("p").first().textContent(), /^Изменение: \d\d /);
      assert.equal(await page.textContent("#monitor-count"), "1");
      assert.equal(await page.getAttribute("#monitor-banner", "class"), "monitor-alert critical");
      assert.equal(await page.isVisible("#monitor-banner"), true);
      await h.shot(page, "settings-monitor-1440");

      await alert.locator("button", { hasText: "Принято в работу" }).click();
      await page.waitForFunction(() => document.querySelector(".monitor-alert-box") &&
        document.querySelector(".monitor-alert-box").textContent.includes("Принято в работу — напоминания отключены"));
      assert.equal(await office.locator(".monitor-alert-box button").count(), 0);
      // Acknowledged, it still counts.
      assert.equal(await page.textContent("#monitor-count"), "1");
      assert.equal(await page.isVisible("#monitor-banner"), true);
      await h.closePage(page);
    });

  test("SNMPv3: the card form polls snmpd and shows its counter with the unit; 2c shows only its fields",
    async (t) => {
      if (snmp.skip) return t.skip(snmp.skip);
      const page = await monitorPage();
      const agent = card(page, "SNMP agent");
      await snmpV3Form(page);
      assert.equal(await page.isHidden(field(snmpID, "community")), true);
      assert.equal(await page.isHidden(field(snmpID, "ipp_uri")), true);
      await page.fill(field(snmpID, "interval_seconds"), "600");
      await page.fill(field(snmpID, "snmp_port"), String(snmp.port));
      await page.fill(field(snmpID, "snmp_username"), snmp.user);
      await page.fill(field(snmpID, "auth_password"), snmp.auth);
      await page.fill(field(snmpID, "priv_password"), snmp.priv);
      await page.fill(field(snmpID, "warning_percent"), "20");
      await page.fill(field(snmpID, "critical_percent"), "5");
      const body = await submitted(page, snmpID);
      assert.deepEqual(body, { enabled: true, method: "snmp", ipp_uri: "", interval_seconds: 600, snmp_version: "3",
        snmp_port: snmp.port, snmp_username: snmp.user, community: "", auth_password: snmp.auth,
        priv_password: snmp.priv, warning_percent: 20, critical_percent: 5 });
      await page.waitForFunction(() => document.getElementById("notice").textContent === "Мониторинг сохранён");

      await agent.locator("button", { hasText: "Опросить сейчас" }).click();
      await page.waitForFunction(() => [...document.querySelectorAll(".monitor-card")]
        .some((c) => c.querySelector(".monitor-counter")));
      assert.match(await agent.locator(".monitor-counter").textContent(),
        new RegExp("^Счётчик \\S+: " + (48213).toLocaleString("ru-RU") + " отпечатанных сторон$"));
      assert.equal(await agent.locator(".monitor-identity").textContent(), "Серийный номер: SNMP-SN-77");
      assert.equal(await agent.locator(".supply span").textContent(), "64% осталось");

      // Stored credentials: empty password fields with the stored placeholder.
      await agent.locator("summary").click();
      assert.equal(await page.inputValue(field(snmpID, "auth_password")), "");
      assert.equal(await page.getAttribute(field(snmpID, "auth_password"), "placeholder"),
        "Сохранено; оставьте пустым, чтобы сохранить");

      // Version 2c: the version, the port and the community; hidden fields
      // are still sent with their values.
      await page.selectOption(field(snmpID, "snmp_version"), "2c");
      const shown = await page.evaluate((id) => [...document.querySelectorAll("[id^='monitor-" + id + "-']")]
        .filter((e) => e.getClientRects().length > 0).map((e) => e.id.slice(("monitor-" + id + "-").length)), snmpID);
      assert.deepEqual(shown, ["enabled", "method", "interval_seconds", "snmp_version", "snmp_port", "community",
        "warning_percent", "critical_percent"]);
      await page.route("**/monitoring", (route) => route.request().method() === "PUT"
        ? route.fulfill({ status: 400, body: "stop here" }) : route.continue());
      const hidden = await submitted(page, snmpID);
      assert.equal(hidden.snmp_username, snmp.user);
      assert.equal(hidden.snmp_version, "2c");
      await h.shot(page, "settings-monitor-form-1440");
      await h.closePage(page);
    });

  test("the daemon's texts for an interval of 3601 and short SNMPv3 passwords; below 60 the browser blocks",
    async () => {
      const page = await monitorPage();
      await snmpV3Form(page);
      await page.fill(field(snmpID, "snmp_port"), "161");
      await page.fill(field(snmpID, "snmp_username"), "zivmon");
      await page.fill(field(snmpID, "warning_percent"), "20");
      await page.fill(field(snmpID, "critical_percent"), "5");

      const body = (over) => Object.assign({ enabled: true, method: "snmp", ipp_uri: "", interval_seconds: 600,
        snmp_version: "3", snmp_port: 161, snmp_username: "zivmon", community: "", auth_password: "Auth-Phrase-2x",
        priv_password: "Priv-Phrase-2x", warning_percent: 20, critical_percent: 5 }, over);
      const cases = [
        [{ interval_seconds: 3601 }],
        [{ auth_password: "short", priv_password: "short" }],
      ];
      for (const [over] of cases) {
        const expected = await h.refusal(daemon, "PUT", "/api/printers/" + snmpID + "/monitoring", body(over));
        const full = body(over);
        await page.fill(field(snmpID, "interval_seconds"), String(full.interval_seconds));
        await page.fill(field(snmpID, "auth_password"), full.auth_password);
        await page.fill(field(snmpID, "priv_password"), full.priv_password);
        assert.equal(await h.noticeAfter(page, () => submitted(page, snmpID)), expected);
        assert.equal(await page.getAttribute("#notice", "class"), "notice error");
      }

      let sent = 0;
      page.on("request", (r) => { if (r.method() === "PUT") sent++; });
      await page.fill(field(snmpID, "interval_seconds"), "59");
      await page.click("#monitor-" + snmpID + "-enabled >> xpath=ancestor::form//button[@type='submit']");
      assert.equal(await page.$eval(field(snmpID, "interval_seconds"), (e) => e.validity.rangeUnderflow), true);
      await page.evaluate(() => new Promise((r) => setTimeout(r, 300)));
      assert.equal(sent, 0);
      await h.closePage(page);
    });

  test("a changed form survives the 60 s reload; the badge still follows; the refresh button rebuilds", async () => {
    const page = await monitorPage({ clock: true });
    const agent = card(page, "SNMP agent");
    await agent.locator("summary").click();
    await page.fill(field(snmpID, "interval_seconds"), "900");
    const answered = [];
    await page.route("**/api/monitoring", async (route) => {
      const response = await route.fetch();
      const list = await response.json();
      // A new active alert on the SNMP printer, so the badge must change.
      for (const entry of list) {
        if (entry.printer_id === snmpID) {
          entry.alerts = [{ id: "a-new", title: "Новое", severity: "warning", active: true, acknowledged: false,
            changed_at: "2026-12-15T10:00:00Z", delivery: {} }];
        }
      }
      answered.push(list.length);
      await route.fulfill({ response, json: list });
    });
    const before = Number(await page.textContent("#monitor-count"));
    await page.clock.runFor(60000);
    await page.waitForFunction((n) => Number(document.getElementById("monitor-count").textContent) === n + 1, before);
    assert.equal(answered.length, 1);
    assert.equal(await page.inputValue(field(snmpID, "interval_seconds")), "900");
    assert.equal(await agent.locator("details").evaluate((d) => d.open), true);
    assert.equal(await agent.locator(".monitor-alert-box").count(), 0);

    await page.click("#monitor-refresh");
    await page.waitForFunction(() => document.querySelectorAll(".monitor-alert-box.warning").length === 1);
    assert.equal(await agent.locator("details").evaluate((d) => d.open), false);
    await h.closePage(page);
  });
});

test("the notification policy: recipients one a line, stored and shown again", async () => {
  const page = await monitorPage();
  assert.deepEqual([await page.inputValue("#monitor-reminder"), await page.isChecked("#monitor-recovery")], ["24", true]);
  await page.fill("#monitor-recipients", "\n ops@example.test \n\n it@example.test\n");
  await page.fill("#monitor-reminder", "48");
  await page.uncheck("#monitor-recovery");
  const put = page.waitForRequest((r) => r.method() === "PUT" && r.url().endsWith("/api/monitoring/policy"));
  assert.equal(await h.noticeAfter(page, () => page.click("#monitor-policy-form button[type=submit]")),
    "Уведомления сохранены");
  assert.deepEqual(JSON.parse((await put).postData()),
    { email: false, recipients: ["ops@example.test", "it@example.test"], reminder_hours: 48, recovery: false });
  await page.reload();
  await h.settled(page);
  await page.waitForFunction(() => document.getElementById("monitor-reminder").value === "48");
  assert.equal(await page.inputValue("#monitor-recipients"), "ops@example.test\nit@example.test");
  assert.equal(await page.isChecked("#monitor-recovery"), false);
  await h.closePage(page);
});

describe("readings that are slow to get offline", () => {
  test("failed polls, unknown values, resolved and acknowledged alerts, the mail line, monitoring off", async () => {
    const config = (enabled) => ({ enabled, method: "snmp", ipp_uri: "", interval_seconds: 600, snmp_version: "2c",
      snmp_port: 161, snmp_username: "", credentials_set: false, warning_percent: 20, critical_percent: 5 });
    const answer = [
      { printer_id: "p1", printer_name: "After a failure", error: "SNMP query failed or timed out",
        last_success: "2026-12-14T09:30:00Z", config: config(true),
        reading: { model: "M1", serial: "S1", state: "stopped", reasons: ["media-empty", "door-open"],
          counters: [{ id: "2", value: 1234567, unit: "furlongs" }],
          supplies: [{ name: "Toner", percent: null, filled: false }, { name: "Drum", percent: 0, filled: false },
            { name: "Waste", percent: 90, filled: true }] },
        alerts: [
          { id: "a1", title: "Тонер", severity: "critical", active: true, acknowledged: true, changed_at: "2026-12-14T09:00:00Z",
            delivery: { "ops@example.test": "sent", "it@example.test": "sending", "x@example.test": "bounced" } },
          { id: "a2", title: "Барабан", severity: "warning", active: false, acknowledged: false,
            changed_at: "2026-12-14T08:00:00Z", delivery: {} },
        ] },
      { printer_id: "p2", printer_name: "First poll failed", error: "connection refused",
        last_success: "0001-01-01T00:00:00Z", config: config(true), alerts: [] },
      { printer_id: "p3", printer_name: "Switched off", error: "", last_success: "", config: config(false),
        reading: { state: "weird" },
        alerts: [{ id: "a3", title: "Старое", severity: "critical", active: true, acknowledged: false,
          changed_at: "2026-12-13T08:00:00Z", delivery: {} }] },
    ];
    const page = await h.open(browser, daemon, { user: "local-admin", admin: true });
    await page.route("**/api/monitoring", (route) => route.fulfill({ json: answer }));
    await page.goto(daemon.url + "/settings#monitor");
    await h.settled(page);
    const texts = (name) => card(page, name).evaluate((c) => [...c.children].filter((e) => e.tagName !== "DETAILS")
      .map((e) => e.textContent));

    const failed = await texts("After a failure");
    assert.deepEqual(failed.slice(1, 4), ["Ошибка опроса — показания могут быть устаревшими",
      "SNMP query failed or timed out", "Последние данные: 14 дек., 09:30"]);
    assert.deepEqual(failed.slice(4, 7), ["M1 · Серийный номер: S1", "Остановлен",
      "Сообщения устройства: media-empty, door-open"]);
    assert.equal(failed[7], "Счётчик 2: " + (1234567).toLocaleString("ru-RU") + " furlongs");
    const supplies = await card(page, "After a failure").locator(".supply").evaluateAll((items) =>
      items.map((i) => [i.querySelector("span").textContent, i.querySelector("progress") ? i.querySelector("progress").value : null]));
    assert.deepEqual(supplies, [["Нет данных", null], ["0% осталось", 0], ["90% заполнено", 90]]);
    const alerts = await card(page, "After a failure").locator(".monitor-alert-box").evaluateAll((boxes) =>
      boxes.map((b) => [b.className, ...[...b.children].map((e) => e.textContent)]));
    assert.deepEqual(alerts, [
      ["monitor-alert-box critical", "Критический уровень · Тонер", "Изменение: 14 дек., 09:00",
        "Почта: ops@example.test — отправлено; it@example.test — отправлялось; при перезапуске результат неизвестен; " +
        "x@example.test — bounced", "Принято в работу — напоминания отключены"],
      ["monitor-alert-box resolved", "Восстановлено · Барабан", "Изменение: 14 дек., 08:00"],
    ]);

    // The daemon's zero time is never: no "Последние данные".
    assert.deepEqual((await texts("First poll failed")).slice(1, 4),
      ["Ошибка опроса — показания могут быть устаревшими", "connection refused", "Состояние: нет данных"]);
    const off = await texts("Switched off");
    assert.deepEqual(off.slice(1, 3), ["Мониторинг выключен", "Состояние: нет данных"]);
    assert.equal(await card(page, "Switched off").locator("button", { hasText: "Опросить сейчас" }).isDisabled(), true);
    // The switched-off printer's alert counts in the badge, not in the banner.
    assert.equal(await page.textContent("#monitor-count"), "2");
    assert.equal(await page.textContent("#monitor-banner-link"), "Требуют внимания: 1 предупреждений по принтерам →");
    await h.shot(page, "settings-monitor-states-1440");
    for (const width of [1024, 390]) {
      await page.setViewportSize({ width, height: 900 });
      await h.shot(page, "settings-monitor-" + width);
    }
    const wide = await page.evaluate(() => document.documentElement.scrollWidth);
    assert.ok(wide <= 390, "monitor tab is " + wide + " px wide");
    await h.closePage(page);
  });
});
