"use strict";
// The console's views come with the console itself; until then the page
// shows where the caller is.
document.addEventListener("DOMContentLoaded", () => {
  const app = document.getElementById("app");
  if (app) app.textContent = location.pathname === "/login" ? "Вход" : "";
});
