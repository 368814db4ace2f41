"use strict";
// The administration pages on a plain daemon without a domain: the
// watermark preview, the antivirus policy tested against a real clamd, the
// constraints the browser checks before anything is sent, the states of
// unconfigured Kerberos and of diagnostics without devices, FTPS without a
// certificate and mail without a domain.
const assert = require("node:assert/strict");
const { after, before, describe, test } = require("node:test");
const h = require("./harness");

let daemon;
let browser;
let clamd;

before(async () => {
  daemon = await h.startDaemon();
  clamd = await h.startPeer("clamd");
  browser = await h.launch();
});
after(() => h.end(browser, clamd, daemon));

// An administrator's page at `path`, started; `allow` lists expected
// console errors (a refused request logs its status).
async function adminPage(path, allow) {
  const page = await h.open(browser, daemon, { token: true, allow });
  await page.goto(daemon.url + path);
  await h.settled(page);
  return page;
}


// Requests other than GET that the page sends while `fn` runs.
async function writesDuring(page, fn) {
  const sent = [];
  const listen = (r) => {
    if (r.method() !== "GET") sent.push(r.method() + " " + new URL(r.url()).pathname);
  };
  page.on("request", listen);
  await fn();
  // A request the handler would send goes out at once; give it a moment.
  await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 300)));
  page.off("request", listen);
  return sent;
}

describe("watermark", () => {
  test("a stored odd opacity is offered; the preview follows text, angle and size; an empty text is refused",
    async () => {
      await h.call(daemon, "PUT", "/api/watermark",
        { enabled: false, text: "{{user}} и {{user}} · {{job}}", opacity: 0.3, angle: 30, font_size: 10 });
      const page = await adminPage("/watermarks", ["400"]);
      const preview = () => page.evaluate(() => {
        const p = document.getElementById("watermark-preview");
        return [p.textContent, p.style.opacity, p.style.transform, p.style.fontSize,
          document.getElementById("watermark-opacity").value, document.getElementById("watermark-angle").value];
      });
      assert.deepEqual(await preview(), ["local-admin и local-admin · пример задания", "0.3", "rotate(-30deg)", "8px",
        "0.3", "30"]);
      assert.deepEqual(await page.evaluate(() => [...document.getElementById("watermark-opacity").options]
        .map((o) => [o.value, o.textContent])), [["0.1", "10%"], ["0.15", "15%"], ["0.25", "25%"], ["0.4", "40%"],
        ["0.3", "0.3"]]);

      await page.selectOption("#watermark-angle", "45");
      await page.fill("#watermark-size", "40");
      await page.fill("#watermark-text", "{{date}}");
      const today = new Date().toISOString().slice(0, 10);
      assert.deepEqual(await preview(), [today, "0.3", "rotate(-45deg)", "26px", "0.3", "45"]);
      await page.selectOption("#watermark-angle", "-45");
      assert.equal((await preview())[2], "rotate(45deg)");
      await h.shot(page, "admin-watermarks-preview-1440");

      await page.fill("#watermark-text", "");
      assert.deepEqual(await h.noticeShown(page, () => page.click("#watermark-form button[type=submit]")),
        ["notice error", "текст watermark должен содержать от 1 до 1024 байт"]);
      await page.fill("#watermark-text", "СЕКРЕТНО · {{user}}");
      await page.check("#watermark-enabled");
      assert.deepEqual(await h.noticeShown(page, () => page.click("#watermark-form button[type=submit]")),
        ["notice", "Политика watermark сохранена"]);
      const stored = await h.call(daemon, "GET", "/api/watermark");
      assert.deepEqual([stored.enabled, stored.text, stored.opacity, stored.angle, stored.font_size],
        [true, "СЕКРЕТНО · {{user}}", 0.3, -45, 40]);
      await h.call(daemon, "PUT", "/api/watermark",
        { enabled: false, text: "x", opacity: 0.15, angle: 45, font_size: 32 });
      await h.closePage(page);
    });

  test("before the policy loads the overlay shows the built-in sample", async () => {
    const page = await h.open(browser, daemon, { token: true });
    await page.route("**/api/watermark", () => {});  // never answered
    await page.goto(daemon.url + "/watermarks");
    await page.waitForSelector("#watermark-preview", { state: "visible" });
    assert.deepEqual(await page.evaluate(() => {
      const p = document.getElementById("watermark-preview");
      const style = getComputedStyle(p);
      return [p.textContent, style.opacity, style.fontSize, style.transform];
    }), ["КОНФИДЕНЦИАЛЬНО", "0.15", "22px", "matrix(0.707107, -0.707107, 0.707107, 0.707107, 0, 0)"]);
    await h.closePage(page);
  });
});

