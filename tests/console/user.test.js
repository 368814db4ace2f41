"use strict";
// "Мои принтеры", "Мой профиль" and "Подключение" against a daemon with a
// public URL whose PPD catalogue zivudez-ppds filled from an archive built
// here: print options per printer, the set-up script downloads, follow-me
// and release with the daemon's refusals, the scan-to-mail rule.
const assert = require("node:assert/strict");
const { execFileSync } = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { after, before, describe, test } = require("node:test");
const h = require("./harness");

const PPDS = process.env.ZIVUDEZ_PPDS || path.resolve(__dirname, "../../build/asan/bin/zivudez-ppds");
const DUPLEX_PPD = ['*PPD-Adobe: "4.3"', '*Manufacturer: "Ostrov"', '*NickName: "Ostrov Duplex 40"',
  "*OpenUI *PageSize/Media Size: PickOne", "*DefaultPageSize: A4", '*PageSize A4/A4: "x"',
  '*PageSize Letter/US Letter: "x"', '*PaperDimension A4/A4: "595 842"', '*PaperDimension Letter/US Letter: "612 792"',
  "*CloseUI: *PageSize", "*OpenUI *Duplex/Two-Sided: PickOne", "*DefaultDuplex: None", '*Duplex None/Off: "x"',
  '*Duplex DuplexNoTumble/Long Edge: "x"', "*CloseUI: *Duplex", ""].join("\n");

let daemon;
let browser;
let dir;
let ids;

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), "zivudez-console-user-"));
  fs.mkdirSync(path.join(dir, "tree", "db"), { recursive: true });
  fs.writeFileSync(path.join(dir, "tree", "db", "ostrov-duplex.ppd"), DUPLEX_PPD);
  execFileSync("tar", ["-czf", path.join(dir, "ppds.tar.gz"), "-C", path.join(dir, "tree"), "db"]);
  execFileSync(PPDS, ["-dir", path.join(dir, "data", "ppds"), "-archive", path.join(dir, "ppds.tar.gz")],
    { stdio: "pipe" });
  daemon = await h.startDaemon({ dir, domain: true, publicURL: true });
  browser = await h.launch();
  const profile = (await h.call(daemon, "GET", "/api/drivers?q=Ostrov&manufacturer=")).profiles[0].id;
  const access = { public: true, users: [], groups: [] };
  const add = async (body) => {
    const id = (await h.call(daemon, "POST", "/api/printers", Object.assign({ uri: "socket://127.0.0.1:9" }, body))).id;
    await h.call(daemon, "PUT", "/api/printers/" + id + "/access", access);
    return id;
  };
  ids = {
    plain: await add({ name: "Plain", formats: ["application/pdf"] }),
    ppd: await add({ name: "Duplex", formats: ["application/postscript"], ppd_id: profile }),
    ps: await add({ name: "PostScript only", formats: ["application/postscript"], paused: true }),
    offline: await add({ name: "Offline", formats: ["application/pdf"] }),
  };
});
after(() => h.end(browser, daemon));

const notice = (page) => page.waitForFunction(() => !document.getElementById("notice").hidden)
  .then(() => page.textContent("#notice"));
async function submitAndRead(page, selector) {
  await page.evaluate(() => {
    document.getElementById("notice").hidden = true;
  });
  await page.click(selector);
  return notice(page);
}

