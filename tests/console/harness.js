"use strict";
// The console's browser harness: the real zivudezd on a fresh data directory
// and Debian's Chromium driven by playwright-core. Every page it opens fails
// the test on a content-security violation, a page error or a console error.
//
//   const h = require("./harness");
//   const daemon = await h.startDaemon({ domain: true });
//   const browser = await h.launch();
//   const page = await h.open(browser, daemon, { user: "alice" });
//   ...
//   await h.closePage(page);  // asserts the page stayed clean
//   await browser.close(); await daemon.stop();

const assert = require("node:assert/strict");
const { spawn, execFileSync } = require("node:child_process");
const crypto = require("node:crypto");
const fs = require("node:fs");
const net = require("node:net");
const os = require("node:os");
const path = require("node:path");
const zlib = require("node:zlib");
const { beforeEach } = require("node:test");
const { chromium } = require("playwright-core");

const BINARY = process.env.ZIVUDEZD || path.resolve(__dirname, "../../build/asan/bin/zivudezd");
const ARTIFACTS = process.env.CONSOLE_ARTIFACTS || path.join(os.tmpdir(), "zivudez-console-shots");
const TOKEN = "console-test-token-0123456789abcdef";

// A test file that runs no test fails: every test that begins (and then
// passes, fails or skips itself) is counted here, in the file's process.
let testsBegun = 0;
beforeEach(() => {
  testsBegun++;
});
process.on("exit", (code) => {
  if (code !== 0 || testsBegun > 0) return;
  console.error("no test ran in " + process.argv[1]);
  process.exitCode = 1;
});

// The console paths and their page keys.
const PAGES = [
  ["/print", "print", "Печать"],
  ["/printers", "printers", "Мои принтеры"],
  ["/profile", "profile", "Мой профиль"],
  ["/scan", "scan", "Сканирование"],
  ["/scan-inboxes", "scan-inboxes", "Приём сканов"],
  ["/watermarks", "watermarks", "Watermark"],
  ["/clients", "clients", "Подключение"],
  ["/protection", "protection", "Антивирус"],
  ["/mail", "mail", "Почта"],
  ["/security", "security", "Домен и SSO"],
  ["/diagnostics", "diagnostics", "Диагностика"],
  ["/settings", "settings", "Настройки"],
];
const ADMIN_PAGES = ["scan-inboxes", "watermarks", "protection", "mail", "security", "diagnostics", "settings"];

// A loopback port nothing listens on (bound, then closed).
function freePort() {
  // Below the range the system hands out as the local ports of outgoing
  // connections, which other programs' connections could take before the
  // daemon binds the port.
  let low = 32768;
  try {
    low = parseInt(fs.readFileSync("/proc/sys/net/ipv4/ip_local_port_range", "utf8"), 10) || low;
  } catch {}
  const bound = (port) => new Promise((resolve) => {
    const server = net.createServer();
    server.once("error", () => resolve(0));
    server.listen(port, "127.0.0.1", () => {
      const got = server.address().port;
      server.close(() => resolve(got));
    });
  });
  return (async () => {
    for (;;) {
      const port = await bound(low > 4096 ? Math.floor(low / 2 + Math.random() * (low / 2)) : 0);
      if (port) return port;
    }
  })();
}

// A test CA and a server certificate for 127.0.0.1 and `dns`, by openssl.
function makeCertificate(dir, dns) {
  const run = (...args) => execFileSync("openssl", args, { cwd: dir, stdio: "pipe" });
  run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
    "-subj", "/CN=Zivudez console test CA", "-keyout", "ca.key", "-out", "ca.pem");
  run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=" + dns,
    "-keyout", "server.key", "-out", "server.csr");
  fs.writeFileSync(path.join(dir, "ext.cnf"), "subjectAltName=IP:127.0.0.1,DNS:" + dns + "\n");
  run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-days", "2",
    "-extfile", "ext.cnf", "-out", "server.pem");
  return { cert: path.join(dir, "server.pem"), key: path.join(dir, "server.key"), ca: path.join(dir, "ca.pem") };
}

