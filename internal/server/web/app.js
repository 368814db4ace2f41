"use strict";
// The console: one page holding every section; this script shows the one the
// address names and fills it from the REST API. Every element made here is
// built with the DOM, and every text set as text content: the daemon's
// content-security policy allows no inline script, handler or style.

// ---------------------------------------------------------------------------
// Titles of the navigation entries, by page key (the path without its slash).
// Which of them the caller may open the session says (`identity.pages`); a
// page not among them sends the caller to /print.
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
let identity = { user: "local-admin", admin: true, pages: [] };
let printers = [];
let jobs = [];
// The job list's exact counts by state (null in device mode or without them).
let jobTotals = null;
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

// Shows `text` in the notice area until the next call replaces it, where
// the user looks: with `status` (a form's own status line under its button)
// the text is repeated there; otherwise a notice out of sight, above an
// action further down the page, is scrolled into view.
function notify(text, error, status) {
  const box = $("notice");
  box.textContent = text;
  box.className = error ? "notice error" : "notice";
  box.hidden = false;
  // A lost connection's text goes when the connection is back.
  const lost = !!error && text === noConnection;
  for (const element of status ? [box, status] : [box]) {
    if (lost) element.dataset.connection = "";
    else delete element.dataset.connection;
  }
  if (status) {
    status.textContent = text;
    status.classList.toggle("error-text", !!error);
  }
  reveal(status || box);
}

// Scrolls `element` into view when any of it is out of sight.
function reveal(element) {
  const rect = element.getBoundingClientRect();
  if (rect.top < 0 || rect.bottom > window.innerHeight) element.scrollIntoView({ block: "nearest" });
}

// The daemon's reachability as the page last found it: a request that got
// no answer (or the daemon's 503 for a store it cannot read) turns the
// sidebar's state grey and shows "Нет связи с сервером"; the next answer
// restores both and takes away that notice.
const noConnection = "Нет связи с сервером";
let connected = true;
function setConnected(on) {
  if (on === connected) return;
  connected = on;
  const line = $("server-state");
  if (line) {
    line.classList.toggle("offline", !on);
    $("server-state-text").textContent = on ? "Сервер подключён" : "Сервер недоступен";
  }
  const box = $("notice");
  if (!on) {
    box.textContent = noConnection;
    box.className = "notice error";
    box.hidden = false;
    box.dataset.connection = "";
    return;
  }
  for (const element of document.querySelectorAll("[data-connection]")) {
    if (element === box) box.hidden = true;
    else element.textContent = "";
    delete element.dataset.connection;
  }
}

// Request options sending `value` as JSON.
function json(method, value) {
  return { method, headers: { "Content-Type": "application/json" }, body: JSON.stringify(value) };
}

// The text of an error answer with an empty body.
const emptyAnswer = "Ошибка сервера";

// Whether an answer says the daemon is out of reach rather than refusing:
// its own 503 for a store it cannot read (the caller stays signed in), or
// an empty 503. A 503 with a text of its own (a service not configured) is
// an answer like any other.
const unreachable = (status, text) => status === 503 && ["", "service unavailable"].includes((text || "").trim());

// The error of a request that got no answer at all, after which the page
// shows the daemon as unreachable.
function lostConnection() {
  if (page !== "login") setConnected(false);
  return new Error(noConnection);
}

// The error of an answer outside 2xx: 401 outside the login page leaves for
// the login page with the current address as `next`; an unreachable daemon
// is a lost connection; any other fails with the daemon's own trimmed text.
function answerError(status, text) {
  if (status === 401 && page !== "login") {
    location.href = "/login?next=" + encodeURIComponent(location.pathname + location.search);
    return new Error("Сессия завершена");
  }
  if (unreachable(status, text)) return lostConnection();
  return new Error((text || "").trim() || emptyAnswer);
}

// Calls `/api/` + path and returns its answer once it is a 2xx (the daemon
// is reachable again then); error answers fail as answerError says.
async function request(path, options) {
  let response;
  try {
    response = await fetch("/api/" + path, Object.assign({ credentials: "same-origin" }, options || {}));
  } catch (_) {
    throw lostConnection();
  }
  if (!response.ok) {
    let text = "";
    if (response.status !== 401 || page === "login") {
      try {
        text = await response.text();
      } catch (_) {
        text = "";
      }
    }
    throw answerError(response.status, text);
  }
  setConnected(true);
  return response;
}

// The same, with the parsed JSON answer.
async function api(path, options) {
  return (await request(path, options)).json();
}

// POSTs `body` to `/api/` + path with `type` as its Content-Type, reporting
// the bytes sent to `progress` (sent, total); answered exactly as `api`.
function upload(path, body, type, progress) {
  return new Promise((resolve, reject) => {
    const request = new XMLHttpRequest();
    request.open("POST", "/api/" + path);
    request.setRequestHeader("Content-Type", type);
    request.upload.addEventListener("progress", (event) => progress(event.loaded, event.total));
    request.addEventListener("error", () => reject(lostConnection()));
    request.addEventListener("abort", () => reject(lostConnection()));
    request.addEventListener("load", () => {
      if (request.status < 200 || request.status > 299) return reject(answerError(request.status, request.responseText));
      setConnected(true);
      try {
        resolve(JSON.parse(request.responseText));
      } catch (error) {
        reject(error);
      }
    });
    request.send(body);
  });
}

// Buttons that `action` holds disabled while their handler runs, each with
// the state `enable` asked for meanwhile (undefined: none asked).
const heldButtons = new Map();

// Enables or disables `button`. While `action` holds it the choice waits and
// is applied when the handler ends, so a handler (or a reload it starts, or
// a poll meanwhile) that decides the button's state is not undone by the
// wrapper, and a button in use is never enabled under a running request.
function enable(button, on) {
  if (heldButtons.has(button)) heldButtons.set(button, on);
  else button.disabled = !on;
}

// The length of `text` in UTF-8 bytes, which is how the daemon counts the
// limits of names and texts.
const utf8Length = (text) => new TextEncoder().encode(text).length;

// Marks a field that carries `data-max-bytes` invalid while its value is
// longer than that many UTF-8 bytes (a Cyrillic letter takes two).
function checkBytes(field) {
  const limit = Number(field.dataset.maxBytes);
  const length = utf8Length(field.value);
  field.setCustomValidity(length > limit
    ? "Не больше " + limit + " байт в UTF-8, сейчас " + length + ": буква кириллицы занимает 2 байта."
    : "");
}
document.addEventListener("input", (event) => {
  const field = event.target;
  if (field && field.dataset && field.dataset.maxBytes) checkBytes(field);
});
// Pressing a submit button (also by Enter in a field) checks its form's byte
// limits again before the browser checks the form's constraints, since the
// script may have filled a field without an input event.
document.addEventListener("click", (event) => {
  const button = event.target instanceof Element ? event.target.closest("button") : null;
  if (!button || button.type !== "submit" || !button.form) return;
  for (const field of button.form.querySelectorAll("[data-max-bytes]")) checkBytes(field);
}, true);

// An event handler around `fn`: no native submit, the pressed button disabled
// while `fn` runs and then set as `enable` last asked (enabled when nothing
// asked), its failure written into `target` (an error line) or the notice
// area (a function target is called with the text instead). The error line
// is not cleared here.
function action(fn, target) {
  return async function (event) {
    if (event && event.preventDefault) event.preventDefault();
    let button = (event && event.submitter) || this;
    if (!(button instanceof HTMLButtonElement) || heldButtons.has(button)) button = null;
    if (button) {
      heldButtons.set(button, undefined);
      button.disabled = true;
    }
    try {
      await fn.call(this, event);
    } catch (error) {
      const text = error && error.message ? error.message : String(error);
      if (typeof target === "function") target(text);
      else if (target) target.textContent = text;
      else notify(text, true);
    } finally {
      if (button) {
        const on = heldButtons.get(button);
        heldButtons.delete(button);
        button.disabled = on === false;
      }
    }
  };
}

// Replaces the children of `parent` with an empty-state block.
function empty(parent, title, description, iconName) {
  const block = node("div", null, "empty");
  if (iconName) block.appendChild(icon(iconName));
  block.appendChild(node("h3", title));
  if (description) block.appendChild(node("p", description));
  drawnFrom.delete(parent);
  parent.replaceChildren(block);
}