describe("my printers", () => {
  test("cards with their options, the PUT of every value, a failing card and both set-up links", async () => {
    const page = await h.open(browser, daemon, { user: "fay@example.test", allow: ["500"] });
    await page.route("**/api/printers/" + ids.offline + "/preferences", (r) => r.fulfill({ status: 500, body: "нет связи\n" }));
    await page.goto(daemon.url + "/printers");
    await h.settled(page);
    const cards = await page.$$eval("#my-printers .printer-card", (list) => list.map((card) => ({
      name: card.querySelector("h2").textContent,
      state: card.querySelector(".muted") ? card.querySelector(".muted").textContent : null,
      error: card.querySelector(".error-text") ? card.querySelector(".error-text").textContent : null,
      selects: [...card.querySelectorAll("select")].map((s) => [s.id.split("-").pop(), s.disabled,
        [...s.options].map((o) => o.textContent)]),
      links: [...card.querySelectorAll("a")].map((a) => [a.textContent, a.getAttribute("href")]),
    })));
    const byName = Object.fromEntries(cards.map((c) => [c.name, c]));
    assert.deepEqual(byName.Plain.selects, [["media", true, ["A4"]], ["sides", true, ["Односторонняя"]],
      ["color", true, ["Цветная"]]]);
    assert.equal(byName.Plain.state, "Доступен для печати");
    assert.deepEqual(byName.Duplex.selects.slice(0, 2), [["media", false, ["A4", "Letter"]],
      ["sides", false, ["Односторонняя", "Дуплекс: длинная сторона"]]]);
    assert.deepEqual([byName.Offline.error, byName.Offline.selects], ["Личные параметры недоступны: нет связи", []]);
    assert.equal(byName["PostScript only"].state, "Очередь приостановлена");
    // Every card has both links, even the printer without PDF.
    assert.deepEqual(byName["PostScript only"].links.map((l) => l[0]), ["Подключить Linux", "Подключить Windows"]);
    assert.deepEqual(byName.Plain.links.map((l) => l[1]),
      ["/api/clients/" + ids.plain + "/linux.sh", "/api/clients/" + ids.plain + "/windows.ps1"]);

    // Disabled selects are sent too.
    const bodies = [];
    page.on("request", (r) => {
      if (r.method() === "PUT") bodies.push([new URL(r.url()).pathname, JSON.parse(r.postData())]);
    });
    assert.equal(await submitAndRead(page, "#my-printers .printer-card:has(#pref-" + ids.plain + "-media) button"),
      "Личные параметры сохранены");
    await page.selectOption("#pref-" + ids.ppd + "-media", "na_letter_8.5x11in");
    await page.selectOption("#pref-" + ids.ppd + "-sides", "two-sided-long-edge");
    assert.equal(await submitAndRead(page, "#my-printers .printer-card:has(#pref-" + ids.ppd + "-media) button"),
      "Личные параметры сохранены");
    assert.deepEqual(bodies, [
      ["/api/printers/" + ids.plain + "/preferences", { media: "iso_a4_210x297mm", sides: "one-sided", color: "color" }],
      ["/api/printers/" + ids.ppd + "/preferences", { media: "na_letter_8.5x11in", sides: "two-sided-long-edge", color: "color" }],
    ]);
    // A poll does not rebuild the cards; a new visit shows the saved choice.
    await page.goto(daemon.url + "/printers");
    await h.settled(page);
    assert.equal(await page.inputValue("#pref-" + ids.ppd + "-media"), "na_letter_8.5x11in");

    for (const [link, file] of [["Подключить Linux", "zivudez-linux.sh"], ["Подключить Windows", "zivudez-windows.ps1"]]) {
      const download = page.waitForEvent("download");
      await page.click("#my-printers .printer-card:has(#pref-" + ids.plain + "-media) a:has-text('" + link + "')");
      const got = await download;
      assert.equal(got.suggestedFilename(), file);
      const text = fs.readFileSync(await got.path(), "utf8");
      assert.ok(text.includes(ids.plain), file);
    }
    await h.shot(page, "user-printers-1440");
    await h.closePage(page);
  });

  test("the clients page offers scripts only for printers that take PDF", async () => {
    const page = await h.open(browser, daemon, { user: "fay@example.test" });
    await page.goto(daemon.url + "/clients");
    await h.settled(page);
    const rows = await page.$$eval("#client-printers .row", (list) => list.map((r) => [r.querySelector("strong").textContent,
      [...r.querySelectorAll("a")].map((a) => a.textContent), r.querySelector(".note") ? r.querySelector(".note").textContent : null]));
    assert.deepEqual(Object.fromEntries(rows.map((r) => [r[0], r.slice(1)])), {
      Plain: [["Linux", "Windows"], null],
      Duplex: [["Linux", "Windows"], null],
      "PostScript only": [[], "Для автонастройки требуется PPD или поддержка PDF"],
      Offline: [["Linux", "Windows"], null],
    });
    const download = page.waitForEvent("download");
    await page.click("#client-printers .row:has-text('Duplex') a:has-text('Windows')");
    assert.equal((await download).suggestedFilename(), "zivudez-windows.ps1");
    await h.closePage(page);
  });
});