// Starts zivudezd. Options: `domain` (a domain configuration naming a closed
// loopback port, so that users' cookies count), `domainConfig` (a path),
// `tls` (a test CA's certificate), `publicURL` (true: https on the port
// picked here), `dns` (the name of the certificate and public URL),
// `kerberos` (with `domain`: a Kerberos section for HTTP/<dns> whose key
// table is still to be installed), `caBundle` (a CA file bind-mounted over
// the system's bundle, the only one the daemon reads: the daemon runs as
// root under unshare --mount), `wrap` (a command the daemon runs under,
// e.g. ip netns exec), `args` (more flags), `env` (more variables), `dir` (a
// directory of an earlier daemon, or one the test filled, whose data/ is
// used as it stands), `port` (the loopback port to listen on, e.g. an
// earlier daemon's, so that its open pages reach this one).
async function startDaemon(options = {}) {
  const dir = options.dir || fs.mkdtempSync(path.join(os.tmpdir(), "zivudez-console-"));
  const args = ["-preload-ppds=false", "-data", path.join(dir, "data")];
  let port = options.port || 0;
  if (!port && (options.tls || options.publicURL)) port = await freePort();
  args.push("-listen", "127.0.0.1:" + port);
  let tls = null;
  if (options.tls) {
    tls = makeCertificate(dir, options.dns || "print.example.test");
    args.push("-tls-cert", tls.cert, "-tls-key", tls.key);
  }
  if (options.publicURL) args.push("-public-url", "https://" + (options.dns || "127.0.0.1") + ":" + port);
  let domainConfig = options.domainConfig;
  if (options.domain && !domainConfig) {
    domainConfig = path.join(dir, "domain.json");
    fs.writeFileSync(path.join(dir, "svc.pass"), "unused\n", { mode: 0o600 });
    const config = {
      url: "ldaps://127.0.0.1:" + (await freePort()),
      domain: "example.test",
      base_dn: "DC=example,DC=test",
      allowed_group_dn: "CN=zivudez-users,CN=Users,DC=example,DC=test",
      admin_group_dn: "CN=zivudez-admins,CN=Users,DC=example,DC=test",
    };
    if (options.kerberos) {
      fs.mkdirSync(path.join(dir, "keys"), { mode: 0o700 });
      Object.assign(config, {
        directory_bind_dn: "CN=svc,CN=Users,DC=example,DC=test",
        directory_password_file: path.join(dir, "svc.pass"),
        kerberos: { realm: "EXAMPLE.TEST", service_principal: "HTTP/" + (options.dns || "print.example.test"),
          keytab_file: path.join(dir, "keys", "http.keytab") },
      });
    }
    fs.writeFileSync(domainConfig, JSON.stringify(config));
  }
  if (domainConfig) args.push("-domain-config", domainConfig);
  args.push(...(options.args || []));

  const env = Object.assign({ PATH: process.env.PATH, HOME: dir, ZIVUDEZ_TOKEN: TOKEN }, options.env || {});
  if (process.env.ASAN_OPTIONS) env.ASAN_OPTIONS = process.env.ASAN_OPTIONS;
  // unshare and sh exec in turn: the daemon keeps the pid stopped below.
  const wrap = options.caBundle ? ["unshare", "--mount", "--propagation", "private", "sh", "-c",
    'mount --bind "$0" /etc/ssl/certs/ca-certificates.crt && exec "$@"', options.caBundle] : options.wrap;
  const child = spawn(wrap ? wrap[0] : BINARY, wrap ? [...wrap.slice(1), BINARY, ...args] : args,
    { env, stdio: ["ignore", "pipe", "pipe"] });
  let output = "";
  const exited = new Promise((resolve) => child.once("exit", (code, signal) => resolve(signal ? 128 : code)));
  const listening = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("zivudezd did not start:\n" + output)), 60000);
    const onData = (chunk) => {
      output += chunk;
      const line = output.split("\n").find((l) => l.includes("Zivudez listening"));
      const match = line && /"address":"([^"]+)"|address=(\S+)/.exec(line);
      if (match) {
        clearTimeout(timer);
        resolve(match[1] || match[2]);
      }
    };
    child.stdout.on("data", onData);
    child.stderr.on("data", onData);
    exited.then((code) => {
      clearTimeout(timer);
      reject(new Error("zivudezd exited with " + code + ":\n" + output));
    });
  });
  const address = await listening;
  const bound = Number(address.slice(address.lastIndexOf(":") + 1));
  const host = options.dns && options.tls ? options.dns : "127.0.0.1";
  const url = (tls ? "https://" : "http://") + host + ":" + bound;
  let stopped = false;
  return {
    url,
    port: bound,
    dir,
    tls,
    token: TOKEN,
    output: () => output,
    // How the daemon ended (its exit code, or its signal), or null while it
    // runs.
    ended: () => (child.exitCode === null && child.signalCode === null ? null : (child.signalCode || child.exitCode)),
    // Stops the daemon by its pid and waits for it; the data stays until
    // `remove`.
    async stop() {
      if (!stopped) {
        stopped = true;
        if (child.exitCode === null && child.signalCode === null) child.kill("SIGTERM");
        const code = await exited;
        return code;
      }
      return exited;
    },
    async remove() {
      await this.stop();
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

// A session cookie as the daemon signs it: base64url of the JSON session,
// a dot, the hex HMAC-SHA256 of that under the administrator token.
function mintCookie(user, admin, expiresIn = 3600) {
  const payload = Buffer.from(JSON.stringify({ user, admin, expires: Math.floor(Date.now() / 1000) + expiresIn }))
    .toString("base64url");
  return payload + "." + crypto.createHmac("sha256", TOKEN).update(payload).digest("hex");
}

// The flags every Chromium of these tests runs with: headless, nothing
// reaching out to the network by itself.
const CHROMIUM_ARGS = ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
  "--disable-background-networking", "--disable-component-update", "--disable-sync"];

// Starts the browser by `start(program)`, with a program that runs Debian's
// Chromium inside the network namespace `ns` when given; that wrapper is
// removed once the browser has started.
async function withChromium(ns, start) {
  const program = process.env.CHROMIUM || "/usr/bin/chromium";
  if (!ns) return start(program);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "zivudez-chromium-"));
  const wrapper = path.join(dir, "chromium");
  fs.writeFileSync(wrapper, "#!/bin/sh\nexec ip netns exec '" + ns + "' '" + program + "' \"$@\"\n", { mode: 0o755 });
  try {
    return await start(wrapper);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// Chromium's environment: `env` over this process's, with a home of this
// test process's own, so that what the browser keeps beside its profile
// (its NSS database, dconf cache, crash reports) is removed with it rather
// than left in the invoking user's home.
let browserHome;
function browserEnv(env) {
  if (!browserHome) {
    browserHome = fs.mkdtempSync(path.join(os.tmpdir(), "zivudez-browser-home-"));
    process.on("exit", () => fs.rmSync(browserHome, { recursive: true, force: true }));
  }
  return Object.assign({}, process.env, {
    HOME: browserHome,
    XDG_CONFIG_HOME: path.join(browserHome, ".config"),
    XDG_CACHE_HOME: path.join(browserHome, ".cache"),
    XDG_DATA_HOME: path.join(browserHome, ".local/share"),
  }, env || {});
}

// The options of every page's context: Russian locale, UTC.
const CONTEXT = { locale: "ru-RU", timezoneId: "UTC", ignoreHTTPSErrors: true };

// Debian's Chromium on a fresh profile; its contexts are private ones.
async function launch(extraArgs = [], env, ns) {
  return withChromium(ns, (program) => chromium.launch({
    executablePath: program,
    headless: true,
    args: [...CHROMIUM_ARGS, ...extraArgs],
    env: browserEnv(env),
  }));
}

// Chromium with an ordinary profile in a fresh directory: private contexts
// never use the system's Kerberos tickets, so Windows sign-in needs this.
// Resolves to the context; closing it ends the browser and removes the
// profile.
async function launchProfile(extraArgs = [], env, ns, viewport) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "zivudez-profile-"));
  // Two settings of Negotiate that this Chromium reads only from the
  // profile's local state (it has no switch for them): GSSAPI is loaded only
  // once the profile has met a Negotiate challenge before (else the first
  // one is answered with no token and ERR_UNSUPPORTED_AUTH_SCHEME in the net
  // log), and the service name is built from the URL's host, not from the
  // canonical name the resolver gives (127.0.0.1 under --host-resolver-rules,
  // which the KDC does not know as HTTP/127.0.0.1).
  fs.writeFileSync(path.join(profile, "Local State"), JSON.stringify({
    net: { received_http_auth_negotiate_headers: true },
    auth: { disable_negotiate_cname_lookup: true },
  }));
  const context = await withChromium(ns, (program) => chromium.launchPersistentContext(profile, Object.assign({
    executablePath: program,
    headless: true,
    args: [...CHROMIUM_ARGS, ...extraArgs],
    env: browserEnv(env),
    viewport: viewport || { width: 1440, height: 900 },
  }, CONTEXT)));
  context.persistent = true;
  const close = context.close.bind(context);
  context.close = async () => {
    await close();
    fs.rmSync(profile, { recursive: true, force: true });
  };
  return context;
}

