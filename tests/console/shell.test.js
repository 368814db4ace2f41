"use strict";
// The frame on every console path, for an administrator and for a domain
// user: the section shown, breadcrumb, window title, active entry, the
// role rules, the request function's failures, the polls and the phone
// layout. Users' cookies are minted; the daemon has a domain configuration
// so that they count.
const assert = require("node:assert/strict");
const { after, before, describe, test } = require("node:test");
const h = require("./harness");

let daemon;
let browser;

before(async () => {
  daemon = await h.startDaemon({ domain: true });
  browser = await h.launch();
});
after(() => h.end(browser, daemon));

// What the frame shows once the start has settled.
async function frame(page) {
  await h.settled(page);
  return page.evaluate(() => ({
    path: location.pathname,
    sections: [...document.querySelectorAll("section.page")].filter((s) => !s.hidden).map((s) => s.id),
    breadcrumb: document.getElementById("breadcrumb").textContent,
    title: document.title,
    active: [...document.querySelectorAll("#main-navigation .active")].map((a) => a.dataset.page),
    entries: [...document.querySelectorAll("#main-navigation [data-page]")].filter((a) => !a.hidden)
      .map((a) => a.dataset.page),
    name: document.getElementById("account-name").textContent,
    role: document.getElementById("account-role").textContent,
    notice: document.getElementById("notice").hidden ? null : document.getElementById("notice").textContent,
  }));
}

describe("console paths", () => {
  test("an administrator sees every page with its section, breadcrumb, title and entry", async () => {
    const page = await h.open(browser, daemon, { user: "boss", admin: true });
    for (const [path, key, title] of h.PAGES) {
      await page.goto(daemon.url + path);
      const got = await frame(page);
      assert.deepEqual(got, {
        path, sections: [key + "-page"], breadcrumb: title, title: title + " · Zivudez", active: [key],
        entries: h.PAGES.map(([, k]) => k), name: "boss", role: "Администратор", notice: null,
      }, path);
      await h.shot(page, "admin-" + key + "-1440");
    }
    await h.closePage(page);
  });

  test("a user sees the everyday pages and is sent from the administration pages to /print", async () => {
    const page = await h.open(browser, daemon, { user: "alice" });
    const everyday = h.PAGES.map(([, k]) => k).filter((k) => !h.ADMIN_PAGES.includes(k));
    for (const [path, key, title] of h.PAGES) {
      const admin = h.ADMIN_PAGES.includes(key);
      const requests = [];
      const listen = (r) => requests.push(new URL(r.url()).pathname);
      page.on("request", listen);
      await page.goto(daemon.url + path);
      if (admin) await page.waitForURL(daemon.url + "/print");
      const got = await frame(page);
      page.off("request", listen);
      const want = admin ? "print" : key;
      assert.deepEqual(got, {
        path: "/" + want, sections: [want + "-page"], breadcrumb: admin ? "Печать" : title,
        title: (admin ? "Печать" : title) + " · Zivudez", active: [want], entries: everyday, name: "alice",
        role: "Пользователь домена", notice: null,
      }, path);
      // The administration page never loaded anything of its own; users
      // never ask for monitoring.
      assert.ok(!requests.includes("/api/monitoring"), path + ": " + requests.join(" "));
    }
    await h.shot(page, "user-print-1440");
    await h.closePage(page);
  });

  test("the device page is the print page in device mode; ?device puts the scan page in it", async () => {
    const id = (await h.call(daemon, "POST", "/api/printers",
      { name: "Device " + Date.now(), uri: "socket://127.0.0.1:9", formats: ["application/pdf"] })).id;
    const scanner = (await h.call(daemon, "POST", "/api/scanners", { name: "MFP", uri: "http://127.0.0.1:9/eSCL" })).id;
    await h.call(daemon, "PUT", "/api/printers/" + id + "/mobile",
      { scanner_id: scanner, scan_with_print: true, scan_access: { public: true } });
    const page = await h.open(browser, daemon, { user: "boss", admin: true });
    // The identifier is the path's third segment, URL-decoded.
    await page.goto(daemon.url + "/device/%" + id.charCodeAt(0).toString(16) + id.slice(1));
    const got = await frame(page);
    assert.deepEqual([got.sections, got.active, got.breadcrumb], [["print-page"], ["print"], "Печать"]);
    assert.equal(await page.evaluate(() => deviceID), id);
    await page.goto(daemon.url + "/scan?device=" + id);
    assert.deepEqual((await frame(page)).sections, ["scan-page"]);
    assert.equal(await page.evaluate(() => deviceID), id);
    await page.goto(daemon.url + "/print");
    await frame(page);
    assert.equal(await page.evaluate(() => deviceID), null);
    await h.closePage(page);

    // A user's device page: the same frame, the device's print page.
    await h.call(daemon, "PUT", "/api/printers/" + id + "/access", { public: true, users: [], groups: [] });
    const user = await h.open(browser, daemon, { user: "alice" });
    await user.goto(daemon.url + "/device/" + id);
    const mine = await frame(user);
    assert.deepEqual([mine.sections, mine.active, mine.breadcrumb, mine.title, mine.role, mine.notice],
      [["print-page"], ["print"], "Печать", "Печать · Zivudez", "Пользователь домена", null]);
    assert.equal(await user.textContent("#device-name"), await user.evaluate(() => printers[0].name));
    await h.closePage(user);
  });

  test("without a session the pages lead to /login with the address as next", async () => {
    const page = await h.open(browser, daemon);
    await page.goto(daemon.url + "/scan?device=mfp-1");
    await h.settled(page);
    assert.equal(page.url(), daemon.url + "/login?next=" + encodeURIComponent("/scan?device=mfp-1"));
    assert.equal(await page.isVisible("#login-view"), true);
    assert.equal(await page.isHidden("#workspace"), true);
    await h.shot(page, "login-redirect-1440");
    await h.closePage(page);
  });

  test("an API 401 during the start leaves for /login with the current address", async () => {
    const page = await h.open(browser, daemon, { user: "boss", admin: true, allow: ["401"] });
    await page.route("**/api/jobs", (r) => r.fulfill({ status: 401, body: "authentication required" }));
    await page.goto(daemon.url + "/clients?x=1");
    await page.waitForURL(daemon.url + "/login?next=" + encodeURIComponent("/clients?x=1"));
    await h.closePage(page);
  });
});

