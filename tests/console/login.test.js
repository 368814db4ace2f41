"use strict";
// Sign-in against the daemon over TLS: the token form, the daemon's own
// refusal text, the next-address rule, the optional controls, sign-out,
// the keyboard, the phone layout and a daemon that no longer answers.
const assert = require("node:assert/strict");
const { after, before, describe, test } = require("node:test");
const h = require("./harness");

let daemon;
let browser;

before(async () => {
  daemon = await h.startDaemon({ tls: true, publicURL: true });
  browser = await h.launch();
});
after(() => h.end(browser, daemon));

async function signIn(page, token) {
  await page.fill("#token", token);
  await page.click("#login-form button[type=submit]");
}

describe("token sign-in", () => {
  test("sets a Secure, SameSite Strict, HTTP-only cookie and returns to the allowed next page", async () => {
    const page = await h.open(browser, daemon);
    // A device page needs a real printer: the page loads its context.
    const added = await page.request.post(daemon.url + "/api/printers", {
      headers: { Authorization: "Bearer " + daemon.token },
      data: { name: "Lobby", uri: "socket://127.0.0.1:9", formats: ["application/pdf"] },
    });
    const next = "/scan?device=" + (await added.json()).id;
    await page.goto(daemon.url + "/login?next=" + encodeURIComponent(next));
    await h.settled(page);
    assert.equal(await page.isHidden("#login-mode-field"), true);
    assert.equal(await page.isHidden("#sso-login"), true);
    await signIn(page, "  " + daemon.token + "\n");
    await page.waitForURL(daemon.url + next);
    const [cookie] = (await page.context().cookies()).filter((c) => c.name === "zivudez_session");
    assert.equal(cookie.secure, true);
    assert.equal(cookie.httpOnly, true);
    assert.equal(cookie.sameSite, "Strict");
    await h.settled(page);
    assert.equal(await page.textContent("#account-name"), "local-admin");
    assert.equal(await page.textContent("#account-role"), "Администратор");
    // Nothing of the sign-in is kept in the browser's storage.
    assert.deepEqual(await page.evaluate(() => [localStorage.length, sessionStorage.length]), [0, 0]);
    await h.closePage(page);
  });

  test("next addresses outside the device, print and scan pages lead to /print", async () => {
    const cases = [
      ["/device/mfp-2", "/device/mfp-2"],
      ["/print?x=1", "/print?x=1"],
      ["/printers", "/print"],
      ["/settings", "/print"],
      ["https://elsewhere.example/print", "/print"],
      ["//elsewhere.example/print", "/print"],
      ["/scanner", "/print"],
      [null, "/print"],
    ];
    const page = await h.open(browser, daemon);
    await page.goto(daemon.url + "/login");
    await h.settled(page);
    const got = await page.evaluate((list) => list.map(([next]) => {
      history.replaceState(null, "", next === null ? "/login" : "/login?next=" + encodeURIComponent(next));
      return loginDestination();
    }), cases);
    assert.deepEqual(got, cases.map(([, want]) => want));
    await h.closePage(page);
  });

  test("a wrong token shows the daemon's own text and keeps the button usable", async () => {
    const page = await h.open(browser, daemon, { allow: ["401"] });
    await page.goto(daemon.url + "/login");
    await h.settled(page);
    await signIn(page, "wrong-token");
    await page.waitForFunction(() => document.getElementById("login-error").textContent !== "");
    assert.equal(await page.textContent("#login-error"),
      "Неверные данные входа или доступ к Zivudez не разрешён");
    assert.equal(await page.isEnabled("#login-form button[type=submit]"), true);
    assert.equal(new URL(page.url()).pathname, "/login");
    await h.closePage(page);
  });

  test("sign-in, the navigation and sign-out work by keyboard in document order", async () => {
    const page = await h.open(browser, daemon);
    await page.goto(daemon.url + "/login");
    await h.settled(page);
    // The hidden mode selector, domain fields and Windows button are no stops.
    assert.deepEqual(await h.tabWalk(page, 3), ["/login", "#token", "button Войти"]);
    await h.tabWalk(page, 1, "Shift+Tab");
    await page.keyboard.type(daemon.token);
    await page.keyboard.press("Enter");
    await page.waitForURL(daemon.url + "/print");
    await h.settled(page);
    const entries = h.PAGES.map(([path]) => path);
    // The skip link to the content comes first, then the brand, the entries and sign-out.
    assert.deepEqual(await h.tabWalk(page, 15), ["/print", "/print", ...entries, "#logout"]);
    assert.deepEqual(await h.tabWalk(page, 1, "Shift+Tab"), ["/settings"]);
    // The focused entry shows the focus ring.
    assert.deepEqual(await page.evaluate(() => {
      const style = getComputedStyle(document.activeElement);
      return [style.outlineStyle, style.outlineWidth, style.outlineColor, style.outlineOffset];
    }), ["solid", "3px", "rgb(63, 143, 111)", "3px"]);
    await page.keyboard.press("Enter");
    await page.waitForURL(daemon.url + "/settings");
    await h.settled(page);
    assert.equal(await page.getAttribute("#main-navigation .active", "data-page"), "settings");
    assert.deepEqual((await h.tabWalk(page, 15)).slice(-1), ["#logout"]);
    await page.keyboard.press("Enter");
    await page.waitForURL(daemon.url + "/login");
    assert.deepEqual((await page.context().cookies()).filter((c) => c.name === "zivudez_session" && c.value), []);
    await h.closePage(page);
  });
});