// Records every content-security violation on the page, from its start.
function recordViolations() {
  window.__violations = [];
  document.addEventListener("securitypolicyviolation", (e) => {
    window.__violations.push(e.violatedDirective + " " + e.blockedURI);
  });
}

// A new page in a context of its own: locale ru-RU, zone UTC, the viewport
// given, signed in as `user` (admin when `admin`), as the administrator by
// the token (`token`: minted cookies count only with a directory, so a
// daemon without one needs this; one sign-in per daemon, its cookie
// reused), or as nobody. `allow` lists console error texts the test
// expects (matched as substrings).
async function open(browser, daemon, options = {}) {
  const context = await browser.newContext(Object.assign({ viewport: options.viewport || { width: 1440, height: 900 } },
    CONTEXT));
  if (options.token) {
    if (!daemon.tokenCookie) {
      // Signed in on the loopback address, which this process resolves
      // (the certificate names it too); the cookie then goes to the host.
      const url = new URL(daemon.url);
      const answer = await context.request.post(url.protocol + "//127.0.0.1:" + daemon.port + "/api/session",
        { data: { token: TOKEN } });
      assert.equal(answer.status(), 200, await answer.text());
      const cookie = (await context.cookies()).find((c) => c.name === "zivudez_session");
      await context.clearCookies();
      daemon.tokenCookie = Object.assign({}, cookie, { domain: url.hostname });
    }
    await context.addCookies([daemon.tokenCookie]);
  } else if (options.user) {
    const url = new URL(daemon.url);
    await context.addCookies([{
      name: "zivudez_session",
      value: mintCookie(options.user, options.admin === true),
      domain: url.hostname,
      path: "/",
      httpOnly: true,
      secure: url.protocol === "https:",
      sameSite: "Strict",
    }]);
  }
  const page = watch(await newPage(context), options.allow);
  page.daemon = daemon;
  return page;
}

