"use strict";
// The console: one page holding every section; this script shows the one the
// address names and fills it from the REST API. Every element made here is
// built with the DOM, and every text set as text content: the daemon's
// content-security policy allows no inline script, handler or style.

// ---------------------------------------------------------------------------
// Titles of the navigation entries, by page key (the path without its slash).
const titles = {
  print: "Печать",
  printers: "Мои принтеры",
  profile: "Мой профиль",
  scan: "Сканирование",
  "scan-inboxes": "Приём сканов",
  watermarks: "Watermark",
  clients: "Подключение",
  protection: "Антивирус",
  mail: "Почта",
  security: "Домен и SSO",
  diagnostics: "Диагностика",
  settings: "Настройки",
};
// Pages only administrators may open; everyone else is sent to /print.
const adminPages = ["settings", "watermarks", "mail", "security", "protection", "scan-inboxes", "diagnostics"];

// Label maps: API values as shown. A value missing from a map shows raw.
const states = {
  "held-release": ["Ожидает выпуска", "wait"],
  held: ["Ожидает документ", "wait"],
  receiving: ["Принимается", "wait"],
  queued: ["В очереди", "wait"],
  processing: ["Отправляется", "wait"],
  submitted: ["Передано", "good"],
  failed: ["Ошибка", "error"],
  unknown: ["Проверьте устройство", "error"],
  canceled: ["Отменено", ""],
  completed: ["Готово", "good"],
};
const deliveryWords = {
  sent: "Отправлено",
  failed: "Ошибка отправки",
  unknown: "Результат неизвестен — проверьте получателя",
  skipped: "Не подходит под правило",
  sending: "Отправляется",
};
const deviceStates = { idle: "Готов", processing: "Печатает", stopped: "Остановлен", unknown: "Состояние не передано" };
const counterUnits = {
  impressions: "отпечатанных сторон",
  sheets: "листов",
  hours: "часов",
  characters: "символов",
  lines: "строк",
  feet: "футов",
  meters: "метров",
};
const alertDelivery = {
  sent: "отправлено",
  failed: "ошибка отправки",
  unknown: "результат неизвестен",
  sending: "отправлялось; при перезапуске результат неизвестен",
};
const reportStatuses = { ok: "Проверенные этапы пройдены", warning: "Есть непроверенные условия", error: "Обнаружена ошибка" };
const stepMarks = { ok: "✓ ", warning: "! ", error: "× " };
const sidesLabels = {
  "one-sided": "Односторонняя",
  "two-sided-long-edge": "Дуплекс: длинная сторона",
  "two-sided-short-edge": "Дуплекс: короткая сторона",
};
const defaultSources = {
  personal: "ваш выбор",
  user: "назначил администратор для вашей учётной записи",
  group: "назначил администратор для вашей группы",
};

// Lookups over the maps above, for the pages.
const label = (map, value) => (Object.prototype.hasOwnProperty.call(map, value) ? map[value] : value);
const deliveryWord = (value) =>
  Object.prototype.hasOwnProperty.call(deliveryWords, value) ? deliveryWords[value] : "Ожидает проверки правила";
const deviceStateLabel = (value) =>
  Object.prototype.hasOwnProperty.call(deviceStates, value) ? deviceStates[value] : "Состояние: нет данных";
const colorLabel = (value) => (value === "color" ? "Цветная" : "Чёрно-белая");

// ---------------------------------------------------------------------------
// Shared state. `identity` is read from the session before anything uses it.
let identity = { user: "local-admin", admin: true };
let printers = [];
let jobs = [];
let deviceID = null;
let deviceContext = null;
let page = "print";
// Where the 5 s poll goes on each page: a page with lists of its own sets
// `polls[page]`; every other page refreshes printers and jobs.
const polls = {};
// The 60 s monitoring refresh; the settings page's monitoring tab replaces it
// while shown (`monitorRefresh = ...`).
let monitorRefresh = null;

// ---------------------------------------------------------------------------
// Shared functions.

// Element by id.
const $ = (id) => document.getElementById(id);

