"use strict";
// The stored brand in the frame: a name with markup characters shown as
// typed, a colour that reaches the active entry through branding.css, a logo
// in place of the letter mark, and the product name after a brand of another
// name only.
const assert = require("node:assert/strict");
const { after, before, test } = require("node:test");
const h = require("./harness");

let daemon;
let browser;

before(async () => {
  daemon = await h.startDaemon();
  browser = await h.launch();
});
after(() => h.end(browser, daemon));

async function look(page, path) {
  await page.goto(daemon.url + path);
  await h.settled(page);
  return page.evaluate(() => ({
    title: document.title,
    brands: [...document.querySelectorAll("[data-brand-name]")].map((e) => e.textContent),
    marks: [...document.querySelectorAll(".brand-mark")].map((e) => e.textContent),
    logos: [...document.querySelectorAll("img.brand-logo")].map((e) => [e.getAttribute("src"), e.alt,
      e.naturalWidth]),
    active: (() => {
      const a = document.querySelector("#main-navigation .active");
      return a ? getComputedStyle(a).backgroundColor : null;
    })(),
  }));
}

test("brand name, colour and logo as stored", async () => {
  const page = await h.open(browser, daemon, { user: "local-admin", admin: true });
  const plain = await look(page, "/print");
  assert.equal(plain.title, "Печать · Zivudez");
  assert.deepEqual(plain.marks, ["P", "P"]);
  assert.equal(plain.active, "rgb(23, 101, 75)");

  await h.call(daemon, "PUT", "/api/branding", { name: "Печать & <Копии>", color: "#7a1f5c" });
  const named = await look(page, "/profile");
  // The login view, the sidebar and the QR label.
  assert.deepEqual(named.brands, ["Печать & <Копии>", "Печать & <Копии>", "Печать & <Копии>"]);
  assert.equal(named.title, "Мой профиль · Печать & <Копии> · Zivudez");
  assert.equal(named.active, "rgb(122, 31, 92)");
  assert.deepEqual(named.logos, []);
  const login = await look(page, "/login");
  assert.equal(login.title, "Печать & <Копии> · Zivudez");

  await h.call(daemon, "PUT", "/api/branding",
    { name: "Zivudez", color: "#7a1f5c", logo_base64: h.png().toString("base64") });
  const logo = await look(page, "/print");
  assert.equal(logo.title, "Печать · Zivudez");
  assert.deepEqual(logo.marks, []);
  assert.deepEqual(logo.logos, [["/assets/brand-logo", "", 4], ["/assets/brand-logo", "", 4]]);
  await h.shot(page, "admin-print-logo-1440");
  await h.closePage(page);
});