// A new page of `context` that records violations from its start.
async function newPage(context) {
  await context.addInitScript(recordViolations);
  return context.newPage();
}

// Records the page's errors for closePage, each with the page it was on
// and, for a console error, where it came from; `allow` lists console error
// texts the test expects (matched as substrings). Every request that failed
// (refused, reset, aborted) is kept too, with its URL and page, and shown
// beside the errors when there are any.
function watch(page, allow) {
  page.problems = [];
  page.failedRequests = [];
  page.allowed = allow || [];
  page.on("pageerror", (error) => page.problems.push("page error: " + error.message + " on " + page.url()));
  page.on("console", (message) => {
    if (message.type() !== "error") return;
    const text = message.text();
    if (page.allowed.some((a) => text.includes(a))) return;
    const source = message.location().url;
    page.problems.push("console error: " + text + (source ? " from " + source : "") + " on " + page.url());
  });
  page.on("requestfailed", (request) => {
    const failure = request.failure();
    page.failedRequests.push("failed request: " + request.method() + " " + request.url() + ": " +
      (failure ? failure.errorText : "failed") + " on " + page.url());
  });
  return page;
}

// Fails on anything the page recorded, then closes its context. A page
// whose CSP violations cannot be read (it crashed, or was closed) fails too.
async function closePage(page) {
  let violations;
  try {
    violations = await page.evaluate(() => window.__violations || []);
  } catch (error) {
    violations = ["the page's violations could not be read: " + error.message];
  }
  let problems = page.problems.concat(violations.map((v) => "CSP violation: " + v));
  if (problems.length > 0) problems = problems.concat(page.failedRequests);
  // A daemon that ended under the page refuses its requests: say how.
  if (problems.length > 0 && page.daemon && page.daemon.ended && page.daemon.ended() !== null) {
    problems.push("the daemon had ended (" + page.daemon.ended() + "): " + page.daemon.output().slice(-2000));
  }
  // A route handler may still be answering a request of the page (a refresh
  // the test did not wait for, or one a test never answers): its fetch
  // fails once the page has gone, after the test has ended, and is no
  // failure of the test.
  await page.unrouteAll({ behavior: "ignoreErrors" });
  // A persistent profile's context is the browser itself: only the page goes.
  if (!page.context().persistent) await page.context().close();
  else await page.close();
  assert.deepEqual(problems, []);
}

