import "@fontsource/inter/latin-400.css";
import "@fontsource/inter/latin-600.css";
import "./style.css";
import { get, post } from "./api";
import { h, clear, icon } from "./dom";
import { installKeyboard, hide as hideKeyboard } from "./keyboard";
import { enrollScreen } from "./enroll";
import { t2medScreen } from "./t2med";
import { checkinScreen } from "./checkin";
import { syncScreen } from "./sync";
import { clockScreen } from "./clock";
import { firstCodeScreen, changeCodeScreen, openUnlockDialog } from "./staff";
import { installTapOverlay } from "./taps";
import { spinner, messageBox, button } from "./ui";

// Patients see the check-in only. Staff mode, with the setup screens, opens
// after a long press on the practice name and the staff code, and ends with
// "Fertig" or after a few minutes without a touch.
const kHeartbeatMs = 10000;
const kLongPressMs = 3000;
const kStaffIdleMs = 3 * 60 * 1000;

type Route = "checkin" | "enroll" | "t2med" | "sync" | "clock" | "code";
const routes: Route[] = ["checkin", "enroll", "t2med", "sync", "clock", "code"];

const staffNav: [Route, string, string][] = [
  ["clock", "Zeiterfassung", "clock"],
  ["sync", "Ordner-Sync", "folder"],
  ["t2med", "T2med", "gear"],
  ["enroll", "Terminalschlüssel", "key"],
  ["code", "Personalcode", "lock"],
];

const app = document.getElementById("app")!;
const main = h("main", { class: "content" });
const menu = h("nav", { class: "menu" });
const brand = h("div", { class: "brand", "data-testid": "brand" }, "Orvo Terminal");
let stopCurrent: (() => void) | null = null;
let staff = false;
let firstStart = false;
let idleTimer: number | undefined;

function go(route: Route): void {
  if (location.hash !== `#/${route}`) location.hash = `#/${route}`;
  else render();
}

function current(): Route | null {
  const r = location.hash.replace(/^#\//, "") as Route;
  return routes.includes(r) ? r : null;
}

function switchScreen(): void {
  stopCurrent?.();
  stopCurrent = null;
  hideKeyboard();
  clear(main);
  clear(menu);
}

function render(): void {
  if (firstStart) return;
  const route = current();
  if (!route) return void start();
  // Outside staff mode every address leads to the check-in.
  if (!staff && route !== "checkin") return go("checkin");
  switchScreen();
  document.body.classList.toggle("staff-mode", staff);
  if (staff) {
    for (const [r, label, ic] of staffNav) {
      menu.append(h("a", { href: `#/${r}`, class: r === route ? "active" : "", "data-testid": `nav-${r}` }, icon(ic, 28), h("span", {}, label)));
    }
    menu.append(button("Fertig", leaveStaff, "btn-primary btn-done", "staff-done"));
  }
  switch (route) {
    case "enroll":
      main.append(enrollScreen(() => void enterStaff()));
      break;
    case "t2med":
      main.append(t2medScreen(leaveStaff));
      break;
    case "checkin":
      void patientScreen();
      break;
    case "code":
      main.append(changeCodeScreen());
      break;
    case "sync": {
      const s = syncScreen();
      stopCurrent = s.stop;
      main.append(s.el);
      break;
    }
    case "clock": {
      const s = clockScreen();
      stopCurrent = s.stop;
      main.append(s.el);
      break;
    }
  }
}

// The check-in, once the terminal is enrolled and set up against T2med.
async function patientScreen(): Promise<void> {
  const holder = h("div", {});
  main.append(holder);
  const r = await get<{ exists: boolean; t2medSetup: boolean }>("/cert-exists");
  if (!holder.isConnected) return;
  if (r.ok && r.data.exists && r.data.t2medSetup) return void holder.replaceWith(checkinScreen());
  holder.replaceWith(h("section", { class: "screen" }, h("div", { class: "hero", "data-testid": "not-ready" },
    icon("gear", 120),
    h("h1", {}, "Dieses Terminal ist noch nicht eingerichtet."),
    h("p", { class: "lead" }, "Bitte wenden Sie sich an das Praxispersonal."))));
}

// Staff mode opens on the setup the terminal still lacks.
async function enterStaff(): Promise<void> {
  firstStart = false;
  staff = true;
  touched();
  const r = await get<{ exists: boolean; t2medSetup: boolean }>("/cert-exists");
  go(r.ok && !r.data.exists ? "enroll" : r.ok && !r.data.t2medSetup ? "t2med" : "clock");
}

function leaveStaff(): void {
  window.clearTimeout(idleTimer);
  staff = false;
  go("checkin");
}

function touched(): void {
  if (!staff) return;
  window.clearTimeout(idleTimer);
  idleTimer = window.setTimeout(leaveStaff, kStaffIdleMs);
}

// First start: no staff code yet, so none of the setup is offered before one
// is set.
function showFirstStart(): void {
  firstStart = true;
  staff = false;
  switchScreen();
  main.append(firstCodeScreen(() => void enterStaff()));
}

async function start(): Promise<void> {
  firstStart = false;
  switchScreen();
  main.append(spinner("Terminal wird geprüft …"));
  const r = await get<{ set: boolean }>("/staff/code");
  if (!r.ok) {
    clear(main);
    main.append(messageBox("error", ["Der Terminal-Agent ist nicht erreichbar."]), button("Erneut versuchen", () => void start()));
    return;
  }
  if (!r.data.set) return showFirstStart();
  if (current() === "checkin") render();
  else go("checkin");
}

// A long press on the practice name asks for the staff code.
function installGesture(): void {
  let timer: number | undefined;
  const cancel = (): void => window.clearTimeout(timer);
  brand.addEventListener("pointerdown", () => {
    cancel();
    if (staff || firstStart) return;
    timer = window.setTimeout(() => openUnlockDialog(() => void enterStaff(), showFirstStart), kLongPressMs);
  });
  for (const ev of ["pointerup", "pointerleave", "pointercancel"]) brand.addEventListener(ev, cancel);
  brand.addEventListener("contextmenu", (e) => e.preventDefault());
}

function heartbeat(): void {
  void post("/kiosk/heartbeat");
}

installKeyboard();
installGesture();
// The time clock screen lists taps itself.
installTapOverlay(() => staff && current() === "clock");
for (const ev of ["pointerdown", "keydown", "input"]) document.addEventListener(ev, touched, true);
app.append(h("header", { class: "topbar" }, brand, menu), main);
window.addEventListener("hashchange", render);
heartbeat();
window.setInterval(heartbeat, kHeartbeatMs);
void start();