// Replaces the children of `parent` with `build()`'s nodes unless `data`, all
// they are drawn from, is what they were drawn from last time. A poll that
// brings nothing new thus leaves its rows as they are: the focus stays where
// it was, and a click whose press and release fall on either side of the poll
// still reaches its button.
const drawnFrom = new WeakMap();
function redraw(parent, data, build) {
  const key = JSON.stringify(data);
  if (drawnFrom.get(parent) === key) return;
  parent.replaceChildren(...build());
  drawnFrom.set(parent, key);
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
    // Every sign-in request counts against the daemon's attempt limit, so a
    // token or user name of white space alone is an empty field: cleared and
    // shown as missing, nothing sent.
    const domain = $("login-mode").value === "domain";
    const name = $(domain ? "domain-user" : "token");
    if (name.value.trim() === "") {
      name.value = "";
      $("login-form").reportValidity();
      return;
    }
    error.textContent = "";
    const body = domain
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
// ---- Pages for every user: print, device, my printers, profile, scan, clients ----

// The print page's state: the default printer's last answer, the counter a
// save raises so that an older reload cannot undo it, the unsaved pick of
// the default select, the upload select's pick and the chosen file.
let printDefault = null;
let printDefaultGeneration = 0;
let personalDraft = null;
let adHocPrinter = null;
let printFile = null;
// Whether the user chose the upload's format by hand for the chosen file.
let formatPicked = false;
let scanners = [];
let scanJobs = [];
const maxUpload = 104857600;
// The job filter's values that stand for more than one state; every other
// value but "all" is one state.
const jobFilters = { waiting: ["queued", "held-release"], attention: ["failed", "unknown"] };
const filterStates = (filter) => (filter === "all" ? [] : jobFilters[filter] || [filter]);
// The job list's page: the cursor of the page shown ("" for the newest),
// those of the pages before it (for the way back), and the next page's
// cursor as the daemon gave it ("" when this page holds the oldest). A
// change of filter or page raises the generation, so that an answer to an
// older request is dropped.
let jobPage = { before: "", back: [], next: "" };
let jobGeneration = 0;
const cancellable = ["queued", "held", "held-release"];
const ruleFormats = ["application/pdf", "image/jpeg", "image/png", "application/zip"];

// What a printer accepts: its input formats when given, else its formats.
const acceptedFormats = (printer) =>
  (printer && (Array.isArray(printer.input_formats) ? printer.input_formats : printer.formats)) || [];
const printerName = (id) => {
  const printer = printers.find((p) => p.id === id);
  return printer ? printer.name : "Принтер";
};
const clientLink = (id, platform, text) => {
  const link = node("a", text, "button");
  link.href = "/api/clients/" + encodeURIComponent(id) + "/" + platform;
  link.setAttribute("download", "");
  return link;
};

// A printer's state for its row and card: paused, waiting because its next
// job cannot reach it (with the wait's own text as the tooltip and a line
// below), or on.
const printerWaits = { "printer unreachable; waiting to send": "Недоступен", "printer busy; waiting to send": "Занят" };
function printerBadge(printer) {
  if (printer.paused) return node("span", "Пауза", "badge wait");
  if (printer.waiting) {
    const badge = node("span", printerWaits[printer.waiting] || "Ожидание", "badge error");
    badge.title = printer.waiting;
    return badge;
  }
  return node("span", "Включён", "badge good");
}
const waitLine = (printer) => (printer.waiting && !printer.paused ? [node("p", printer.waiting, "note printer-wait")] : []);

// [value, title] pairs of the visible printers.
function printerChoices() {
  return printers.map((p) => [p.id, p.name + (p.paused ? " · приостановлен" : "")]);
}

// Printers and jobs (and on the print page the default printer), narrowed to
// the device in device mode, then every view that shows them.
async function refresh() {
  if (deviceID) await loadDeviceContext();
  const generation = printDefaultGeneration;
  const withDefault = page === "print" && !deviceID;
  const jobsAsked = jobGeneration;
  const [p, [j, counts, next], d] = await Promise.all([
    api("printers"),
    request("jobs" + jobQuery()).then(async (answer) =>
      [await answer.json(), jobCounts(answer.headers), answer.headers.get("Zivudez-Jobs-Next") || ""]),
    withDefault ? api("me/default-printer").catch(() => ({ source: "unavailable" })) : null,
  ]);
  printers = p || [];
  if (jobsAsked === jobGeneration) {
    jobs = j || [];
    jobPage.next = next;
  }
  jobTotals = deviceID ? null : counts;
  if (withDefault && generation === printDefaultGeneration) printDefault = d || { source: "unavailable" };
  if (deviceID) {
    printers = printers.filter((x) => x.id === deviceID);
    jobs = jobs.filter((x) => x.owner === identity.user && (x.printer_id === deviceID || x.state === "held-release"));
  }
  renderPrint();
  if (typeof renderPrinters === "function") renderPrinters();
  renderClients();
  if (deviceID) {
    const canPrint = !!(deviceContext && deviceContext.can_print);
    $("print-target").disabled = true;
    $("upload-panel").hidden = !canPrint;
    if (page === "scan" || !canPrint) $("print-page").hidden = true;
  }
}

// The job list's query: the filter's states and the page shown.
function jobQuery() {
  const query = new URLSearchParams();
  const states = filterStates($("job-filter").value);
  if (states.length > 0) query.set("state", states.join(","));
  if (jobPage.before) query.set("before", jobPage.before);
  const text = query.toString();
  return text ? "?" + text : "";
}

// Shows the newest page of `filter` (when given, the filter chosen) or the
// page of the cursor `before`, and loads it.
async function showJobs(filter, before, back) {
  if (filter !== undefined) $("job-filter").value = filter;
  jobPage = { before: before || "", back: back || [], next: "" };
  jobGeneration++;
  const panel = $("jobs-panel");
  panel.setAttribute("aria-busy", "true");
  try {
    await refresh();
  } finally {
    panel.setAttribute("aria-busy", "false");
  }
}

// The job list's counts by state, over every job the caller sees (the list
// holds the 200 newest): the header's JSON object, or null without one.
function jobCounts(headers) {
  try {
    const counts = JSON.parse(headers.get("Zivudez-Job-Counts"));
    return counts && typeof counts === "object" ? counts : null;
  } catch (_) {
    return null;
  }
}

// How many jobs are in `states`: from the counts when known, else (in device
// mode, whose list is narrowed to one printer) from the loaded list.
function jobsIn(states) {
  if (jobTotals) return states.reduce((sum, state) => sum + (Number(jobTotals[state]) || 0), 0);
  return jobs.filter((j) => states.includes(j.state)).length;
}

function renderPrint() {
  $("stat-printers").textContent = count(printers.length);
  $("stat-queued").textContent = count(jobsIn(jobFilters.waiting));
  $("stat-attention").textContent = count(jobsIn(jobFilters.attention));

  const target = $("print-target");
  const visible = (id) => printers.some((p) => p.id === id);
  let chosen = "";
  if (deviceID) chosen = deviceID;
  else if (adHocPrinter !== null && (adHocPrinter === "" || visible(adHocPrinter))) chosen = adHocPrinter;
  else if (printDefault && visible(printDefault.printer_id)) chosen = printDefault.printer_id;
  if (printers.length > 0) fillOptions(target, [["", "Выберите принтер"], ...printerChoices()], chosen);
  else fillOptions(target, [["", "Нет доступных принтеров"]], "");
  updatePrintFormat();
  renderPrintDefault();

  const list = $("print-printers");
  if (printers.length === 0) {
    empty(list, "Нет доступных принтеров",
      identity.admin ? "Добавьте устройство в настройках." : "Попросите администратора предоставить доступ.", "print");
    if (identity.admin) {
      const link = node("a", "Перейти в настройки →", "small-link");
      link.href = "/settings";
      list.firstChild.appendChild(link);
    }
  } else {
    list.replaceChildren(...printers.map((p) => {
      const row = node("div", null, "row");
      const text = node("div", null, "row-text");
      text.append(node("strong", p.name), node("p", p.uri, "muted"), node("p", acceptedFormats(p).join(" · "), "note"),
        ...waitLine(p));
      row.append(icon("print"), text, printerBadge(p));
      return row;
    }));
  }
  renderJobs();
}

// The media type of a chosen file: the browser's, else by its extension;
// "" when neither tells.
const extensionTypes = { pdf: "application/pdf", ps: "application/postscript", jpg: "image/jpeg", jpeg: "image/jpeg",
  png: "image/png", pwg: "image/pwg-raster" };
function fileType(file) {
  if (file.type) return file.type.toLowerCase();
  const dot = file.name.lastIndexOf(".");
  return dot < 0 ? "" : extensionTypes[file.name.slice(dot + 1).toLowerCase()] || "";
}

// The format a printer taking `formats` gets the chosen file as: its own
// type, else raw bytes where the printer takes those; null when it takes
// neither (a file of no known type only as raw bytes).
function formatFor(file, formats) {
  const type = fileType(file);
  if (type && formats.includes(type)) return type;
  return formats.includes("application/octet-stream") ? "application/octet-stream" : null;
}

// Why the chosen printer cannot take the chosen file, or "" when it can or
// when the user picked the format by hand.
function formatRefusal() {
  const printer = printers.find((p) => p.id === $("print-target").value);
  if (!printFile || !printer || formatPicked || formatFor(printFile, acceptedFormats(printer))) return "";
  const type = fileType(printFile);
  return "Принтер «" + printer.name + "» не принимает " + (type ? "файлы типа " + type : "файлы этого типа") +
    ". Выберите другой принтер или другой файл.";
}

// The upload's formats follow the chosen printer and the chosen file (until
// the user picks a format by hand); no printer, no submit.
function updatePrintFormat() {
  const printer = printers.find((p) => p.id === $("print-target").value);
  const formats = printer ? acceptedFormats(printer) : ["application/pdf"];
  const fitting = printFile && printer && !formatPicked ? formatFor(printFile, formats) : null;
  fillOptions($("print-format"), formats.map((f) => [f, f]), fitting || $("print-format").value);
  enable($("print-submit"), !!printer);
  const status = $("print-status");
  const refusal = formatRefusal();
  if (refusal) {
    status.textContent = refusal;
    status.classList.add("error-text");
    delete status.dataset.connection;
  } else if (status.dataset.refusal !== undefined) {
    status.textContent = "";
    status.classList.remove("error-text");
  }
  if (refusal) status.dataset.refusal = "";
  else delete status.dataset.refusal;
}

function renderPrintDefault() {
  const form = $("print-default-form");
  form.hidden = !(page === "print" && !deviceID && printDefault);
  if (form.hidden) return;
  const current = printers.find((p) => p.id === printDefault.printer_id);
  let status;
  if (printDefault.source === "unavailable") {
    status = "Не удалось загрузить принтер по умолчанию. Вы можете выбрать принтер для задания вручную.";
  } else if (current) {
    status = "Сейчас: " + current.name + " — " + label(defaultSources, printDefault.source) + ".";
  } else {
    status = "Принтер по умолчанию не задан.";
  }
  if (printDefault.personal_id && !printers.some((p) => p.id === printDefault.personal_id)) {
    status += " Ваш ранее выбранный принтер недоступен.";
  }
  $("print-default-status").textContent = status;
  fillOptions($("print-default-choice"), [["", "Без личного выбора (по назначению администратора)"], ...printerChoices()],
    personalDraft !== null ? personalDraft : printDefault.personal_id || "");
}

function renderJobs() {
  const filter = $("job-filter").value;
  const kept = jobs.filter((j) => filter === "all" || (jobFilters[filter] || [filter]).includes(j.state));
  const cell = (name, ...children) => {
    const td = node("td");
    td.dataset.label = name;
    td.append(...children);
    return td;
  };
  redraw($("job-rows"), [kept, printers], () => kept.map((job) => {
    const row = node("tr");
    const doc = node("div");
    doc.append(node("strong", job.title), node("p", size(job.size), "note"));
    const state = badge(job.state);
    if (job.detail) state.title = job.detail;
    const status = cell("Статус", state);
    if ((job.state === "failed" || job.state === "unknown") && job.detail) status.append(node("p", job.detail, "note"));
    const actions = cell("Действия");
    if (cancellable.includes(job.state)) {
      const cancel = node("button", "Отменить", "text-button");
      cancel.type = "button";
      cancel.addEventListener("click", action(async () => {
        await api("jobs/" + encodeURIComponent(job.id) + "/cancel", { method: "POST" });
        await refresh();
      }));
      actions.append(cancel);
    }
    row.append(cell("Документ", doc), cell("Принтер", printerName(job.printer_id)), cell("Создано", date(job.created_at)),
      status, actions);
    return row;
  }));
  $("jobs-older").hidden = !jobPage.next;
  $("jobs-newer").hidden = !jobPage.before;
  $("jobs-note").textContent = jobPage.before ? "Более ранние документы" : "Последние 200 документов";
  const none = $("jobs-empty");
  none.hidden = kept.length > 0;
  if (kept.length > 0) return;
  if (filter === "all") empty(none, "Очередь свободна", "Отправленные документы появятся здесь.", "print");
  else empty(none, "Нет заданий по этому фильтру", "Выберите «Все состояния», чтобы увидеть остальные задания.", "print");
}

function chooseFile(file) {
  printFile = file || null;
  formatPicked = false;
  $("print-file-name").textContent = printFile ? printFile.name : "Выберите документ";
  updatePrintFormat();
}

// The device named by the address: its panel, links and release form. A
// failure hides every device control and both pages and fails the reload.
async function loadDeviceContext() {
  const panel = $("device-context");
  panel.hidden = false;
  try {
    deviceContext = await api("me/devices/" + encodeURIComponent(deviceID));
  } catch (error) {
    deviceContext = null;
    $("device-name").textContent = "Устройство недоступно";
    $("device-status").textContent = "Нет прав или устройство удалено. Обратитесь к администратору.";
    for (const id of ["device-print", "device-scan", "device-scans", "device-release-form", "print-page", "scan-page"]) {
      $(id).hidden = true;
    }
    throw error;
  }
  const ctx = deviceContext;
  $("device-name").textContent = ctx.name;
  $("device-status").textContent = "Вы вошли как " + identity.user + ". Действия доступны только в пределах ваших прав." +
    (ctx.paused ? " Очередь печати приостановлена." : "");
  $("device-print").hidden = !ctx.can_print;
  $("device-print").href = "/device/" + encodeURIComponent(deviceID);
  $("device-scan").hidden = !ctx.scanner;
  $("device-scan").href = "/scan?device=" + encodeURIComponent(deviceID);
  $("device-scans").hidden = false;
  $("device-release-form").hidden = !(ctx.can_print && page !== "scan");
}

function renderClients() {
  const list = $("client-printers");
  redraw(list, printers, () => printers.map((p) => {
    const row = node("div", null, "row");
    row.append(icon("print"), node("strong", p.name, "row-text"));
    if (acceptedFormats(p).includes("application/pdf")) {
      const links = node("div", null, "links");
      links.append(clientLink(p.id, "linux.sh", "Linux"), clientLink(p.id, "windows.ps1", "Windows"));
      row.append(links);
    } else {
      row.append(node("span", "Для автонастройки требуется PPD или поддержка PDF", "note"));
    }
    return row;
  }));
}

// "Мои принтеры": one card per printer, each after its own preferences answer.
async function loadMyPrinters() {
  const grid = $("my-printers");
  if (printers.length === 0) {
    empty(grid, "Нет доступных принтеров", "Попросите администратора предоставить доступ.", "print");
    return;
  }
  grid.replaceChildren();
  for (const printer of printers) {
    const card = node("article", null, "panel printer-card");
    card.append(node("h2", printer.name));
    let answer;
    try {
      answer = await api("printers/" + encodeURIComponent(printer.id) + "/preferences");
    } catch (error) {
      card.append(node("p", "Личные параметры недоступны: " + error.message, "error-text"));
      grid.append(card);
      continue;
    }
    card.append(node("p", printer.paused ? "Очередь приостановлена" : "Доступен для печати", "muted"));
    const caps = answer.capabilities || {};
    const options = answer.options || {};
    const form = node("form", null, "form");
    const fields = [
      ["media", "Бумага", (caps.media || []).map((m) => [m.key, m.label])],
      ["sides", "Стороны", (caps.sides || []).map((s) => [s, label(sidesLabels, s)])],
      ["color", "Цвет", (caps.color || []).map((c) => [c, colorLabel(c)])],
    ];
    const selects = {};
    for (const [key, title, choices] of fields) {
      const field = node("label", title, "field");
      const select = node("select");
      select.id = "pref-" + printer.id + "-" + key;
      fillOptions(select, choices, options[key]);
      select.disabled = choices.length < 2;
      selects[key] = select;
      field.append(select);
      form.append(field);
    }
    const save = node("button", "Сохранить мои параметры", "button primary");
    save.type = "submit";
    form.append(save);
    form.addEventListener("submit", action(async () => {
      await api("printers/" + encodeURIComponent(printer.id) + "/preferences",
        json("PUT", { media: selects.media.value, sides: selects.sides.value, color: selects.color.value }));
      notify("Личные параметры сохранены");
    }));
    const links = node("div", null, "links");
    links.append(clientLink(printer.id, "linux.sh", "Подключить Linux"),
      clientLink(printer.id, "windows.ps1", "Подключить Windows"));
    card.append(form, links);
    grid.append(card);
  }
}

// "Мой профиль": follow-me, the release form's printers and the scan rule.
async function loadProfile() {
  const [follow, rule] = await Promise.all([api("me/follow-me"), api("me/scan-delivery")]);
  $("follow-enabled").checked = follow.follow_me === true;
  $("follow-status").textContent = follow.pin_configured ? "Код уже задан. Для замены введите новый." : "Код ещё не задан.";
  fillOptions($("release-target"), printers.map((p) => [p.id, p.name]), $("release-target").value);
  $("rule-enabled").checked = rule.enabled === true;
  $("rule-recipient").value = rule.recipient || "";
  const formats = rule.formats || [];
  for (const box of document.querySelectorAll('input[name="rule-format"]')) box.checked = formats.includes(box.value);
  if (Number(rule.max_mib) >= 1) $("rule-max").value = String(rule.max_mib);
}

// The scan page's lists, narrowed to the device's scanner in device mode.
async function loadScans() {
  if (deviceID) await loadDeviceContext();
  const [s, j] = await Promise.all([api("scanners"), api("scans")]);
  scanners = s || [];
  scanJobs = j || [];
  const own = deviceID ? (deviceContext && deviceContext.scanner ? deviceContext.scanner.id : null) : undefined;
  if (deviceID) {
    scanners = scanners.filter((x) => x.id === own);
    scanJobs = scanJobs.filter((x) => x.owner === identity.user && x.scanner_id === own);
  }
  const remote = scanners.filter((x) => x.uri);
  const target = $("scan-target");
  if (remote.length > 0) fillOptions(target, remote.map((x) => [x.id, x.name]), target.value);
  else fillOptions(target, [["", "Добавьте сканер"]], "");
  target.disabled = !!deviceID;
  enable($("scan-submit"), !deviceID || !!own);

  const list = $("scanner-list");
  if (scanners.length === 0) {
    empty(list, "Нет подключённых сканеров", "Добавьте адрес eSCL / AirScan вашего МФУ.", "scan");
  } else {
    list.replaceChildren(...scanners.map((x) => {
      const row = node("div", null, "row");
      const text = node("div", null, "row-text");
      text.append(node("strong", x.name), node("p", x.uri, "muted"));
      row.append(icon("scan"), text, node("span", x.uri ? "eSCL / AirScan" : "Только приём сканов", "note"));
      return row;
    }));
  }

  const docs = $("scan-jobs");
  if (scanJobs.length === 0) {
    empty(docs, "Документов пока нет", "Запустите сканирование или отправьте файл с МФУ.", "scan");
    return;
  }
  redraw(docs, scanJobs, () => scanJobs.map((scan) => {
    const row = node("div", null, "row");
    const text = node("div", null, "row-text");
    text.append(node("strong", scan.title),
      node("p", date(scan.created_at) + " · " + (scan.source === "device" ? "Отправлено с МФУ" : "Запущено из браузера"),
        "muted"));
    if (scan.detail) text.append(node("p", scan.detail, "note"));
    row.append(icon("scan"), text, badge(scan.state));
    if (scan.state === "completed") {
      const links = node("div", null, "links");
      const download = node("a", "Скачать", "button");
      download.href = "/api/scans/" + encodeURIComponent(scan.id) + "/document";
      const delivery = node("button", "Доставка", "button");
      delivery.type = "button";
      delivery.addEventListener("click", action(async () => {
        const answer = await api("scans/" + encodeURIComponent(scan.id) + "/delivery");
        notify(deliveryWord(answer && answer.state) + (answer && answer.target ? " · " + answer.target : ""));
      }));
      links.append(download, delivery);
      row.append(links);
    }
    return row;
  }));
}

function bindUserPages() {
  $("refresh-print").addEventListener("click", action(() => refresh()));
  $("print-target").addEventListener("change", () => {
    adHocPrinter = $("print-target").value;
    updatePrintFormat();
  });
  $("job-filter").addEventListener("change", action(() => showJobs()));
  $("jobs-older").addEventListener("click", action(() => showJobs(undefined, jobPage.next, [...jobPage.back, jobPage.before])));
  $("jobs-newer").addEventListener("click", action(() => {
    const back = jobPage.back.slice(0, -1);
    return showJobs(undefined, jobPage.back[jobPage.back.length - 1], back);
  }));
  // A count of the strip opens the jobs it counts.
  for (const [id, filter] of [["stat-queued-link", "waiting"], ["stat-attention-link", "attention"]]) {
    $(id).addEventListener("click", action(async () => {
      await showJobs(filter);
      $("jobs-panel").scrollIntoView({ block: "start" });
    }));
  }

  const zone = $("drop-zone");
  const input = $("print-file");
  input.addEventListener("change", () => chooseFile(input.files[0]));
  zone.addEventListener("dragover", (event) => {
    event.preventDefault();
    zone.classList.add("dragging");
  });
  zone.addEventListener("dragleave", () => zone.classList.remove("dragging"));
  zone.addEventListener("drop", (event) => {
    event.preventDefault();
    zone.classList.remove("dragging");
    const files = event.dataTransfer && event.dataTransfer.files;
    if (!files || files.length === 0) return;
    const one = new DataTransfer();
    one.items.add(files[0]);
    input.files = one.files;
    chooseFile(files[0]);
  });
  $("print-format").addEventListener("change", () => {
    formatPicked = !!printFile;
    updatePrintFormat();
  });
  // Every outcome shows under the button as well as in the notice area, so
  // that it is seen where the user pressed it; the focus stays in the form.
  const uploadStatus = $("print-status");
  const send = action(async () => {
    uploadStatus.textContent = "";
    if (!printFile) throw new Error("Выберите файл");
    if (printFile.size > maxUpload) throw new Error("Файл больше 100 МиБ");
    const refusal = formatRefusal();
    if (refusal) throw new Error(refusal);
    const query = "?printer=" + encodeURIComponent($("print-target").value) + "&title=" + encodeURIComponent(printFile.name);
    const progress = $("print-progress");
    progress.value = 0;
    progress.hidden = false;
    try {
      await upload("jobs" + query, printFile, $("print-format").value, (sent, total) => {
        progress.max = total || 1;
        progress.value = sent;
      });
    } finally {
      progress.hidden = true;
    }
    input.value = "";
    chooseFile(null);
    adHocPrinter = null;
    notify("Документ добавлен в очередь", false, uploadStatus);
    await refresh();
    // The new job's row may have moved the form (on phones the jobs come first).
    reveal(uploadStatus);
  }, (text) => notify(text, true, uploadStatus));
  $("upload-form").addEventListener("submit", async (event) => {
    await send.call($("upload-form"), event);
    const next = $("print-submit").disabled || !printFile ? input : $("print-submit");
    next.focus();
  });

  $("print-default-choice").addEventListener("change", () => {
    personalDraft = $("print-default-choice").value;
  });
  const defaultError = $("print-default-error");
  $("print-default-form").addEventListener("submit", action(async () => {
    defaultError.textContent = "";
    const saved = await api("me/default-printer", json("PUT", { printer_id: $("print-default-choice").value }));
    printDefaultGeneration++;
    printDefault = saved;
    personalDraft = null;
    adHocPrinter = null;
    renderPrint();
    notify("Принтер по умолчанию сохранён");
  }, defaultError));

  $("device-release-form").addEventListener("submit", action(async () => {
    const answer = await api("me/release", json("POST", { pin: $("device-pin").value, printer: deviceID }));
    $("device-pin").value = "";
    notify("Выпущено ваших документов: " + answer.released + ". Несовместимые задания остались в очереди.");
    await refresh();
  }));

  $("follow-form").addEventListener("submit", action(async () => {
    await api("me/follow-me", json("PUT", { follow_me: $("follow-enabled").checked, pin: $("follow-pin").value }));
    $("follow-pin").value = "";
    await loadProfile();
    notify("Follow Me сохранён");
  }));
  $("release-form").addEventListener("submit", action(async () => {
    const answer = await api("me/release", json("POST", { pin: $("release-pin").value, printer: $("release-target").value }));
    $("release-pin").value = "";
    notify("Выпущено документов: " + answer.released);
    await refresh();
  }));
  $("scan-rule-form").addEventListener("submit", action(async () => {
    const formats = [...document.querySelectorAll('input[name="rule-format"]')].filter((b) => b.checked).map((b) => b.value);
    await api("me/scan-delivery", json("PUT", {
      enabled: $("rule-enabled").checked,
      recipient: $("rule-recipient").value.trim(),
      formats: ruleFormats.filter((f) => formats.includes(f)),
      max_mib: Number($("rule-max").value),
    }));
    notify("Условия доставки сохранены");
  }));

  $("refresh-scans").addEventListener("click", action(() => loadScans()));
  $("scan-form").addEventListener("submit", action(async () => {
    const scanner = $("scan-target").value;
    if (!scanner) throw new Error("Добавьте сканер");
    await api("scans", json("POST", {
      scanner_id: scanner,
      source: $("scan-source").value,
      resolution: Number($("scan-resolution").value),
      format: $("scan-format").value,
    }));
    notify("Сканирование запущено");
    await loadScans();
  }));
  $("open-scanner").addEventListener("click", () => {
    $("scanner-error").textContent = "";
    $("scanner-dialog").showModal();
  });
  const scannerError = $("scanner-error");
  $("scanner-form").addEventListener("submit", action(async () => {
    scannerError.textContent = "";
    const added = await api("scanners", json("POST", { name: $("scanner-name").value, uri: $("scanner-uri").value }));
    $("scanner-dialog").close();
    $("scanner-form").reset();
    await loadScans();
    showCredentials("Адрес: " + location.origin + "/inbox/" + added.id + "/\nИмя пользователя: " + added.id +
      "\nПароль: " + added.device_token);
  }, scannerError));
}

// ---------------------------------------------------------------------------
// ---- Administration pages: scan inboxes, watermark, antivirus, mail, domain
// and SSO, diagnostics ----
// Each page loads once when it opens; only saves reload what they changed.

// The list lines of a text area: each trimmed, empty ones dropped.
const textLines = (text) => String(text || "").split("\n").map((line) => line.trim()).filter((line) => line !== "");

// Scan inboxes: the last list answer and the destination being edited.
let receiverData = null;
let receiverEdit = null;

// The parameters a device is set up with, one per line; the password only
// when `secret` (the answer that issued it).
function receiverParameters(destination, secret) {
  const base = (receiverData && receiverData.webdav_base) || "";
  const lines = ["Назначение: " + destination.name, "Получатель: " + destination.owner, "Логин: " + destination.id];
  lines.push(secret ? "Пароль: " + destination.password
    : "Пароль сохранён; для нового пароля нажмите «Сменить пароль».");
  if (destination.webdav) {
    lines.push("WebDAV URL: " + base + destination.id + "/");
    lines.push("WebDAV папка: /inbox/" + destination.id + "/");
  }
  if (destination.ftp || destination.ftps) {
    let host = "";
    try {
      host = new URL(base).hostname;
    } catch (_) {
      host = "";
    }
    const listen = String((receiverData && receiverData.ftp && receiverData.ftp.config
      && receiverData.ftp.config.listen) || "");
    lines.push("FTP/FTPS сервер: " + host);
    lines.push("Управляющий порт: " + listen.slice(listen.lastIndexOf(":") + 1));
    lines.push("Папка: /");
    lines.push("Режим: PASV / EPSV");
    lines.push(destination.ftps ? "FTPS: explicit TLS, AUTH TLS, PROT P" : "FTP без TLS");
  }
  return lines.join("\n");
}

// Shows a destination's parameters with its one-time password.
function showReceiverSecret(destination) {
  $("receiver-secret").textContent = receiverParameters(destination, true);
  $("receiver-secret-dialog").showModal();
}

function receiverCard(destination) {
  const card = node("article", null, "receiver-card");
  card.appendChild(node("h3", destination.name));
  const protocols = [["webdav", "WebDAV"], ["ftps", "FTPS"], ["ftp", "FTP"]]
    .filter(([key]) => destination[key]).map(([, title]) => title).join(" / ");
  card.appendChild(node("p", destination.owner + " · " + (destination.enabled ? "Включено" : "Выключено") + " · "
    + protocols, "muted"));
  card.appendChild(node("pre", receiverParameters(destination, false), "credentials"));
  if (destination.last_received) {
    card.appendChild(node("p", "Последний приём: " + date(destination.last_received) + " · "
      + (destination.last_protocol || ""), "receipt"));
  }
  if (destination.last_error) card.appendChild(node("p", destination.last_error, "error-text"));
  const buttons = node("div", null, "card-actions");
  const edit = node("button", "Настроить", "button");
  edit.type = "button";
  edit.addEventListener("click", action(() => editReceiver(destination)));
  const rotate = node("button", "Сменить пароль", "button");
  rotate.type = "button";
  rotate.addEventListener("click", action(async () => {
    const answer = await api("scan-inboxes/" + encodeURIComponent(destination.id) + "/password", { method: "POST" });
    await loadScanInboxes();
    showReceiverSecret(answer);
  }));
  buttons.append(edit, rotate);
  card.appendChild(buttons);
  return card;
}

async function loadScanInboxes() {
  receiverData = await api("scan-inboxes");
  const list = $("receiver-list");
  const destinations = receiverData.destinations || [];
  if (destinations.length === 0) {
    empty(list, "Нет назначений", "Создайте назначение и перенесите параметры в адресную книгу МФУ.", "scan");
  } else {
    list.replaceChildren(...destinations.map(receiverCard));
  }
  const ftp = receiverData.ftp || {};
  const config = ftp.config || {};
  $("receiver-ftp-enabled").checked = config.enabled === true;
  $("receiver-listen").value = config.listen || "";
  $("receiver-passive-min").value = config.passive_min || "";
  $("receiver-passive-max").value = config.passive_max || "";
  $("receiver-public-ip").value = config.passive_public_ip || "";
  $("receiver-networks").value = (config.allowed_networks || []).join("\n");
  $("receiver-plain").checked = config.allow_plain_ftp === true;
  let status = ftp.listening ? "Слушает " + ftp.address : "FTP-приёмник выключен";
  status += " · " + (ftp.tls_available ? "TLS-сертификат доступен" : "TLS-сертификат не настроен");
  if (ftp.error) status += " · " + ftp.error;
  $("receiver-ftp-status").textContent = status;
}

// Opens the destination dialog for `destination`, or for a new one.
async function editReceiver(destination) {
  receiverEdit = destination ? destination.id : null;
  $("receiver-dialog-title").textContent = destination ? "Настройка назначения" : "Новое назначение";
  $("receiver-error").textContent = "";
  const d = destination || { name: "", owner: "local-admin", enabled: true, webdav: true, ftps: true, ftp: false,
    max_mib: 20, scanner_id: "" };
  $("receiver-name").value = d.name || "";
  $("receiver-owner").value = d.owner || "";
  $("receiver-enabled").checked = d.enabled === true;
  $("receiver-dav").checked = d.webdav === true;
  $("receiver-ftps").checked = d.ftps === true;
  $("receiver-ftp").checked = d.ftp === true;
  $("receiver-max").value = d.max_mib || 20;
  const scanners = (await api("scanners")) || [];
  const select = $("receiver-scanner");
  fillOptions(select, [["", "Новое устройство только для приёма"], ...scanners.map((s) => [s.id, s.name])],
    d.scanner_id || "");
  select.disabled = destination !== null && destination !== undefined;
  $("receiver-domain-help").textContent = receiverData && receiverData.domain_configured
    ? "Используйте UPN учётной записи, которой разрешён вход в Zivudez."
    : "Домен ещё не настроен. Доменного получателя можно указать заранее, но загрузки для него отклоняются, "
      + "пока каталог не подключён. local-admin работает и без домена.";
  $("receiver-dialog").showModal();
}

function initScanInboxes() {
  $("receiver-add").addEventListener("click", action(() => editReceiver(null)));
  $("receiver-form").addEventListener("submit", action(async () => {
    const body = {
      name: $("receiver-name").value.trim(),
      scanner_id: $("receiver-scanner").value,
      owner: $("receiver-owner").value.trim(),
      enabled: $("receiver-enabled").checked,
      webdav: $("receiver-dav").checked,
      ftp: $("receiver-ftp").checked,
      ftps: $("receiver-ftps").checked,
      max_mib: Number($("receiver-max").value),
    };
    const answer = receiverEdit === null
      ? await api("scan-inboxes", json("POST", body))
      : await api("scan-inboxes/" + encodeURIComponent(receiverEdit), json("PUT", body));
    $("receiver-dialog").close();
    await loadScanInboxes();
    if (answer && answer.password) showReceiverSecret(answer);
    else notify("Назначение сохранено");
  }, $("receiver-error")));
  $("receiver-ftp-form").addEventListener("submit", action(async () => {
    await api("scan-inboxes/ftp", json("PUT", {
      enabled: $("receiver-ftp-enabled").checked,
      listen: $("receiver-listen").value.trim(),
      passive_min: Number($("receiver-passive-min").value),
      passive_max: Number($("receiver-passive-max").value),
      passive_public_ip: $("receiver-public-ip").value.trim(),
      allowed_networks: textLines($("receiver-networks").value),
      allow_plain_ftp: $("receiver-plain").checked,
    }));
    await loadScanInboxes();
    notify("Настройки FTP применены");
  }));
  return loadScanInboxes();
}

// Watermark: the overlay of the schematic sheet follows the form.
function watermarkPreview() {
  const today = new Date().toISOString().slice(0, 10);
  const text = $("watermark-text").value.replaceAll("{{user}}", "local-admin").replaceAll("{{job}}", "пример задания")
    .replaceAll("{{date}}", today);
  const overlay = $("watermark-preview");
  overlay.textContent = text;
  overlay.style.opacity = $("watermark-opacity").value;
  overlay.style.transform = "rotate(" + -(Number($("watermark-angle").value) || 0) + "deg)";
  overlay.style.fontSize = Math.max(8, 0.65 * (Number($("watermark-size").value) || 0)) + "px";
}

// Selects `value` in `select`, adding it as an option when it is not offered.
function selectStored(select, value) {
  const text = String(value);
  if (![...select.options].some((option) => option.value === text)) {
    const option = node("option", text);
    option.value = text;
    select.appendChild(option);
  }
  select.value = text;
}

async function loadWatermark() {
  const policy = await api("watermark");
  $("watermark-enabled").checked = policy.enabled === true;
  $("watermark-text").value = policy.text || "";
  $("watermark-size").value = policy.font_size;
  selectStored($("watermark-opacity"), policy.opacity);
  selectStored($("watermark-angle"), policy.angle);
  watermarkPreview();
}

function bindWatermark() {
  for (const id of ["watermark-text", "watermark-opacity", "watermark-angle", "watermark-size"]) {
    $(id).addEventListener("input", watermarkPreview);
  }
  $("watermark-form").addEventListener("submit", action(async () => {
    await api("watermark", json("PUT", {
      enabled: $("watermark-enabled").checked,
      text: $("watermark-text").value,
      opacity: Number($("watermark-opacity").value),
      angle: Number($("watermark-angle").value),
      font_size: Number($("watermark-size").value),
    }));
    notify("Политика watermark сохранена");
  }));
}

// Antivirus.
async function loadAntivirus() {
  const policy = await api("antivirus");
  $("av-enabled").checked = policy.enabled === true;
  $("av-engine").value = policy.engine || "clamav";
  $("av-endpoint").value = policy.endpoint || "";
}

// Mail: SMTP for scan delivery and the mail gateway's intake.
async function loadSMTP() {
  const smtp = await api("smtp");
  const shown = (value) => (value === undefined || value === null || value === 0 ? "" : String(value));
  $("smtp-enabled").checked = smtp.enabled === true;
  $("smtp-host").value = shown(smtp.host);
  $("smtp-port").value = shown(smtp.port);
  if (smtp.mode) $("smtp-mode").value = smtp.mode;
  $("smtp-from").value = shown(smtp.from);
  $("smtp-user").value = shown(smtp.username);
  $("smtp-max").value = shown(smtp.max_mib);
  $("smtp-domains").value = (smtp.allowed_domains || []).join("\n");
  $("smtp-secret-status").textContent = smtp.password_set ? "Пароль сохранён и не отображается." : "Пароль ещё не задан.";
}

async function loadEmailPrint() {
  const intake = await api("email-print");
  $("email-print-enabled").checked = intake.enabled === true;
  fillOptions($("email-print-target"), printers.map((p) => [p.id, p.name]), intake.printer);
  $("email-print-status").textContent = intake.token_set ? "Ключ шлюза настроен." : "Сначала создайте ключ шлюза.";
}

async function loadMail() {
  await Promise.all([loadSMTP(), loadEmailPrint()]);
}

// Domain and SSO.
async function loadSSO() {
  const state = await api("domain/sso");
  const configured = state.configured === true;
  $("sso-status").textContent = configured
    ? (state.ready ? "Keytab установлен" : "Ожидает keytab") + " · " + state.realm + " · " + state.spn
    : "Kerberos не настроен. Заполните domain.json по инструкции и перезапустите службу.";
  $("keytab-file").disabled = !configured;
  enable($("keytab-form").querySelector("button[type=submit]"), configured);
}

function bindAdminForms() {
  bindWatermark();
  $("av-form").addEventListener("submit", action(async () => {
    await api("antivirus", json("PUT", {
      enabled: $("av-enabled").checked,
      engine: $("av-engine").value,
      endpoint: $("av-endpoint").value.trim(),
    }));
    notify("Антивирусная политика сохранена");
  }));
  $("av-test").addEventListener("click", action(async () => {
    await api("antivirus/test", { method: "POST" });
    notify("Антивирус отвечает. Проверку документа выполните отдельным тестом.");
  }));
  $("smtp-form").addEventListener("submit", action(async () => {
    await api("smtp", json("PUT", {
      enabled: $("smtp-enabled").checked,
      host: $("smtp-host").value.trim(),
      port: Number($("smtp-port").value),
      mode: $("smtp-mode").value,
      from: $("smtp-from").value.trim(),
      username: $("smtp-user").value,
      password: $("smtp-password").value,
      allowed_domains: textLines($("smtp-domains").value),
      max_mib: Number($("smtp-max").value),
    }));
    $("smtp-password").value = "";
    await loadSMTP();
    notify("SMTP сохранён");
  }));
  $("email-print-form").addEventListener("submit", action(async () => {
    const answer = await api("email-print", json("PUT", {
      enabled: $("email-print-enabled").checked,
      printer: $("email-print-target").value,
      rotate: $("email-print-rotate").checked,
    }));
    $("email-print-rotate").checked = false;
    if (answer && answer.token) {
      $("email-print-status").textContent = "Ключ шлюза настроен.";
      showCredentials("Ключ доверенного почтового шлюза (показывается один раз):\n" + answer.token);
    }
    notify("Приём email настроен");
  }));
  $("keytab-form").addEventListener("submit", action(async () => {
    const file = $("keytab-file").files[0];
    if (!file || file.size > 1048576) throw new Error("Нужен keytab до 1 МиБ");
    await api("domain/keytab", { method: "PUT", headers: { "Content-Type": "application/octet-stream" }, body: file });
    $("keytab-file").value = "";
    await loadSSO();
    notify("Keytab установлен");
  }));
}

// Diagnostics: three service checks and one for a configured device; one
// check runs at a time.
const diagnosticServices = [
  ["ldap", "LDAP / домен", "Соединение, доверие TLS, служебный bind и чтение базы и групп."],
  ["sso", "Windows SSO", "Готовность загруженной конфигурации SPN и keytab. Настоящий билет Windows проверяется входом с доменного клиента."],
  ["smtp", "SMTP / почта", "Соединение, TLS и SMTP AUTH. Письмо не отправляется."],
];

// The result area of a check: role status, a polite live region.
function resultArea(element) {
  element.setAttribute("role", "status");
  element.setAttribute("aria-live", "polite");
  element.classList.add("diagnostic-result");
  return element;
}

function diagnosticControls() {
  return [...document.querySelectorAll("#diagnostics-page .diagnostic-run"), $("diagnostic-device-run"),
    $("diagnostic-target")];
}

function diagnosticReport(report) {
  const parts = [node("p", label(reportStatuses, report.status), "diagnostic-summary " + report.status),
    node("p", "Проверено: " + date(report.checked_at), "muted")];
  const list = node("ol", null, "diagnostic-steps");
  for (const step of report.steps || []) {
    const item = node("li", null, step.status);
    item.appendChild(node("strong", label(stepMarks, step.status) + step.message));
    if (step.hint) item.appendChild(node("p", step.hint));
    item.appendChild(node("p", "Код: " + step.code, "muted"));
    list.appendChild(item);
  }
  parts.push(list);
  return parts;
}

async function runDiagnostic(kind, id, area) {
  for (const control of diagnosticControls()) control.disabled = true;
  area.replaceChildren(node("p", "Проверка выполняется…", "muted"));
  area.setAttribute("aria-busy", "true");
  try {
    const path = "diagnostics/" + encodeURIComponent(kind) + (id ? "?id=" + encodeURIComponent(id) : "");
    area.replaceChildren(...diagnosticReport(await api(path, { method: "POST" })));
  } catch (error) {
    area.replaceChildren(node("p", error.message || String(error), "error-text"));
  } finally {
    area.removeAttribute("aria-busy");
    for (const control of diagnosticControls()) control.disabled = false;
    $("diagnostic-device-run").disabled = $("diagnostic-target").options.length < 2;
  }
}

async function loadDiagnostics() {
  const services = $("diagnostic-services");
  services.replaceChildren(...diagnosticServices.map(([kind, title, description]) => {
    const card = node("article", null, "panel diagnostic-card");
    card.dataset.kind = kind;
    card.appendChild(node("h2", title));
    card.appendChild(node("p", description, "muted"));
    const run = node("button", "Проверить", "button diagnostic-run");
    run.type = "button";
    const area = resultArea(node("div"));
    run.addEventListener("click", () => runDiagnostic(kind, "", area));
    card.append(run, area);
    return card;
  }));
  const select = $("diagnostic-target");
  const result = $("diagnostic-device-result");
  select.addEventListener("change", () => result.replaceChildren());
  $("diagnostic-device-run").addEventListener("click", () => {
    const value = select.value;
    const at = value.indexOf(":");
    const id = at < 0 ? "" : value.slice(at + 1);
    if (!id) {
      notify("Выберите устройство", true);
      return;
    }
    runDiagnostic(value.slice(0, at), id, result);
  });
  const answer = await api("diagnostics");
  const targets = (answer && answer.targets) || [];
  fillOptions(select, [["", "Выберите устройство"], ...targets.map((t) =>
    [t.kind + ":" + t.id, (t.kind === "scanner" ? "Сканер · " : "Принтер · ") + t.name])]);
  $("diagnostic-device-run").disabled = targets.length === 0;
}

// ---------------------------------------------------------------------------
// ---- Settings page: printers, catalogue, filters, monitoring, SIEM, branding,
// default printers, system ----

// Page state: the profiles last listed and the printer whose dialog is open.
let profiles = [];
let accessPrinter = null;
let qrPrinter = null;
let smbPrinter = null;
// The tab shown; the pending or finished load of the default-printer rules.
let settingsTab = "devices";
let defaultRulesLoad = null;
// What the last SIEM load wrote into the form, so a timed reload leaves what
// is being typed alone.
let siemShown = null;

// Answer order: each kind of request counts its calls, and an answer is
// applied only when no later call of that kind has been made since.
const requestCounts = {};
function nextRequest(kind) {
  requestCounts[kind] = (requestCounts[kind] || 0) + 1;
  return requestCounts[kind];
}
const isLatest = (kind, n) => requestCounts[kind] === n;

// Text-area lines, trimmed, empty ones dropped.
const lines = (text) => String(text || "").split(/\r?\n/).map((l) => l.trim()).filter((l) => l !== "");

// A labelled box: <label class="check"><input type=checkbox> text</label>.
function checkBox(id, text, checked) {
  const labelElement = node("label", null, "check");
  const box = node("input");
  box.type = "checkbox";
  if (id) box.id = id;
  box.checked = checked === true;
  labelElement.append(box, " " + text);
  return labelElement;
}

// A small button with a click handler wrapped in `action`.
function actionButton(text, fn, className) {
  const button = node("button", text, className || "button");
  button.type = "button";
  button.addEventListener("click", action(fn));
  return button;
}

// The print data again, and the cards drawn from it.
async function reloadPrinters() {
  await refresh();
  renderPrinters();
}

// Tabs ------------------------------------------------------------------------
const tabLoaders = {
  drivers: () => loadDrivers(),
  filters: () => loadFilters(),
  siem: () => loadSIEM(false),
  monitor: () => loadMonitoring(false),
  "print-defaults": () => firstPrintDefaultRules(),
};

async function setTab(name) {
  settingsTab = name;
  for (const button of document.querySelectorAll("#settings-page [data-tab]")) {
    const chosen = button.dataset.tab === name;
    button.setAttribute("aria-selected", String(chosen));
    // One tab stop for the list: the chosen tab; arrows move between tabs.
    button.tabIndex = chosen ? 0 : -1;
    const panel = $(button.dataset.tab + "-tab");
    if (panel) panel.hidden = !chosen;
  }
  if (tabLoaders[name]) await tabLoaders[name]();
}

// Printer cards -----------------------------------------------------------------
function renderPrinters() {
  const grid = $("settings-printers");
  $("printers-empty").hidden = printers.length > 0;
  grid.hidden = printers.length === 0;
  redraw(grid, printers, () => printers.map(printerCard));
}

function printerCard(printer) {
  const card = node("article", null, "printer-card");
  const head = node("div", null, "card-head");
  const title = node("div", null, "card-title");
  title.append(node("strong", printer.name), node("span", printer.uri, "muted card-uri"));
  head.append(icon("print"), title, printerBadge(printer));
  card.appendChild(head);
  for (const line of waitLine(printer)) card.appendChild(line);
  card.appendChild(node("p", printer.ppd_id ? "Автофильтрация PPD · " + String(printer.ppd_id).slice(0, 12)
    : "Прямая печать · без PPD", "card-line"));
  const formats = printer.input_formats || printer.formats || [];
  card.appendChild(node("p", "Принимает: " + formats.join(" · "), "card-line muted"));
  const actions = node("div", null, "card-actions");
  actions.append(
    actionButton(printer.paused ? "Возобновить очередь" : "Приостановить очередь", async () => {
      await api("printers/" + encodeURIComponent(printer.id) + "/paused", json("PUT", { paused: !printer.paused }));
      await reloadPrinters();
    }),
    actionButton("Доступ", () => editAccess(printer)),
    actionButton("Ключ терминала", () => openTerminal(printer)),
    actionButton("QR-код и сканер", () => openQR(printer)));
  if (String(printer.uri || "").startsWith("smb://")) actions.append(actionButton("Подключение SMB", () => openSMB(printer)));
  card.appendChild(actions);
  return card;
}

// The terminal of a printer: its address and user name, read without
// touching its key. A printer without a key gets one at once; replacing a
// key, which cuts off every terminal that uses it, is asked first.
let terminalPrinter = null;
async function openTerminal(printer) {
  const path = "printers/" + encodeURIComponent(printer.id) + "/terminal";
  const account = await api(path);
  if (!account.configured) return newTerminalKey(printer);
  terminalPrinter = printer;
  $("terminal-account").textContent = "URL: " + account.url + "\nИмя: " + account.username;
  $("terminal-confirm").hidden = true;
  $("terminal-replace").hidden = false;
  $("terminal-dialog").showModal();
}
async function newTerminalKey(printer) {
  const key = await api("printers/" + encodeURIComponent(printer.id) + "/terminal", { method: "POST" });
  showCredentials("URL: " + key.url + "\nИмя: " + key.username + "\nКлюч: " + key.token);
}

// Access dialog.
async function editAccess(printer) {
  const rule = await api("printers/" + encodeURIComponent(printer.id) + "/access");
  accessPrinter = printer;
  $("access-public").checked = rule.public === true;
  $("access-users").value = (rule.users || []).join("\n");
  $("access-groups").value = (rule.groups || []).join("\n");
  $("access-error").textContent = "";
  $("access-dialog").showModal();
}

// The first line of an access list that the daemon would refuse by its
// form, named with its place: a user without "@" (not a UPN) or a group
// without "=" (not a DN); null when none.
function accessLineError(field, title, valid, need) {
  const all = $(field).value.split(/\r?\n/);
  for (let i = 0; i < all.length; i++) {
    const line = all[i].trim();
    if (line !== "" && !valid(line)) return [field, "«" + title + "», строка " + (i + 1) + " («" + line + "»): " + need];
  }
  return null;
}

async function saveAccess() {
  $("access-error").textContent = "";
  const refused = accessLineError("access-users", "Пользователи UPN", (l) => l.includes("@"), "нужен UPN пользователя") ||
    accessLineError("access-groups", "Полные DN доменных групп", (l) => l.includes("="), "нужен полный DN группы");
  if (refused) {
    $(refused[0]).focus();
    throw new Error(refused[1]);
  }
  await api("printers/" + encodeURIComponent(accessPrinter.id) + "/access", json("PUT", {
    public: $("access-public").checked,
    users: lines($("access-users").value),
    groups: lines($("access-groups").value),
  }));
  $("access-dialog").close();
  notify("Доступ сохранён");
}

// QR dialog: the pairing form and the label with the device page's code.
async function openQR(printer) {
  const id = encodeURIComponent(printer.id);
  const opening = nextRequest("qr");
  const [record, scanners] = await Promise.all([api("printers/" + id + "/mobile"), api("scanners")]);
  // A later opening (another printer's, or this one's again) has the dialog.
  if (!isLatest("qr", opening)) return;
  qrPrinter = printer;
  const usable = (scanners || []).filter((s) => s.uri);
  fillOptions($("qr-scanner"), [["", "Без сканирования"], ...usable.map((s) => [s.id, s.name])], record.scanner_id);
  const access = record.scan_access || {};
  $("qr-scan-with-print").checked = record.scan_with_print === true;
  $("qr-scan-public").checked = access.public === true;
  $("qr-scan-users").value = (access.users || []).join("\n");
  $("qr-scan-groups").value = (access.groups || []).join("\n");
  $("qr-device-name").textContent = printer.name;
  $("qr-error").textContent = "";
  $("qr-image").hidden = true;
  $("qr-download").hidden = true;
  $("qr-print").disabled = true;
  $("qr-dialog").showModal();

  // Straight from the route, not through api: a 401 here must not leave the page.
  const route = "/api/printers/" + id + "/qr.png";
  const stillOpen = () => isLatest("qr", opening) && qrPrinter === printer && $("qr-dialog").open;
  const response = await fetch(route, { credentials: "same-origin" });
  if (!response.ok) {
    const text = (await response.text()).trim();
    if (stillOpen()) $("qr-error").textContent = text || emptyAnswer;
    return;
  }
  const blob = await response.blob();
  if (!stillOpen()) return;
  const image = $("qr-image");
  if (image.dataset.objectUrl) URL.revokeObjectURL(image.dataset.objectUrl);
  const address = URL.createObjectURL(blob);
  image.dataset.objectUrl = address;
  image.src = address;
  image.hidden = false;
  $("qr-download").href = route;
  $("qr-download").hidden = false;
  $("qr-print").disabled = false;
}

async function saveQR() {
  await api("printers/" + encodeURIComponent(qrPrinter.id) + "/mobile", json("PUT", {
    scanner_id: $("qr-scanner").value,
    scan_with_print: $("qr-scan-with-print").checked,
    scan_access: {
      public: $("qr-scan-public").checked,
      users: lines($("qr-scan-users").value),
      groups: lines($("qr-scan-groups").value),
    },
  }));
  notify("Привязка МФУ и права сканирования сохранены");
  $("qr-dialog").close();
}

// SMB dialog.
async function openSMB(printer) {
  const account = await api("printers/" + encodeURIComponent(printer.id) + "/smb");
  smbPrinter = printer;
  $("smb-enabled").checked = account.enabled === true;
  $("smb-domain").value = account.domain || "";
  $("smb-username").value = account.username || "";
  $("smb-password").value = "";
  $("smb-password").placeholder = account.password_set ? "Пароль сохранён · оставьте пустым для сохранения" : "Введите пароль";
  $("smb-error").textContent = "";
  $("smb-dialog").showModal();
}

async function saveSMB() {
  await api("printers/" + encodeURIComponent(smbPrinter.id) + "/smb", json("PUT", {
    enabled: $("smb-enabled").checked,
    domain: $("smb-domain").value,
    username: $("smb-username").value,
    password: $("smb-password").value,
  }));
  $("smb-password").value = "";
  $("smb-dialog").close();
  notify("Подключение SMB сохранено");
}

// Add-printer dialog.
function openPrinter() {
  $("printer-error").textContent = "";
  searchProfiles().catch((error) => notify(error.message || String(error), true));
  $("printer-dialog").showModal();
}

function openPrinterWith(profile) {
  $("printer-error").textContent = "";
  profiles = [profile];
  fillOptions($("printer-profile"), [["", "Без PPD · прямая печать"], [profile.id, profile.model]], profile.id);
  $("printer-name").value = profile.model;
  $("profile-search").value = profile.model;
  $("printer-format").value = "application/pdf";
  profileHelp();
  $("printer-dialog").showModal();
}

async function searchProfiles() {
  const n = nextRequest("profiles");
  const answer = await api("drivers?q=" + encodeURIComponent($("profile-search").value));
  if (!isLatest("profiles", n)) return;
  profiles = answer.profiles || [];
  const kept = $("printer-profile").value;
  fillOptions($("printer-profile"), [["", "Без PPD · прямая печать"], ...profiles.map((p) => [p.id, p.model])], kept);
  profileHelp();
}

function profileHelp() {
  const id = $("printer-profile").value;
  const format = $("printer-format");
  const help = $("profile-help");
  if (!id) {
    format.disabled = false;
    help.textContent = "Для современных IPP-принтеров PPD обычно не требуется.";
    return;
  }
  format.disabled = true;
  const profile = profiles.find((p) => p.id === id);
  const filters = (profile && profile.filters) || [];
  help.textContent = filters.length > 0
    ? "Автоматическая цепочка. Требуются системные фильтры: " +
      filters.map((line) => String(line).trim().split(/\s+/).pop()).join(", ")
    : "PDF и изображения автоматически преобразуются в PostScript с параметрами этого PPD.";
}

async function addPrinter() {
  await api("printers", json("POST", {
    name: $("printer-name").value,
    uri: $("printer-uri").value,
    formats: [$("printer-format").value],
    ppd_id: $("printer-profile").value,
  }));
  $("printer-dialog").close();
  $("printer-form").reset();
  profileHelp();
  await reloadPrinters();
  // The new printer's card is on the printers tab, wherever the add began.
  if (settingsTab !== "devices") await setTab("devices");
  notify("Принтер добавлен");
}

// Catalogue ------------------------------------------------------------------------
async function loadDrivers() {
  const n = nextRequest("drivers");
  const query = new URLSearchParams({ q: $("driver-search").value, manufacturer: $("manufacturer").value });
  const answer = await api("drivers?" + query.toString());
  if (!isLatest("drivers", n)) return;
  const status = answer.status || {};
  $("catalog-count").textContent = count(status.count);
  $("catalog-summary").textContent = "OpenPrinting + Катюша + Sindoh · " + count(status.count) + " профилей";
  const makers = answer.manufacturers || [];
  fillOptions($("manufacturer"), [["", "Все производители"], ...makers.map((m) => [m, m])], $("manufacturer").value);

  const katusha = answer.katusha || {};
  const sindoh = answer.sindoh || {};
  const katushaLine = katusha.syncing ? "Катюша: загрузка официального пакета…" : katusha.error ? katusha.error
    : "Катюша: " + count(katusha.count) + " PPD · исходный пакет сохранён локально; фильтры устанавливаются отдельно на Linux amd64.";
  const sindohLine = sindoh.syncing ? "Sindoh: загрузка официальных пакетов…" : sindoh.error ? sindoh.error
    : "Sindoh: " + count(sindoh.count) + " PPD · PS-профили; N410/N610 требуют фильтр SindohPS.";
  $("vendor-status").textContent = katushaLine + " · " + sindohLine;
  $("catalog-status").textContent = status.syncing ? "Загрузка и индексация набора… Каталог доступен во время обновления."
    : status.error ? status.error
    : status.updated_at ? "Обновлено " + date(status.updated_at)
    : "Каталог ещё не загружен. Нажмите «Загрузить / обновить».";
  enable($("sync-drivers"), status.syncing !== true);

  const found = answer.profiles || [];
  redraw($("driver-rows"), found, () => found.map((profile) => {
    const row = node("tr");
    const model = node("td");
    model.append(node("strong", profile.model), node("div", profile.filename, "muted small"));
    const kind = node("td");
    kind.appendChild((profile.filters || []).length > 0 ? node("span", "Нужен фильтр", "badge wait")
      : node("span", "PostScript-профиль", "badge"));
    const choose = node("td");
    const button = node("button", "Выбрать", "text-button");
    button.type = "button";
    button.addEventListener("click", () => openPrinterWith(profile));
    choose.appendChild(button);
    row.append(node("td", profile.manufacturer), model, kind, choose);
    return row;
  }));
}

// The vendor's driver packages: a download link for each one stored, a
// disabled button pointing at the reason for the others.
const vendorPackages = [
  ["Универсальный", "katusha-mfp-driver-universal-amd64.deb"],
  ["M130/P130", "katusha-mfp-driver-m130-series-amd64.deb"],
  ["M247", "katusha-mfp-driver-m247-series-amd64.deb"],
  ["M348", "katusha-mfp-driver-m348-series-amd64.deb"],
];
function renderVendorPackages(stored) {
  redraw($("vendor-links"), stored, () => vendorPackages.map(([text, name]) => {
    if (stored.includes(name)) {
      const link = node("a", text, "button");
      link.href = "/api/drivers/katusha/packages/" + name;
      return link;
    }
    const button = node("button", text, "button");
    button.type = "button";
    button.disabled = true;
    button.setAttribute("aria-describedby", "vendor-links-note");
    return button;
  }));
  $("vendor-links-note").hidden = vendorPackages.every(([, name]) => stored.includes(name));
}

// Filters.
async function loadFilters() {
  const answer = await api("filters");
  renderVendorPackages(Array.isArray(answer.packages) ? answer.packages : []);
  $("filter-status").textContent = answer.status || "";
  $("filter-list").replaceChildren(...(answer.filters || []).map((filter) => {
    const row = node("div", null, "filter-row");
    const text = node("div");
    text.append(node("strong", filter.name), node("div", filter.description, "muted small"));
    row.append(text, filter.installed ? node("span", "Установлен", "badge good") : node("span", "Не установлен", "badge wait"));
    return row;
  }));
}

// Monitoring -------------------------------------------------------------------
// A zero, missing or unreadable time (the daemon's zero time lies before 1970)
// is never.
function everSucceeded(text) {
  const t = new Date(text).getTime();
  return Number.isFinite(t) && t > 0;
}

const monitorFields = [
  ["enabled", "Включить мониторинг", "box"],
  ["method", "Протокол", "select", [["ipp", "IPP / IPPS"], ["snmp", "SNMP Printer MIB"]]],
  ["ipp_uri", "IPP URL (пусто — адрес очереди)", "text"],
  ["interval_seconds", "Интервал опроса, секунд", "number"],
  ["snmp_version", "Версия SNMP", "select",
    [["3", "SNMPv3 authPriv · SHA-256 / AES-128"], ["2c", "SNMPv2c · только в доверенной сети"]]],
  ["snmp_port", "Порт SNMP", "number"],
  ["snmp_username", "Пользователь SNMPv3", "text"],
  ["community", "Read-only community SNMPv2c", "password"],
  ["auth_password", "Пароль аутентификации SNMPv3", "password"],
  ["priv_password", "Пароль шифрования SNMPv3", "password"],
  ["warning_percent", "Предупреждение при остатке, %", "number"],
  ["critical_percent", "Критический остаток, %", "number"],
];

async function initMonitoring() {
  $("monitor-refresh").addEventListener("click", action(() => loadMonitoring(false)));
  $("monitor-policy-form").addEventListener("submit", action(async () => {
    await api("monitoring/policy", json("PUT", {
      email: $("monitor-email").checked,
      recipients: lines($("monitor-recipients").value),
      reminder_hours: Number($("monitor-reminder").value) || 0,
      recovery: $("monitor-recovery").checked,
    }));
    notify("Уведомления сохранены");
  }));
  api("monitoring/policy").then((policy) => {
    $("monitor-email").checked = policy.email === true;
    $("monitor-recipients").value = (policy.recipients || []).join("\n");
    $("monitor-reminder").value = policy.reminder_hours;
    $("monitor-recovery").checked = policy.recovery === true;
  }).catch((error) => notify(error.message || String(error), true));
  monitorRefresh = () => (settingsTab === "monitor" ? loadMonitoring(true) : refreshMonitorBanner());
  try {
    if (location.hash === "#monitor") await setTab("monitor");
    else await loadMonitoring(false);
  } catch (error) {
    notify(error.message || String(error), true);
  }
}

// The cards from GET /api/monitoring. A timed reload (`timed`) keeps the
// cards while a card's form holds unsaved changes; the banner and the badge
// follow the answer in every case.
async function loadMonitoring(timed) {
  const answer = (await api("monitoring")) || [];
  updateMonitorBanner(answer);
  let active = 0;
  for (const entry of answer) for (const alert of entry.alerts || []) if (alert.active) active++;
  $("monitor-count").textContent = String(active);
  const list = $("monitor-list");
  if (timed && list.querySelector("form[data-changed]")) return;
  if (answer.length === 0) {
    empty(list, "Нет принтеров", "Добавьте устройство в настройках.");
    return;
  }
  list.replaceChildren(...answer.map(monitorCard));
}

function monitorCard(entry) {
  const id = entry.printer_id;
  const config = entry.config || {};
  const reading = entry.reading || {};
  const card = node("article", null, "monitor-card");
  const head = node("div", null, "card-head");
  head.appendChild(node("h3", entry.printer_name));
  const poll = actionButton("Опросить сейчас", async () => {
    await api("printers/" + encodeURIComponent(id) + "/monitoring/poll", { method: "POST" });
    await loadMonitoring(false);
  });
  enable(poll, config.enabled === true);
  head.appendChild(poll);
  card.appendChild(head);

  const succeeded = everSucceeded(entry.last_success);
  if (config.enabled !== true) card.appendChild(node("p", "Мониторинг выключен", "muted"));
  else if (entry.error) card.appendChild(node("p", "Ошибка опроса — показания могут быть устаревшими", "error-text"));
  else if (succeeded) card.appendChild(node("p", "Последний успешный опрос: " + date(entry.last_success), "muted"));
  else card.appendChild(node("p", "Ожидается первый опрос", "muted"));
  if (entry.error) {
    card.appendChild(node("p", entry.error, "error-text monitor-error"));
    if (succeeded) card.appendChild(node("p", "Последние данные: " + date(entry.last_success), "muted"));
  }

  const identityParts = [];
  if (reading.model) identityParts.push(reading.model);
  if (reading.serial) identityParts.push("Серийный номер: " + reading.serial);
  if (identityParts.length > 0) card.appendChild(node("p", identityParts.join(" · "), "monitor-identity"));
  card.appendChild(node("p", reading.state ? deviceStateLabel(reading.state) : "Состояние: нет данных"));
  if ((reading.reasons || []).length > 0) card.appendChild(node("p", "Сообщения устройства: " + reading.reasons.join(", "), "muted"));

  const counters = reading.counters || [];
  if (counters.length === 0) card.appendChild(node("p", "Счётчики: нет данных", "muted"));
  for (const counter of counters) {
    card.appendChild(node("p", "Счётчик " + counter.id + ": " + count(counter.value) + " " + label(counterUnits, counter.unit),
      "monitor-counter"));
  }

  const supplies = reading.supplies || [];
  if (supplies.length === 0) card.appendChild(node("p", "Расходники: нет данных", "muted"));
  else {
    const grid = node("div", null, "supply-grid");
    for (const supply of supplies) {
      const item = node("div", null, "supply");
      item.appendChild(node("strong", supply.name));
      if (Number.isInteger(supply.percent)) {
        item.appendChild(node("span", supply.percent + "% " + (supply.filled ? "заполнено" : "осталось")));
        const bar = node("progress");
        bar.max = 100;
        bar.value = supply.percent;
        bar.setAttribute("aria-label", supply.name);
        item.appendChild(bar);
      } else item.appendChild(node("span", "Нет данных", "muted"));
      grid.appendChild(item);
    }
    card.appendChild(grid);
  }

  for (const alert of entry.alerts || []) {
    const kind = !alert.active ? "resolved" : alert.severity === "critical" ? "critical" : "warning";
    const heading = { resolved: "Восстановлено", critical: "Критический уровень", warning: "Предупреждение" }[kind];
    const box = node("div", null, "monitor-alert-box " + kind);
    box.appendChild(node("strong", heading + " · " + alert.title));
    box.appendChild(node("p", "Изменение: " + date(alert.changed_at), "muted"));
    const delivery = Object.entries(alert.delivery || {});
    if (delivery.length > 0) {
      box.appendChild(node("p", "Почта: " + delivery.map(([to, word]) => to + " — " + label(alertDelivery, word)).join("; "),
        "muted"));
    }
    if (alert.active && !alert.acknowledged) {
      box.appendChild(actionButton("Принято в работу", async () => {
        await api("printers/" + encodeURIComponent(id) + "/monitoring/ack", json("POST", { id: alert.id }));
        await loadMonitoring(false);
      }));
    } else if (alert.active) box.appendChild(node("p", "Принято в работу — напоминания отключены", "muted"));
    card.appendChild(box);
  }

  card.appendChild(monitorForm(id, config));
  return card;
}

function monitorForm(id, config) {
  const details = node("details", null, "monitor-settings");
  details.appendChild(node("summary", "Настроить опрос и пороги"));
  const form = node("form", null, "form");
  const control = {};
  const rows = {};
  for (const [key, text, kind, choices] of monitorFields) {
    const fieldID = "monitor-" + id + "-" + key;
    let input;
    let row;
    if (kind === "box") {
      row = checkBox(fieldID, text, config[key] === true);
      input = row.querySelector("input");
    } else {
      row = node("label", text, "field");
      row.htmlFor = fieldID;
      input = node(kind === "select" ? "select" : "input");
      input.id = fieldID;
      if (kind === "select") fillOptions(input, choices, config[key]);
      else {
        input.type = kind;
        if (kind === "password") {
          input.autocomplete = "new-password";
          input.placeholder = config.credentials_set ? "Сохранено; оставьте пустым, чтобы сохранить" : "Не задано";
        } else if (config[key] !== undefined && config[key] !== null) input.value = config[key];
        if (key === "interval_seconds") input.min = "60";
      }
      row.appendChild(input);
    }
    control[key] = input;
    rows[key] = row;
    form.appendChild(row);
  }
  const visibility = () => {
    const snmp = control.method.value === "snmp";
    const v3 = control.snmp_version.value === "3";
    const shown = {
      ipp_uri: !snmp,
      snmp_version: snmp,
      snmp_port: snmp,
      community: snmp && !v3,
      snmp_username: snmp && v3,
      auth_password: snmp && v3,
      priv_password: snmp && v3,
    };
    for (const [key, visible] of Object.entries(shown)) {
      rows[key].hidden = !visible;
      control[key].disabled = !visible;
    }
  };
  control.method.addEventListener("change", visibility);
  control.snmp_version.addEventListener("change", visibility);
  visibility();
  form.appendChild(node("p", "Для отсека отработанного тонера пороги относятся к оставшемуся свободному месту. " +
    "Предупреждение снимается, когда показатель поднимается на 3 пункта выше порога предупреждения. " +
    "SNMP использует адрес принтера: сервер должен достигать UDP-порта устройства. " +
    "Учётная запись SNMP должна быть только для чтения.", "help"));
  const save = node("button", "Сохранить мониторинг", "button primary");
  save.type = "submit";
  form.appendChild(save);
  const mark = () => form.setAttribute("data-changed", "");
  form.addEventListener("input", mark);
  form.addEventListener("change", mark);
  form.addEventListener("submit", action(async () => {
    const body = {};
    for (const [key, , kind] of monitorFields) {
      const input = control[key];
      if (kind === "box") body[key] = input.checked;
      else if (kind === "number") body[key] = input.value === "" ? 0 : Number(input.value);
      else body[key] = input.value;
    }
    await api("printers/" + encodeURIComponent(id) + "/monitoring", json("PUT", body));
    form.removeAttribute("data-changed");
    await loadMonitoring(false);
    notify("Мониторинг сохранён");
  }));
  details.appendChild(form);
  return details;
}

// SIEM -------------------------------------------------------------------------
// A timed reload (`timed`) refreshes the status line, and the box and the
// address only while they still hold what the last load put there.
async function loadSIEM(timed) {
  const answer = await api("siem");
  const config = answer.config || {};
  const status = answer.status || {};
  const stored = { enabled: config.enabled === true, endpoint: config.endpoint || "" };
  const untouched = siemShown !== null && $("siem-enabled").checked === siemShown.enabled &&
    $("siem-endpoint").value === siemShown.endpoint;
  if (!timed || siemShown === null || untouched) {
    $("siem-enabled").checked = stored.enabled;
    $("siem-endpoint").value = stored.endpoint;
    siemShown = stored;
  }
  $("siem-status").textContent = status.error ? status.error
    : "Последнее переданное событие: " + (status.last_event || 0) +
      (status.last_sent && everSucceeded(status.last_sent) ? " · " + date(status.last_sent) : "");
}

async function saveSIEM() {
  await api("siem", json("PUT", { enabled: $("siem-enabled").checked, endpoint: $("siem-endpoint").value.trim() }));
  notify("Настройки SIEM сохранены");
  await loadSIEM(false);
}

// Branding ---------------------------------------------------------------------
async function initBranding() {
  const brand = await api("branding");
  $("brand-name").value = brand.name || "";
  $("brand-color").value = brand.color || "#17654b";
  const preview = $("brand-logo-preview");
  if (brand.logo_url) {
    preview.src = brand.logo_url;
    preview.hidden = false;
  } else preview.hidden = true;
  if (location.hash === "#branding") await setTab("branding");
}

// The base64 text of a chosen logo file.
function readLogo(file) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => {
      const text = String(reader.result || "");
      resolve(text.slice(text.indexOf(",") + 1));
    };
    reader.onerror = () => reject(new Error("Не удалось прочитать логотип"));
    reader.readAsDataURL(file);
  });
}

