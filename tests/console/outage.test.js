"use strict";
// A store outage under an open page: zivudezd on the private PostgreSQL
// server, which is stopped while a directory user's console polls. The
// user's requests answer 503, the page stays where it is and says the
// server is out of reach, and the first poll after the restart clears it.
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { after, before, test } = require("node:test");
const h = require("./harness");

let pg;
let daemon;
let browser;

before(async () => {
  pg = await h.startPeer("postgres");
  if (pg.skip) return;
  const dir = fs.mkdtempSync(path.join(require("node:os").tmpdir(), "zivudez-console-pg-"));
  const dsn = path.join(dir, "pg.dsn");
  fs.writeFileSync(dsn, pg.dsn + "\n", { mode: 0o600 });
  daemon = await h.startDaemon({ domain: true, dir, args: ["-postgres-dsn-file", dsn] });
  browser = await h.launch();
});
after(() => h.end(browser, daemon, pg));

// The answer to one request with the user's cookie: [status, body].
async function asUser(user, route) {
  const answer = await fetch(daemon.url + route, { headers: { Cookie: "zivudez_session=" + h.mintCookie(user, false) } });
  return [answer.status, (await answer.text()).trim()];
}

test("a directory user's requests during a PostgreSQL outage answer 503 and the console stays on its page",
  async (t) => {
    if (pg.skip) return t.skip(pg.skip);
    const user = "olga@example.test";
    assert.deepEqual(await asUser(user, "/api/jobs"), [200, "[]"]);
    const page = await h.open(browser, daemon, { user, allow: ["the server responded with a status of 5"] });
    try {
      await page.clock.install();
      await page.goto(daemon.url + "/print");
      await h.settled(page);
      assert.deepEqual(await pg.ask("stop"), { stopped: true });
      assert.deepEqual(await asUser(user, "/api/jobs"), [503, "service unavailable"]);
      assert.deepEqual(await asUser(user, "/print"), [503, "service unavailable"]);
      // A forged cookie is still refused as one.
      const forged = await fetch(daemon.url + "/api/jobs",
        { headers: { Cookie: "zivudez_session=" + h.mintCookie(user, false) + "0" } });
      assert.equal(forged.status, 401);

      await page.clock.runFor(5000);
      await page.waitForFunction(() => document.getElementById("notice").textContent === "Нет связи с сервером");
      assert.deepEqual(await page.evaluate(() => [location.pathname, document.getElementById("server-state-text").textContent]),
        ["/print", "Сервер недоступен"]);

      assert.deepEqual(await pg.ask("start"), { started: true });
      // The pool reconnects at its next request; the poll after that clears the notice.
      const deadline = Date.now() + 60000;
      while (Date.now() < deadline && !(await page.evaluate(() => document.getElementById("notice").hidden))) {
        await page.clock.runFor(5000);
        await new Promise((r) => setTimeout(r, 200));
      }
      assert.deepEqual(await page.evaluate(() => [location.pathname, document.getElementById("notice").hidden,
        document.getElementById("server-state-text").textContent]), ["/print", true, "Сервер подключён"]);
    } finally {
      await h.closePage(page);
    }
  });