describe("antivirus", () => {
  test("the test passes against clamd; a missing endpoint, a closed port and an ICAP address without path show the daemon's text",
    async (t) => {
      const page = await adminPage("/protection", ["409", "502", "400"]);
      assert.deepEqual(await page.evaluate(() => [document.getElementById("av-engine").value,
        document.getElementById("av-endpoint").value]), ["clamav", ""]);
      assert.deepEqual(await h.noticeShown(page, () => page.click("#av-test")),
        ["notice error", "configure antivirus endpoint"]);

      const closed = await h.freePort();
      await page.fill("#av-endpoint", "  tcp://127.0.0.1:" + closed + " ");
      assert.deepEqual(await h.noticeShown(page, () => page.click("#av-form button[type=submit]")),
        ["notice", "Антивирусная политика сохранена"]);
      assert.equal((await h.call(daemon, "GET", "/api/antivirus")).endpoint, "tcp://127.0.0.1:" + closed);
      assert.deepEqual(await h.noticeShown(page, () => page.click("#av-test")),
        ["notice error", "antivirus connection failed"]);
      assert.equal(await page.isEnabled("#av-test"), true);

      await page.selectOption("#av-engine", "icap");
      await page.fill("#av-endpoint", "icap://127.0.0.1:1344");
      assert.deepEqual(await h.noticeShown(page, () => page.click("#av-form button[type=submit]")),
        ["notice error", "ICAP: icap(s)://host:1344/service"]);
      assert.equal((await h.call(daemon, "GET", "/api/antivirus")).engine, "clamav");

      if (clamd.skip) return t.skip(clamd.skip);
      await page.selectOption("#av-engine", "clamav");
      await page.fill("#av-endpoint", "tcp://" + clamd.tcp);
      await page.check("#av-enabled");
      await h.noticeShown(page, () => page.click("#av-form button[type=submit]"));
      assert.deepEqual(await h.noticeShown(page, () => page.click("#av-test")),
        ["notice", "Антивирус отвечает. Проверку документа выполните отдельным тестом."]);
      await page.reload();
      await h.settled(page);
      assert.deepEqual(await page.evaluate(() => [document.getElementById("av-enabled").checked,
        document.getElementById("av-engine").value, document.getElementById("av-endpoint").value]),
      [true, "clamav", "tcp://" + clamd.tcp]);
      await h.call(daemon, "PUT", "/api/antivirus", { enabled: false, engine: "clamav", endpoint: "tcp://" + clamd.tcp });
      await h.closePage(page);
    });
});

describe("unconfigured services", () => {
  test("without Kerberos the keytab form is disabled and says why", async () => {
    const page = await adminPage("/security");
    assert.deepEqual(await page.evaluate(() => [document.getElementById("sso-status").textContent,
      document.getElementById("keytab-file").disabled,
      document.querySelector("#keytab-form button[type=submit]").disabled]),
    ["Kerberos не настроен. Заполните domain.json по инструкции и перезапустите службу.", true, true]);
    await h.closePage(page);
  });

  test("without devices the device check is disabled; a service check runs, and again within 10 s shows the daemon's answer",
    async () => {
      const page = await adminPage("/diagnostics", ["429"]);
      assert.deepEqual(await page.evaluate(() => [
        [...document.querySelectorAll("#diagnostic-services article h2")].map((e) => e.textContent),
        [...document.getElementById("diagnostic-target").options].map((o) => [o.value, o.textContent]),
        document.getElementById("diagnostic-device-run").disabled]),
      [["LDAP / домен", "Windows SSO", "SMTP / почта"], [["", "Выберите устройство"]], true]);
      const ldap = '#diagnostic-services article[data-kind="ldap"]';
      await page.click(ldap + " button");
      await page.waitForSelector(ldap + " .diagnostic-summary");
      const report = await page.evaluate((card) => {
        const area = document.querySelector(card + " .diagnostic-result");
        return [area.getAttribute("role"), area.getAttribute("aria-live"), area.hasAttribute("aria-busy"),
          area.querySelector(".diagnostic-summary").className, area.querySelector(".diagnostic-summary").textContent,
          [...area.querySelectorAll("li")].map((li) => [li.className, li.lastChild.textContent])];
      }, ldap);
      assert.deepEqual(report, ["status", "polite", false, "diagnostic-summary warning", "Есть непроверенные условия",
        [["warning", "Код: ldap_unconfigured"]]]);
      await page.click(ldap + " button");
      await page.waitForSelector(ldap + " .diagnostic-result .error-text");
      assert.equal(await page.textContent(ldap + " .diagnostic-result"),
        "Диагностика уже выполняется или запущена слишком часто. Подождите 10 секунд.");
      assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll("#diagnostics-page button")]
        .map((b) => b.disabled)), [false, false, false, true]);
      await h.closePage(page);
    });
});