// Stores the brand and opens the branding tab again on a fresh page, where
// the new name, mark, title and colours apply.
async function putBranding(body) {
  await api("branding", json("PUT", body));
  location.hash = "branding";
  location.reload();
}

async function saveBranding() {
  const file = $("brand-logo").files[0];
  let logo = "";
  if (file) {
    if (file.size > 262144 || (file.type !== "image/png" && file.type !== "image/jpeg")) {
      throw new Error("Выберите PNG или JPEG размером до 256 КиБ");
    }
    logo = await readLogo(file);
  }
  await putBranding({
    name: $("brand-name").value,
    color: $("brand-color").value,
    logo_base64: logo,
    remove_logo: $("brand-remove-logo").checked,
  });
}

// Default printers -------------------------------------------------------------
const ruleSubjectTitles = { user: "Имя пользователя (UPN)", group: "Полный DN группы" };

function initPrintDefaults() {
  $("print-default-add").addEventListener("click", () => {
    const rows = $("print-default-rules");
    if (rows.children.length >= 100) return;
    rows.appendChild(defaultRuleRow({ kind: "user", subject: "", printer_id: "" }, printers));
  });
  const error = $("print-default-rules-error");
  $("print-default-rules-form").addEventListener("submit", action(async () => {
    error.textContent = "";
    const rules = [...$("print-default-rules").children].map((row) => ({
      kind: row.querySelector(".rule-kind").value,
      subject: row.querySelector(".rule-subject").value,
      printer_id: row.querySelector(".rule-printer").value,
    }));
    await api("print-default-rules", json("PUT", rules));
    notify("Назначения сохранены");
  }, error));
}