// A new element; `text` is set as text, never parsed as markup.
function node(tag, text, className) {
  const element = document.createElement(tag);
  if (text !== undefined && text !== null) element.textContent = text;
  if (className) element.className = className;
  return element;
}

// An icon from the page's icon sheet.
function icon(name) {
  const ns = "http://www.w3.org/2000/svg";
  const svg = document.createElementNS(ns, "svg");
  svg.setAttribute("class", "icon");
  svg.setAttribute("aria-hidden", "true");
  const use = document.createElementNS(ns, "use");
  use.setAttribute("href", "#i-" + name);
  svg.appendChild(use);
  return svg;
}

// A state badge; an unlisted state shows raw without extra class.
function badge(state) {
  const known = Object.prototype.hasOwnProperty.call(states, state) ? states[state] : [String(state), ""];
  return node("span", known[0], known[1] ? "badge " + known[1] : "badge");
}

// A size in МиБ from 1 MiB up, else in КиБ rounded up.
function size(bytes) {
  const n = Number(bytes) || 0;
  if (n >= 1048576) return (n / 1048576).toFixed(1) + " МиБ";
  return Math.ceil(n / 1024) + " КиБ";
}

// A timestamp as day, short month, hours and minutes in the browser's zone.
const dateFormat = new Intl.DateTimeFormat("ru-RU", {
  day: "2-digit",
  month: "short",
  hour: "2-digit",
  minute: "2-digit",
});
function date(text) {
  const d = new Date(text);
  return Number.isNaN(d.getTime()) ? String(text || "") : dateFormat.format(d);
}

// A count in the Russian number format.
const count = (n) => Number(n || 0).toLocaleString("ru-RU");

// Shows `text` in the notice area until the next call replaces it.
function notify(text, error) {
  const box = $("notice");
  box.textContent = text;
  box.className = error ? "notice error" : "notice";
  box.hidden = false;
}

// Request options sending `value` as JSON.
function json(method, value) {
  return { method, headers: { "Content-Type": "application/json" }, body: JSON.stringify(value) };
}

// The error text of a request that got no answer at all (the daemon is down
// or the network gone): the same as an empty error answer.
const emptyAnswer = "Ошибка сервера";

// Calls `/api/` + path and returns the parsed JSON answer. Error answers fail
// with the daemon's own trimmed text; 401 outside the login page leaves for
// the login page with the current address as `next`.
async function api(path, options) {
  let response;
  try {
    response = await fetch("/api/" + path, Object.assign({ credentials: "same-origin" }, options || {}));
  } catch (_) {
    throw new Error(emptyAnswer);
  }
  if (response.status === 401 && page !== "login") {
    location.href = "/login?next=" + encodeURIComponent(location.pathname + location.search);
    throw new Error("Сессия завершена");
  }
  if (!response.ok) {
    let text = "";
    try {
      text = (await response.text()).trim();
    } catch (_) {
      text = "";
    }
    throw new Error(text || emptyAnswer);
  }
  return response.json();
}

// An event handler around `fn`: no native submit, the pressed button disabled
// while `fn` runs, its failure written into `target` (an error line) or the
// notice area. The error line is not cleared here.
function action(fn, target) {
  return async function (event) {
    if (event && event.preventDefault) event.preventDefault();
    let button = (event && event.submitter) || this;
    if (!(button instanceof HTMLButtonElement)) button = null;
    if (button) button.disabled = true;
    try {
      await fn.call(this, event);
    } catch (error) {
      const text = error && error.message ? error.message : String(error);
      if (target) target.textContent = text;
      else notify(text, true);
    } finally {
      if (button) button.disabled = false;
    }
  };
}

// Replaces the children of `parent` with an empty-state block.
function empty(parent, title, description, iconName) {
  const block = node("div", null, "empty");
  if (iconName) block.appendChild(icon(iconName));
  block.appendChild(node("h3", title));
  if (description) block.appendChild(node("p", description));
  parent.replaceChildren(block);
}