describe("without TLS or a domain", () => {
  test("enabling FTPS shows the certificate text", async () => {
    const page = await adminPage("/scan-inboxes", ["400"]);
    await page.check("#receiver-ftp-enabled");
    await page.fill("#receiver-listen", "127.0.0.1:" + (await h.freePort()));
    assert.deepEqual(await h.noticeShown(page, () => page.click("#receiver-ftp-form button[type=submit]")),
      ["notice error", "TLS-сертификат FTPS недоступен"]);
    assert.equal(await page.textContent("#receiver-ftp-status"), "FTP-приёмник выключен · TLS-сертификат не настроен");
    await h.closePage(page);
  });

  test("e-mail printing: a new gateway key is shown once; enabling without a domain shows the daemon's text",
    async () => {
      const closed = await h.freePort();
      const printer = await h.call(daemon, "POST", "/api/printers",
        { name: "Бухгалтерия", uri: "ipp://127.0.0.1:" + closed + "/ipp/print", formats: ["application/pdf"] });
      const page = await adminPage("/mail", ["409", "400"]);
      assert.deepEqual(await page.evaluate(() => [document.getElementById("email-print-status").textContent,
        [...document.getElementById("email-print-target").options].map((o) => [o.value, o.textContent])]),
      ["Сначала создайте ключ шлюза.", [[printer.id, "Бухгалтерия"]]]);
      await page.check("#email-print-rotate");
      assert.deepEqual(await h.noticeShown(page, () => page.click("#email-print-form button[type=submit]")),
        ["notice", "Приём email настроен"]);
      const block = await page.textContent("#inbox-credentials pre.credentials");
      assert.match(block, /^Ключ доверенного почтового шлюза \(показывается один раз\):\n\S{20,}$/);
      assert.equal(await page.isVisible("#inbox-dialog"), true);
      assert.deepEqual(await page.evaluate(() => [document.getElementById("email-print-rotate").checked,
        document.getElementById("email-print-status").textContent]), [false, "Ключ шлюза настроен."]);
      await page.click("#inbox-dialog .dialog-actions .close-dialog");
      // Saved again without the box: no key, no dialog.
      assert.deepEqual(await h.noticeShown(page, () => page.click("#email-print-form button[type=submit]")),
        ["notice", "Приём email настроен"]);
      assert.equal(await page.isVisible("#inbox-dialog"), false);
      assert.equal((await h.call(daemon, "GET", "/api/email-print")).token_set, true);

      await page.check("#email-print-enabled");
      assert.deepEqual(await h.noticeShown(page, () => page.click("#email-print-form button[type=submit]")),
        ["notice error", "нужен настроенный домен со служебным LDAP bind"]);
      await h.closePage(page);
    });

  test("SMTP: a masked recipient domain shows the daemon's text", async () => {
    const page = await adminPage("/mail", ["400"]);
    assert.equal(await page.textContent("#smtp-secret-status"), "Пароль ещё не задан.");
    await page.check("#smtp-enabled");
    await page.fill("#smtp-host", "smtp.corp.example");
    await page.fill("#smtp-from", "scan@corp.example");
    await page.fill("#smtp-domains", "*.corp.example");
    assert.deepEqual(await h.noticeShown(page, () => page.click("#smtp-form button[type=submit]")),
      ["notice error", "нужны точные домены получателей без масок"]);
    await h.closePage(page);
  });
});