// Waits until the start script has run to its end (or stopped at a failure).
async function settled(page) {
  await page.waitForFunction(() => typeof ready !== "undefined" && ready !== null);
  await page.evaluate(() => ready);
}

// Presses `key` (Tab unless given) `count` times from where the focus is and
// names each element it lands on: "#id", else a link's path, else the tag
// and its text; null for none.
async function tabWalk(page, count, key = "Tab") {
  const stops = [];
  for (let i = 0; i < count; i++) {
    await page.keyboard.press(key);
    stops.push(await page.evaluate(() => {
      const e = document.activeElement;
      if (!e || e === document.body) return null;
      if (e.id) return "#" + e.id;
      if (e.tagName === "A") return new URL(e.href).pathname;
      return e.tagName.toLowerCase() + " " + e.textContent.trim();
    }));
  }
  return stops;
}

// Saves a full-page screenshot under the build's artifact directory. On a
// loaded machine the browser now and then fails a capture that it makes on a
// second try ("Unable to capture screenshot"); that one failure is tried
// again, a few times, and any other fails at once.
async function shot(page, name) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  for (let tries = 1; ; tries++) {
    try {
      await page.screenshot({ path: path.join(ARTIFACTS, name + ".png"), fullPage: true });
      return;
    } catch (e) {
      if (tries >= 3 || !String(e.message).includes("Unable to capture screenshot")) throw e;
    }
  }
}

// Ends, in the order given, what a file's tests started: a daemon is
// stopped and its directory removed, a peer stopped, a browser closed;
// what never started (undefined, or a peer that was skipped) is passed over.
async function end(...things) {
  for (const thing of things) {
    const how = thing && ["remove", "stop", "close"].find((name) => typeof thing[name] === "function");
    if (how) await thing[how]();
  }
}

// Starts daemons and peers side by side: resolves to them all, in the
// order given. When one fails to start, the promise rejects at once with
// its error, and whatever else started, or starts later, is ended, so that
// nothing left running holds the test file open until its timeout.
async function startTogether(...starting) {
  const started = [];
  let failed = false;
  try {
    return await Promise.all(starting.map(async (promise) => {
      const thing = await promise;
      if (failed) await end(thing);
      else started.push(thing);
      return thing;
    }));
  } catch (error) {
    failed = true;
    await end(...started);
    throw error;
  }
}

module.exports = {
  ADMIN_PAGES, PAGES, TOKEN, closePage, end, freePort, launch, launchProfile, makeCertificate, mintCookie, newPage,
  open, settled, shot, startDaemon, startTogether, tabWalk, watch,
};

// One REST call to the daemon as the administrator: the parsed JSON answer,
// or an error with the daemon's text. A TLS daemon's name and test CA are
// taken as they are (its address is 127.0.0.1).
async function call(daemon, method, route, body) {
  const options = { method, headers: { Authorization: "Bearer " + TOKEN } };
  if (body !== undefined) {
    options.headers["Content-Type"] = "application/json";
    options.body = JSON.stringify(body);
  }
  let response;
  if (daemon.tls) {
    const { request } = require("playwright-core");
    const context = await request.newContext({ ignoreHTTPSErrors: true });
    try {
      const answer = await context.fetch("https://127.0.0.1:" + daemon.port + route,
        { method, headers: options.headers, data: options.body });
      response = { ok: answer.ok(), status: answer.status(), text: await answer.text() };
    } finally {
      await context.dispose();
    }
  } else {
    const answer = await fetch(daemon.url + route, options);
    response = { ok: answer.ok, status: answer.status, text: await answer.text() };
  }
  const text = response.text;
  if (!response.ok) throw new Error(method + " " + route + ": " + response.status + " " + text);
  return text ? JSON.parse(text) : null;
}
module.exports.call = call;

// The text of the daemon's refusal of one REST call; fails when it is
// accepted.
async function refusal(daemon, method, route, body) {
  try {
    await call(daemon, method, route, body);
  } catch (error) {
    return error.message.replace(/^\S+ \S+: \d+ /, "").trim();
  }
  throw new Error(method + " " + route + " was accepted");
}
module.exports.refusal = refusal;