// Replaces the options of `select` with [value, title] pairs, keeping
// `previous` selected when it is still offered.
function fillOptions(select, list, previous) {
  select.replaceChildren(...list.map(([value, title]) => {
    const option = node("option", title);
    option.value = value;
    return option;
  }));
  const values = list.map(([value]) => String(value));
  if (previous !== undefined && previous !== null && values.includes(String(previous))) select.value = String(previous);
  else if (list.length > 0) select.selectedIndex = 0;
}

// Runs `fn` once `delay` ms after the last call; its failure is shown.
function debounce(fn, delay = 220) {
  let timer = null;
  return function (...args) {
    clearTimeout(timer);
    timer = setTimeout(() => {
      Promise.resolve()
        .then(() => fn.apply(this, args))
        .catch((error) => notify(error.message || String(error), true));
    }, delay);
  };
}

// Where to go after sign-in: `next` when it names a device page, the print
// page or the scan page on this origin, else /print.
function loginDestination() {
  const next = new URLSearchParams(location.search).get("next");
  return next && /^\/(device\/[a-zA-Z0-9-]+|print|scan)(\?|$)/.test(next) ? next : "/print";
}

// Shows the one-time credentials dialog with `text` as its only block.
function showCredentials(text) {
  const block = node("pre", text, "credentials");
  $("inbox-credentials").replaceChildren(block);
  $("inbox-dialog").showModal();
}

// Whether any dialog is open (the 5 s poll waits then).
const dialogOpen = () => document.querySelector("dialog[open]") !== null;