// The rules once per page; a failed load is tried again at the next choice.
function firstPrintDefaultRules() {
  if (!defaultRulesLoad) {
    defaultRulesLoad = loadPrintDefaultRules().catch((error) => {
      defaultRulesLoad = null;
      $("print-default-rules-error").textContent = error.message || String(error);
    });
  }
  return defaultRulesLoad;
}

async function loadPrintDefaultRules() {
  const [rules, list] = await Promise.all([api("print-default-rules"), api("printers")]);
  $("print-default-rules").replaceChildren(...(rules || []).map((rule) => defaultRuleRow(rule, list || [])));
  $("print-default-rules-form").hidden = false;
  $("print-default-rules-error").textContent = "";
}

function defaultRuleRow(rule, list) {
  const row = node("fieldset", null, "rule-row");
  row.appendChild(node("legend", "Назначение"));
  const kind = node("select", null, "rule-kind");
  kind.setAttribute("aria-label", "Тип получателя");
  fillOptions(kind, [["user", "Пользователь"], ["group", "Доменная группа"]], rule.kind);
  const subject = node("input", null, "rule-subject");
  subject.type = "text";
  subject.required = true;
  subject.maxLength = 1024;
  subject.dataset.maxBytes = "1024";
  subject.value = rule.subject || "";
  const titleSubject = () => {
    subject.placeholder = ruleSubjectTitles[kind.value];
    subject.setAttribute("aria-label", ruleSubjectTitles[kind.value]);
  };
  titleSubject();
  kind.addEventListener("change", titleSubject);
  const printer = node("select", null, "rule-printer");
  printer.required = true;
  printer.setAttribute("aria-label", "Назначенный принтер");
  const choices = [["", "Выберите принтер"], ...list.map((p) => [p.id, p.name])];
  if (rule.printer_id && !list.some((p) => p.id === rule.printer_id)) {
    choices.push([rule.printer_id, "Принтер удалён — замените или удалите назначение"]);
  }
  fillOptions(printer, choices, rule.printer_id);
  const up = node("button", "Выше", "button");
  up.type = "button";
  up.addEventListener("click", () => {
    if (row.previousElementSibling) row.parentNode.insertBefore(row, row.previousElementSibling);
  });
  const remove = node("button", "Удалить назначение", "button");
  remove.type = "button";
  remove.addEventListener("click", () => row.remove());
  row.append(kind, subject, printer, up, remove);
  return row;
}