describe("profile", () => {
  test("follow-me and release show the daemon's refusals; a PIN taken by another user is refused", async () => {
    const gus = await h.open(browser, daemon, { user: "gus@example.test", allow: ["400", "403"] });
    await gus.goto(daemon.url + "/profile");
    await h.settled(gus);
    // Follow-me without a PIN.
    await gus.check("#follow-enabled");
    assert.equal(await submitAndRead(gus, "#follow-form button[type=submit]"), "сначала задайте личный код Follow Me");
    assert.equal(await gus.getAttribute("#notice", "class"), "notice error");
    // A PIN outside the pattern never leaves the page.
    let puts = 0;
    gus.on("request", (r) => {
      if (r.method() === "PUT") puts++;
    });
    await gus.fill("#follow-pin", "1234");
    await gus.click("#follow-form button[type=submit]");
    assert.equal(await gus.evaluate(() => document.getElementById("follow-pin").validity.patternMismatch), true);
    assert.equal(puts, 0);
    await gus.fill("#follow-pin", "90817263");
    assert.equal(await submitAndRead(gus, "#follow-form button[type=submit]"), "Follow Me сохранён");
    assert.equal(await gus.isChecked("#follow-enabled"), true);

    const hal = await h.open(browser, daemon, { user: "hal@example.test", allow: ["400", "403"] });
    await hal.goto(daemon.url + "/profile");
    await h.settled(hal);
    await hal.fill("#follow-pin", "90817263");
    assert.equal(await submitAndRead(hal, "#follow-form button[type=submit]"), "код слишком простой или недоступен; выберите другой");
    assert.equal(await hal.textContent("#follow-status"), "Код ещё не задан.");
    // Another user's valid PIN reads as a wrong one.
    assert.deepEqual(await hal.$$eval("#release-target option", (l) => l.map((o) => o.textContent).sort()),
      ["Duplex", "Offline", "Plain", "PostScript only"]);
    await hal.fill("#release-pin", "90817263");
    assert.equal(await submitAndRead(hal, "#release-form button[type=submit]"), "неверный код");
    await hal.fill("#release-pin", "90817263");
    await gus.fill("#release-pin", "90817263");
    assert.equal(await submitAndRead(gus, "#release-form button[type=submit]"), "Выпущено документов: 0");
    assert.equal(await gus.inputValue("#release-pin"), "");
    await h.shot(gus, "user-profile-1440");
    await h.closePage(hal);
    await h.closePage(gus);
  });

  test("another user's PIN and a birth date read as a simple PIN; the sixth refused choice of a day is not checked",
    async () => {
      const holder = await h.open(browser, daemon, { user: "una@example.test" });
      await holder.goto(daemon.url + "/profile");
      await h.settled(holder);
      await holder.fill("#follow-pin", "73519046");
      assert.equal(await submitAndRead(holder, "#follow-form button[type=submit]"), "Follow Me сохранён");
      await h.closePage(holder);

      const page = await h.open(browser, daemon, { user: "vic@example.test", allow: ["400", "429"] });
      await page.goto(daemon.url + "/profile");
      await h.settled(page);
      const choose = async (pin) => {
        await page.fill("#follow-pin", pin);
        return submitAndRead(page, "#follow-form button[type=submit]");
      };
      const refusal = "код слишком простой или недоступен; выберите другой";
      // una's code, a simple one, three birth dates (DDMMYYYY, YYYYMMDD).
      for (const pin of ["73519046", "12345678", "01011990", "31011985", "19850131"]) {
        assert.equal(await choose(pin), refusal, pin);
      }
      assert.equal(await choose("64028173"), "слишком много отклонённых кодов; попробуйте через сутки");
      assert.equal(await page.textContent("#follow-status"), "Код ещё не задан.");
      await h.closePage(page);
    });

  test("the scan rule is saved as ticked; a domain the administrator did not allow is refused", async () => {
    await h.call(daemon, "PUT", "/api/smtp", { enabled: true, host: "127.0.0.1", port: 9, mode: "starttls",
      from: "zivudez@corp.example", username: "", password_set: false, allowed_domains: ["corp.example"], max_mib: 15 });
    const page = await h.open(browser, daemon, { user: "ida@example.test", allow: ["400"] });
    await page.goto(daemon.url + "/profile");
    await h.settled(page);
    assert.equal(await page.inputValue("#rule-max"), "10");
    await page.check("#rule-enabled");
    await page.fill("#rule-recipient", "ida@elsewhere.example");
    await page.check("input[name=rule-format][value='image/png']");
    await page.check("input[name=rule-format][value='application/pdf']");
    assert.equal(await submitAndRead(page, "#scan-rule-form button[type=submit]"),
      "проверьте адрес, разрешённый домен, форматы и размер не выше лимита SMTP");
    await page.fill("#rule-recipient", "  ida@corp.example ");
    await page.fill("#rule-max", "12");
    const sent = page.waitForRequest((r) => r.method() === "PUT");
    assert.equal(await submitAndRead(page, "#scan-rule-form button[type=submit]"), "Условия доставки сохранены");
    assert.deepEqual(JSON.parse((await sent).postData()),
      { enabled: true, recipient: "ida@corp.example", formats: ["application/pdf", "image/png"], max_mib: 12 });
    await page.reload();
    await h.settled(page);
    const shown = await page.evaluate(() => [document.getElementById("rule-enabled").checked,
      document.getElementById("rule-recipient").value, document.getElementById("rule-max").value,
      [...document.querySelectorAll("input[name=rule-format]")].filter((b) => b.checked).map((b) => b.value)]);
    assert.deepEqual(shown, [true, "ida@corp.example", "12", ["application/pdf", "image/png"]]);
    await h.closePage(page);
  });
});