describe("browser constraints", () => {
  test("out-of-range values and a bad sender are never sent", async () => {
    const cases = [
      ["/scan-inboxes", async (page) => {
        await page.click("#receiver-add");
        await page.fill("#receiver-name", "Бухгалтерия");
        await page.fill("#receiver-max", "0");
        await page.click("#receiver-form button[type=submit]");
        await page.fill("#receiver-max", "101");
        await page.click("#receiver-form button[type=submit]");
        await page.fill("#receiver-max", "20");
        await page.fill("#receiver-name", "");
        await page.click("#receiver-form button[type=submit]");
        await page.click("#receiver-dialog .close-dialog");
      }],
      ["/scan-inboxes", async (page) => {
        await page.fill("#receiver-listen", "0.0.0.0:2121");
        await page.fill("#receiver-passive-min", "1023");
        await page.fill("#receiver-passive-max", "30010");
        await page.click("#receiver-ftp-form button[type=submit]");
      }],
      ["/mail", async (page) => {
        await page.fill("#smtp-port", "0");
        await page.click("#smtp-form button[type=submit]");
        await page.fill("#smtp-port", "587");
        await page.fill("#smtp-max", "21");
        await page.click("#smtp-form button[type=submit]");
        await page.fill("#smtp-max", "20");
        await page.fill("#smtp-from", "not an address");
        await page.click("#smtp-form button[type=submit]");
      }],
      ["/watermarks", async (page) => {
        await page.fill("#watermark-size", "7");
        await page.click("#watermark-form button[type=submit]");
        // 342 characters, within the 512 the field takes, are 1026 bytes.
        await page.fill("#watermark-size", "32");
        await page.fill("#watermark-text", "漢".repeat(342));
        await page.click("#watermark-form button[type=submit]");
      }],
      // Names the daemon limits to 128 bytes: 75 Cyrillic letters are 150.
      ["/settings", async (page) => {
        await page.click("#open-printer");
        await page.fill("#printer-name", "Б".repeat(75));
        await page.fill("#printer-uri", "socket://127.0.0.1:9");
        await page.click("#printer-form button[type=submit]");
        assert.equal(await page.$eval("#printer-name", (e) => e.validationMessage),
          "Не больше 128 байт в UTF-8, сейчас 150: буква кириллицы занимает 2 байта.");
        await page.click("#printer-dialog .close-dialog");
      }],
      ["/scan-inboxes", async (page) => {
        await page.click("#receiver-add");
        await page.fill("#receiver-name", "Д".repeat(65));
        await page.click("#receiver-form button[type=submit]");
        // A value the script set, without an input event, is checked too.
        await page.fill("#receiver-name", "ok");
        await page.$eval("#receiver-name", (e) => { e.value = "Ж".repeat(65); });
        await page.click("#receiver-form button[type=submit]");
        assert.equal(await page.$eval("#receiver-name", (e) => e.validity.customError), true);
        await page.click("#receiver-dialog .close-dialog");
      }],
    ];
    for (const [path, fill] of cases) {
      const page = await adminPage(path);
      assert.deepEqual(await writesDuring(page, () => fill(page)), [], path);
      await h.closePage(page);
    }
  });
});

describe("printer names", () => {
  test("128 bytes of Cyrillic are sent; the same name again shows the daemon's conflict in Russian", async () => {
    const page = await adminPage("/settings", ["status of 409"]);
    const name = "Б".repeat(64);
    for (const want of [null, "Принтер с таким именем уже существует"]) {
      await page.click("#open-printer");
      await page.fill("#printer-name", name);
      await page.fill("#printer-uri", "socket://127.0.0.1:9");
      if (want === null) {
        assert.equal(await h.noticeAfter(page, () => page.click("#printer-form button[type=submit]")), "Принтер добавлен");
      } else {
        await page.click("#printer-form button[type=submit]");
        await page.waitForFunction(() => document.getElementById("printer-error").textContent !== "");
        assert.equal(await page.textContent("#printer-error"), want);
      }
    }
    assert.equal((await h.call(daemon, "GET", "/api/printers")).filter((p) => p.name === name).length, 1);
    await h.closePage(page);
  });
});