// Bindings and start ---------------------------------------------------------------
function bindSettings() {
  const tabs = [...document.querySelectorAll("#settings-page [data-tab]")];
  for (const button of tabs) {
    button.tabIndex = button.getAttribute("aria-selected") === "true" ? 0 : -1;
    button.addEventListener("click", action(() => setTab(button.dataset.tab)));
    // Left and right go round the tabs, Home and End to the first and last;
    // the tab reached takes the focus and is chosen (not as a click, which
    // would disable it while its tab loads and so lose the focus).
    button.addEventListener("keydown", (event) => {
      const at = tabs.indexOf(button);
      const to = { ArrowRight: at + 1, ArrowLeft: at - 1, Home: 0, End: tabs.length - 1 }[event.key];
      if (to === undefined) return;
      event.preventDefault();
      const next = tabs[(to + tabs.length) % tabs.length];
      next.focus();
      action(() => setTab(next.dataset.tab))();
    });
  }
  $("open-printer").addEventListener("click", openPrinter);
  $("terminal-replace").addEventListener("click", () => {
    $("terminal-replace").hidden = true;
    $("terminal-confirm").hidden = false;
    $("terminal-confirm-yes").focus();
  });
  $("terminal-confirm-yes").addEventListener("click", action(async () => {
    $("terminal-dialog").close();
    await newTerminalKey(terminalPrinter);
  }));
  $("empty-add-printer").addEventListener("click", openPrinter);
  $("profile-search").addEventListener("input", debounce(searchProfiles));
  $("printer-profile").addEventListener("change", profileHelp);
  $("printer-form").addEventListener("submit", action(addPrinter, $("printer-error")));
  $("access-form").addEventListener("submit", action(saveAccess, $("access-error")));
  $("qr-form").addEventListener("submit", action(saveQR));
  $("qr-print").addEventListener("click", () => window.print());
  $("smb-form").addEventListener("submit", action(saveSMB, $("smb-error")));
  $("driver-search").addEventListener("input", debounce(loadDrivers));
  $("manufacturer").addEventListener("change", action(loadDrivers));
  $("sync-drivers").addEventListener("click", action(async () => {
    await api("drivers/sync", { method: "POST" });
    await loadDrivers();
    notify("Каталог загружается в фоне");
  }));
  $("download-filters").addEventListener("click", action(async () => {
    const answer = await api("filters/download", { method: "POST" });
    notify(answer && answer.message ? answer.message : "");
    await loadFilters();
  }));
  $("siem-form").addEventListener("submit", action(saveSIEM));
  const brandingError = $("branding-error");
  $("brand-logo").addEventListener("change", () => {
    $("brand-remove-logo").checked = false;
    brandingError.textContent = "";
  });
  $("brand-remove-logo").addEventListener("change", () => {
    if ($("brand-remove-logo").checked) $("brand-logo").value = "";
  });
  $("branding-form").addEventListener("submit", action(saveBranding, brandingError));
  $("brand-reset").addEventListener("click", action(() =>
    putBranding({ name: "Zivudez", color: "#17654b", remove_logo: true }), brandingError));
  initPrintDefaults();
}