describe("errors read as the daemon wrote them", () => {
  test("an empty 500 during the start shows the fallback text and stops the polls", async () => {
    const page = await h.open(browser, daemon, { user: "boss", admin: true, allow: ["500"] });
    await page.clock.install();
    let calls = 0;
    await page.route("**/api/jobs", (r) => {
      calls++;
      return r.fulfill({ status: 500, body: "  \n" });
    });
    await page.goto(daemon.url + "/print");
    const got = await frame(page);
    assert.equal(got.notice, "Ошибка сервера");
    assert.equal(await page.getAttribute("#notice", "class"), "notice error");
    await page.clock.runFor(20000);
    assert.equal(calls, 1);
    await h.closePage(page);
  });

  test("an action's error answer goes to its error line as sent, the button usable again", async () => {
    const page = await h.open(browser, daemon, { allow: ["409"] });
    await page.route("**/api/session", (r) => r.request().method() === "POST"
      ? r.fulfill({ status: 409, body: "  Принтер с таким именем уже есть\n" }) : r.continue());
    await page.goto(daemon.url + "/login");
    await h.settled(page);
    await page.fill("#token", "x");
    await page.click("#login-form button[type=submit]");
    await page.waitForFunction(() => document.getElementById("login-error").textContent !== "");
    assert.equal(await page.textContent("#login-error"), "Принтер с таким именем уже есть");
    assert.equal(await page.isEnabled("#login-form button[type=submit]"), true);
    await h.closePage(page);
  });
});