describe("required fields", () => {
  // Every sign-in request counts against the daemon's 20 a minute.
  test("an empty or blank token and a domain sign-in without user or password send nothing", async () => {
    const page = await h.open(browser, daemon, { allow: ["401"] });
    await page.route("**/api/auth/options", (r) => r.fulfill({ contentType: "application/json",
      body: JSON.stringify({ domain: true, sso: false }) }));
    await page.goto(daemon.url + "/login");
    await h.settled(page);
    const sent = [];
    page.on("request", (r) => {
      if (r.method() === "POST") sent.push(new URL(r.url()).pathname + " " + r.postData());
    });
    const missing = (id) => page.$eval("#" + id, (e) => e.validity.valueMissing);
    for (const token of ["", "  \t "]) {
      await signIn(page, token);
      assert.equal(await missing("token"), true, JSON.stringify(token));
    }
    await page.selectOption("#login-mode", "domain");
    for (const [user, password, field] of [["", "", "domain-user"], ["alice@example.test", "", "domain-password"],
      ["   ", "secret", "domain-user"]]) {
      await page.fill("#domain-user", user);
      await page.fill("#domain-password", password);
      await page.click("#login-form button[type=submit]");
      assert.equal(await missing(field), true, field);
    }
    // A filled form goes out: the one request, after all of the above.
    await page.selectOption("#login-mode", "local");
    await signIn(page, "wrong-token");
    await page.waitForFunction(() => document.getElementById("login-error").textContent !== "");
    assert.deepEqual(sent, ['/api/session {"token":"wrong-token"}']);
    await h.closePage(page);
  });
});

describe("phone layout", () => {
  test("one column, 44 px controls, 16 px inputs", async () => {
    const page = await h.open(browser, daemon, { viewport: { width: 390, height: 844 } });
    await page.goto(daemon.url + "/login");
    await h.settled(page);
    const story = await page.locator(".login-story").boundingBox();
    const panel = await page.locator(".login-panel").boundingBox();
    assert.equal(story.width, 390);
    assert.ok(panel.y >= story.y + story.height - 1, "the form panel follows the story panel");
    const input = await page.locator("#token").evaluate((e) => [e.getBoundingClientRect().height,
      getComputedStyle(e).fontSize]);
    assert.ok(input[0] >= 44, "input height " + input[0]);
    assert.equal(input[1], "16px");
    const button = await page.locator("#login-form button").boundingBox();
    assert.ok(button.height >= 44);
    await h.shot(page, "login-390");
    await h.closePage(page);
  });
});

describe("the daemon stopped", () => {
  test("the sign-in form says the server is out of reach, not the browser's message", async () => {
    const own = await h.startDaemon();
    const page = await h.open(browser, own, { allow: ["ERR_CONNECTION_REFUSED"] });
    try {
      await page.goto(own.url + "/login");
      await h.settled(page);
      await h.shot(page, "login-1440");
      await own.stop();
      await signIn(page, "anything");
      await page.waitForFunction(() => document.getElementById("login-error").textContent !== "");
      assert.equal(await page.textContent("#login-error"), "Нет связи с сервером");
    } finally {
      await h.closePage(page);
      await own.remove();
    }
  });
});