// Hides the notice area, runs `fn` and resolves to the next notice's text.
async function noticeAfter(page, fn) {
  await page.evaluate(() => { document.getElementById("notice").hidden = true; });
  await fn();
  await page.waitForFunction(() => !document.getElementById("notice").hidden);
  return page.textContent("#notice");
}
module.exports.noticeAfter = noticeAfter;

// Chooses a tab of the settings page and waits until its loader has run
// (the tab's button is disabled meanwhile).
async function chooseTab(page, name) {
  const selector = "[data-tab=" + name + "]";
  await page.click(selector);
  await page.waitForFunction((s) => !document.querySelector(s).disabled, selector);
}
module.exports.chooseTab = chooseTab;

// The same with the notice's class: ["notice", text] or ["notice error", text].
async function noticeShown(page, fn) {
  const text = await noticeAfter(page, fn);
  return [await page.getAttribute("#notice", "class"), text];
}
module.exports.noticeShown = noticeShown;

// Starts a test peer through tests/peers' console_peers program: resolves to
// its addresses (the JSON line it prints) with `stop()`, which closes its
// input and waits for it; to an object with `skip` set when it cannot run
// here. Under CI (CI=true) a peer that cannot run is a failure instead:
// console_peers exits with its reason and the promise rejects.
function startPeer(...args) {
  const program = process.env.CONSOLE_PEERS || path.resolve(__dirname, "../../build/asan/bin/console_peers");
  const child = spawn(program, args, { stdio: ["pipe", "pipe", "inherit"] });
  const exited = new Promise((resolve) => child.once("exit", (code) => resolve(code)));
  // The JSON lines it prints after the first answer the commands of `ask`,
  // in order.
  const waiting = [];
  return new Promise((resolve, reject) => {
    let output = "";
    let info = null;
    const timer = setTimeout(() => reject(new Error("console_peers " + args.join(" ") + " did not start")), 120000);
    child.stdout.on("data", (chunk) => {
      output += chunk;
      for (let end = output.indexOf("\n"); end >= 0; end = output.indexOf("\n")) {
        const line = JSON.parse(output.slice(0, end));
        output = output.slice(end + 1);
        if (info) {
          if (waiting.length > 0) waiting.shift()(line);
          continue;
        }
        clearTimeout(timer);
        info = line;
        info.stop = async () => {
          child.stdin.end();
          return exited;
        };
        // Sends one command line; resolves to the peer's JSON answer.
        info.ask = (command) => new Promise((answer) => {
          waiting.push(answer);
          child.stdin.write(command + "\n");
        });
        resolve(info);
      }
    });
    exited.then((code) => {
      clearTimeout(timer);
      reject(new Error("console_peers " + args.join(" ") + " exited with " + code));
    });
  });
}
module.exports.startPeer = startPeer;

// The reason to skip what needs root ("<what> needs root"), or null when
// the tests run as root; under CI (CI=true) not being root is a failure.
function needsRoot(what) {
  if (process.getuid() === 0) return null;
  const why = what + " needs root";
  if (process.env.CI === "true") throw new Error(why);
  return why;
}
module.exports.needsRoot = needsRoot;

// A 4 by 4 opaque PNG of one colour; with `size`, padded to that many bytes
// by a text chunk before its end.
function png(size) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const out = Buffer.alloc(12 + data.length);
    out.writeUInt32BE(data.length, 0);
    out.write(type, 4, "ascii");
    data.copy(out, 8);
    out.writeUInt32BE(crc(out.subarray(4, 8 + data.length)), 8 + data.length);
    return out;
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(4, 0);
  header.writeUInt32BE(4, 4);
  header[8] = 8;
  header[9] = 2;
  const rows = Buffer.concat(Array.from({ length: 4 }, () => Buffer.from([0, 200, 30, 30, 200, 30, 30, 200, 30, 30,
    200, 30, 30])));
  const parts = [Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk("IHDR", header),
    chunk("IDAT", zlib.deflateSync(rows)), chunk("IEND", Buffer.alloc(0))];
  if (size) {
    const fill = size - Buffer.concat(parts).length - 12;
    parts.splice(3, 0, chunk("tEXt", Buffer.concat([Buffer.from("Comment\0"), Buffer.alloc(fill - 8, "x")])));
  }
  return Buffer.concat(parts);
}
module.exports.png = png;