describe("shared functions", () => {
  test("sizes, badges, dates, options and empty states", async () => {
    const page = await h.open(browser, daemon, { user: "boss", admin: true });
    await page.goto(daemon.url + "/print");
    await frame(page);
    const got = await page.evaluate(() => {
      const select = document.createElement("select");
      fillOptions(select, [["a", "A"], ["b", "B"]], "b");
      const kept = select.value;
      fillOptions(select, [["c", "C"], ["d", "D"]], "b");
      const parent = document.createElement("div");
      parent.append(document.createElement("p"), document.createElement("p"));
      empty(parent, "Пусто", "Нет заданий", "print");
      return {
        sizes: [0, 1, 1048575, 1048576, 5 * 1048576 + 104858].map(size),
        badges: [badge("failed"), badge("held-release"), badge("canceled"), badge("scan-future")]
          .map((b) => [b.className, b.textContent]),
        date: date("2026-03-05T07:09:30Z"),
        options: [kept, select.value, select.options.length],
        empty: [parent.children.length, parent.firstChild.className, parent.querySelector("h3").textContent,
          parent.querySelector("use").getAttribute("href")],
        markup: node("p", "<b>x</b>").children.length,
      };
    });
    assert.deepEqual(got.sizes, ["0 КиБ", "1 КиБ", "1024 КиБ", "1.0 МиБ", "5.1 МиБ"]);
    assert.deepEqual(got.badges, [["badge error", "Ошибка"], ["badge wait", "Ожидает выпуска"],
      ["badge", "Отменено"], ["badge", "scan-future"]]);
    assert.match(got.date, /^05 мар\.?,? 07:09$/);
    assert.deepEqual(got.options, ["b", "c", 2]);
    assert.deepEqual(got.empty, [1, "empty", "Пусто", "#i-print"]);
    assert.equal(got.markup, 0);
    await h.closePage(page);
  });

  test("the credentials dialog holds one block, replaced on each opening, and closes", async () => {
    const page = await h.open(browser, daemon, { user: "boss", admin: true });
    await page.goto(daemon.url + "/print");
    await frame(page);
    await page.evaluate(() => showCredentials("user: a\npassword: <b>1</b>"));
    await page.click("#inbox-dialog .dialog-head .close-dialog");
    await page.evaluate(() => showCredentials("key: 2"));
    const blocks = await page.$$eval("#inbox-credentials > *", (list) => list.map((e) => [e.className, e.textContent]));
    assert.deepEqual(blocks, [["credentials", "key: 2"]]);
    await h.shot(page, "dialog-1440");
    await page.click("#inbox-dialog .dialog-actions .close-dialog");
    assert.equal(await page.evaluate(() => document.getElementById("inbox-dialog").open), false);
    await h.closePage(page);
  });
});

describe("polls", () => {
  test("no 5 s poll while a dialog is open; the 60 s banner refresh still runs", async () => {
    const page = await h.open(browser, daemon, { user: "boss", admin: true });
    await stoppedClock(page);
    const counts = countRequests(page);
    await page.goto(daemon.url + "/clients");
    await frame(page);
    await page.waitForFunction(() => document.querySelectorAll("#main-navigation a").length > 0);
    assert.deepEqual(counts, { jobs: 1, monitoring: 1 });
    await page.clock.runFor(5000);
    await page.waitForFunction(() => true);
    await expectCounts(page, counts, { jobs: 2, monitoring: 1 });
    await page.evaluate(() => showCredentials("x"));
    await page.clock.runFor(60000);
    await expectCounts(page, counts, { jobs: 2, monitoring: 2 });
    await page.evaluate(() => document.getElementById("inbox-dialog").close());
    await page.clock.runFor(5000);
    await expectCounts(page, counts, { jobs: 3, monitoring: 2 });
    await h.closePage(page);
  });

  test("no 5 s poll while the page is hidden; the 60 s banner refresh still runs", async () => {
    const page = await h.open(browser, daemon, { user: "boss", admin: true });
    await stoppedClock(page);
    const counts = countRequests(page);
    await page.goto(daemon.url + "/print");
    await frame(page);
    await page.evaluate(() => Object.defineProperty(document, "hidden", { configurable: true, get: () => true }));
    await page.clock.runFor(60000);
    await expectCounts(page, counts, { jobs: 1, monitoring: 2 });
    await page.evaluate(() => delete document.hidden);
    await page.clock.runFor(5000);
    await expectCounts(page, counts, { jobs: 2, monitoring: 2 });
    await h.closePage(page);
  });
});

// The page's clock, stopped before the page loads: a poll runs only when
// the test moves the clock, however long the load takes.
async function stoppedClock(page) {
  await page.clock.install();
  await page.clock.pauseAt(Date.now() + 1000);
}