async function startSettings() {
  renderPrinters();
  profileHelp();
  if (identity.admin) await initMonitoring();
  await initBranding();
  await loadDrivers();
  const options = await api("auth/options");
  $("domain-status").textContent = options && options.domain === true ? "Включён · LDAPS / StartTLS" : "Не настроен";
}

polls.settings = () => {
  if (settingsTab === "drivers") return loadDrivers();
  if (settingsTab === "filters") return loadFilters();
  if (settingsTab === "siem") return loadSIEM(true);
  return reloadPrinters();
};

// ---------------------------------------------------------------------------
// Page loaders. Each page adds its own here: `binders` run once at step 8
// (controls, forms, dialogs), `loaders` once at step 9 for the current page,
// after the print data. Both may be async; a failure stops the start.
const binders = [];
const loaders = {};
// Pages for every user.
binders.push(bindUserPages);
loaders.printers = loadMyPrinters;
loaders.profile = loadProfile;
loaders.scan = async () => {
  await loadScans();
  if (deviceID && !(deviceContext && deviceContext.scanner)) $("scan-page").hidden = true;
};
polls.scan = loadScans;
// Administration pages.
binders.push(bindAdminForms);
Object.assign(loaders, { "scan-inboxes": initScanInboxes, watermarks: loadWatermark, protection: loadAntivirus,
  mail: loadMail, security: loadSSO, diagnostics: loadDiagnostics });

binders.push(bindSettings);
loaders.settings = startSettings;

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
  for (const entry of document.querySelectorAll("#main-navigation [data-page]")) {
    if (!identity.pages.includes(entry.dataset.page)) entry.hidden = true;
  }
  if (!identity.admin) {
    for (const id of ["open-scanner", "manage-printers"]) if ($(id)) $(id).hidden = true;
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
    if (page !== "print" && !identity.pages.includes(page)) {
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