// ---------------------------------------------------------------------------
// The page and device mode, from the address.
function choosePage() {
  const path = location.pathname;
  if (path.startsWith("/device/")) {
    const segment = path.split("/")[2] || "";
    try {
      deviceID = decodeURIComponent(segment) || null;
    } catch (_) {
      deviceID = segment || null;
    }
    return "print";
  }
  deviceID = new URLSearchParams(location.search).get("device");
  return path.replace(/^\//, "") || "print";
}

// ---------------------------------------------------------------------------
// Login view.
function setLoginMode(mode) {
  const domain = mode === "domain";
  $("local-fields").hidden = domain;
  $("domain-fields").hidden = !domain;
  $("token").required = !domain;
  $("domain-user").required = domain;
  $("domain-password").required = domain;
}

function setupLogin(options) {
  $("login-mode-field").hidden = !(options && options.domain === true);
  $("sso-login").hidden = !(options && options.sso === true);
  $("login-mode").value = "local";
  setLoginMode("local");
  $("login-mode").addEventListener("change", () => setLoginMode($("login-mode").value));
  const error = $("login-error");
  $("login-form").addEventListener("submit", action(async () => {
    error.textContent = "";
    const body =
      $("login-mode").value === "domain"
        ? { username: $("domain-user").value, password: $("domain-password").value }
        : { token: $("token").value.trim() };
    await api("session", json("POST", body));
    $("token").value = "";
    $("domain-password").value = "";
    location.href = loginDestination();
  }, error));
  $("sso-login").addEventListener("click", action(async () => {
    error.textContent = "";
    await api("session/negotiate", { method: "POST" });
    location.href = loginDestination();
  }, error));
}

async function initLogin() {
  $("login-view").hidden = false;
  let options = null;
  try {
    options = await api("auth/options");
  } catch (_) {
    options = null;
  }
  setupLogin(options);
}

// ---------------------------------------------------------------------------
// Monitoring banner for administrators.
function updateMonitorBanner(answer) {
  const banner = $("monitor-banner");
  const list = Array.isArray(answer) ? answer : (answer && answer.printers) || [];
  const active = [];
  for (const printer of list || []) {
    if (!printer || !printer.config || printer.config.enabled !== true) continue;
    for (const alert of printer.alerts || []) if (alert && alert.active) active.push(alert);
  }
  if (active.length === 0) {
    banner.hidden = true;
    return;
  }
  const critical = active.some((alert) => alert.severity === "critical");
  banner.className = critical ? "monitor-alert critical" : "monitor-alert warning";
  $("monitor-banner-link").textContent = "Требуют внимания: " + active.length + " предупреждений по принтерам →";
  banner.hidden = false;
}

async function refreshMonitorBanner() {
  updateMonitorBanner(await api("monitoring"));
}

// ---------------------------------------------------------------------------
// Print data: printers and jobs, replaced wholesale. The print page widens
// this with its default printer and device context.
async function refresh() {
  const [p, j] = await Promise.all([api("printers"), api("jobs")]);
  printers = p || [];
  jobs = j || [];
  if (typeof renderPrint === "function") renderPrint();
}
// The print page's renderer; set by that page.
let renderPrint = null;

// ---------------------------------------------------------------------------
// Page loaders. Each page adds its own here: `binders` run once at step 8
// (controls, forms, dialogs), `loaders` once at step 9 for the current page,
// after the print data. Both may be async; a failure stops the start.
const binders = [];
const loaders = {};

async function initBeta() {
  if (identity.admin && page !== "settings") await refreshMonitorBanner();
  if (loaders[page]) await loaders[page]();
}

// ---------------------------------------------------------------------------
// Polls.
function startPolls() {
  setInterval(() => {
    if (document.hidden || dialogOpen()) return;
    const poll = polls[page] || refresh;
    Promise.resolve().then(poll).catch(() => {});
  }, 5000);
  if (identity.admin) {
    setInterval(() => {
      const run = (page === "settings" && monitorRefresh) || refreshMonitorBanner;
      Promise.resolve().then(run).catch(() => {});
    }, 60000);
  }
}

// ---------------------------------------------------------------------------
// Start.
function showWorkspace() {
  $("workspace").hidden = false;
  const section = $(page + "-page");
  if (section) section.hidden = false;
  const title = titles[page];
  $("breadcrumb").textContent = title;
  const brandElement = document.querySelector("[data-brand-name]");
  const brand = brandElement ? brandElement.textContent : "";
  document.title = title + " · " + brand + (brand === "Zivudez" ? "" : " · Zivudez");
  for (const entry of document.querySelectorAll("#main-navigation [data-page]")) {
    entry.classList.toggle("active", entry.dataset.page === page);
    if (entry.dataset.page === page) entry.setAttribute("aria-current", "page");
  }
  $("account-name").textContent = identity.user;
  $("account-avatar").textContent = (identity.user || "?").charAt(0).toUpperCase();
  $("account-role").textContent = identity.admin ? "Администратор" : "Пользователь домена";
  if (!identity.admin) {
    for (const key of adminPages) {
      const entry = document.querySelector('#main-navigation [data-page="' + key + '"]');
      if (entry) entry.hidden = true;
    }
    for (const id of ["add-scanner", "manage-printers"]) if ($(id)) $(id).hidden = true;
  }
}

function bindFrame() {
  const menu = $("mobile-menu");
  menu.addEventListener("click", () => {
    const open = menu.getAttribute("aria-expanded") !== "true";
    menu.setAttribute("aria-expanded", String(open));
    $("sidebar").classList.toggle("mobile-open", open);
  });
  $("logout").addEventListener("click", action(async () => {
    await api("session", { method: "DELETE" });
    location.href = "/login";
  }));
  for (const button of document.querySelectorAll(".close-dialog")) {
    button.addEventListener("click", () => {
      const dialog = button.closest("dialog");
      if (dialog) dialog.close();
    });
  }
}

async function init() {
  page = choosePage();
  if (page === "login") return initLogin();
  let shown = false;
  try {
    identity = await api("session");
    if (!Object.prototype.hasOwnProperty.call(titles, page)) page = "print";
    if (!identity.admin && adminPages.includes(page)) {
      location.replace("/print");
      return;
    }
    showWorkspace();
    shown = true;
    bindFrame();
    for (const bind of binders) await bind();
    await refresh();
    await initBeta();
  } catch (error) {
    if (shown) notify(error.message || String(error), true);
    return;
  }
  startPolls();
}

// The start, settled once init has run to its end or stopped at a failure;
// later code that needs the loaded state awaits it.
let ready = null;
document.addEventListener("DOMContentLoaded", () => {
  ready = init();
});