// Counts the page's requests of the job list and of monitoring.
function countRequests(page) {
  const counts = { jobs: 0, monitoring: 0 };
  page.on("request", (r) => {
    const p = new URL(r.url()).pathname;
    if (p === "/api/jobs") counts.jobs++;
    if (p === "/api/monitoring") counts.monitoring++;
  });
  return counts;
}

// Waits until the request counts reach `want` (they are made asynchronously).
async function expectCounts(page, counts, want) {
  const deadline = Date.now() + 60000;
  while (Date.now() < deadline && JSON.stringify(counts) !== JSON.stringify(want)) {
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
  }
  assert.deepEqual(counts, want);
}

describe("phone layout", () => {
  test("the menu button opens the navigation with sign-out; no pill; 44 px controls", async () => {
    const page = await h.open(browser, daemon, { user: "boss", admin: true, viewport: { width: 390, height: 844 } });
    await page.goto(daemon.url + "/print");
    await frame(page);
    assert.equal(await page.isHidden("#main-navigation"), true);
    assert.equal(await page.isHidden("#logout"), true);
    assert.equal(await page.isHidden(".topbar .pill"), true);
    assert.equal(await page.getAttribute("#mobile-menu", "aria-expanded"), "false");
    await page.focus("#mobile-menu");
    await page.keyboard.press("Enter");
    assert.equal(await page.getAttribute("#mobile-menu", "aria-expanded"), "true");
    assert.equal(await page.isVisible("#main-navigation"), true);
    assert.equal(await page.isVisible("#logout"), true);
    const heights = await page.$$eval("#mobile-menu, #logout, #main-navigation a",
      (list) => list.map((e) => e.getBoundingClientRect().height));
    assert.ok(heights.every((x) => x >= 44), heights.join(" "));
    const columns = await page.$eval("#main-navigation", (e) => getComputedStyle(e).gridTemplateColumns.split(" ").length);
    assert.equal(columns, 2);
    await h.shot(page, "admin-print-390-menu");
    await page.click("#mobile-menu");
    assert.equal(await page.getAttribute("#mobile-menu", "aria-expanded"), "false");
    assert.equal(await page.isHidden("#main-navigation"), true);
    for (const [path, key] of h.PAGES) {
      await page.goto(daemon.url + path);
      await frame(page);
      await h.shot(page, "admin-" + key + "-390");
    }
    await page.setViewportSize({ width: 1024, height: 768 });
    for (const [path, key] of h.PAGES) {
      await page.goto(daemon.url + path);
      await frame(page);
      await h.shot(page, "admin-" + key + "-1024");
    }
    assert.equal(await page.$eval("#sidebar", (e) => e.getBoundingClientRect().width), 190);
    await h.closePage(page);
  });
});

describe("keyboard", () => {
  test("a user's Tab walk passes only the entries shown; the phone menu opens onto the entries", async () => {
    const user = await h.open(browser, daemon, { user: "alice" });
    await user.goto(daemon.url + "/scan");
    await frame(user);
    const everyday = h.PAGES.filter(([, k]) => !h.ADMIN_PAGES.includes(k)).map(([path]) => path);
    // The skip link (to this page's content) first, then the brand.
    assert.deepEqual(await h.tabWalk(user, everyday.length + 3), ["/scan", "/print", ...everyday, "#logout"]);
    await h.closePage(user);

    const phone = await h.open(browser, daemon, { user: "boss", admin: true, viewport: { width: 390, height: 844 } });
    await phone.goto(daemon.url + "/print");
    await frame(phone);
    assert.deepEqual(await h.tabWalk(phone, 3), ["/print", "/print", "#mobile-menu"]);
    await phone.keyboard.press("Enter");
    assert.equal(await phone.getAttribute("#mobile-menu", "aria-expanded"), "true");
    assert.deepEqual(await h.tabWalk(phone, h.PAGES.length + 1), [...h.PAGES.map(([path]) => path), "#logout"]);
    await phone.keyboard.press("Shift+Tab");
    await phone.keyboard.press("Enter");
    await phone.waitForURL(daemon.url + "/settings");
    await frame(phone);
    await h.closePage(phone);
  });
});
