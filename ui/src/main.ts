import "@fontsource/inter/latin-400.css";
import "@fontsource/inter/latin-600.css";
import "./style.css";
import { call, errorLines } from "./api";
import { h, clear, icon } from "./dom";
import { installKeyboard, hide as hideKeyboard } from "./keyboard";
import { enrollScreen } from "./enroll";
import { t2medScreen } from "./t2med";
import { checkinScreen } from "./checkin";
import { syncScreen } from "./sync";
import { clockScreen } from "./clock";
import { firstCodeScreen, changeCodeScreen, openUnlockDialog } from "./staff";
import { routes } from "./routes";
import { Scope, Slot, type Screen } from "./screen";
import { installTapOverlay } from "./taps";
import { spinner, messageBox, button } from "./ui";

// Patients see the check-in only. Staff mode, with the setup screens, opens
// after a long press on the practice name and the staff code, and ends with
// "Fertig" or after a few minutes without a touch.
const kHeartbeatMs = 10000;
const kLongPressMs = 3000;
const kStaffIdleMs = 3 * 60 * 1000;

type Page = "checkin" | "enroll" | "t2med" | "sync" | "clock" | "code";
const pages: Page[] = ["checkin", "enroll", "t2med", "sync", "clock", "code"];

const staffNav: [Page, string, string][] = [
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
// The one screen on show; showing another ends its scope.
const shown = new Slot(main);
// Lives as long as staff mode: its idle timer and the question which
// setup the terminal lacks.
let staffScope: Scope | null = null;
let firstStart = false;

function go(page: Page): void {
  if (location.hash !== `#/${page}`) location.hash = `#/${page}`;
  else render();
}

function current(): Page | null {
  const p = location.hash.replace(/^#\//, "") as Page;
  return pages.includes(p) ? p : null;
}

function show(screen: Screen): void {
  hideKeyboard();
  clear(menu);
  shown.show(screen);
}

function render(): void {
  if (firstStart) return;
  const page = current();
  if (!page) return void start();
  const staff = staffScope !== null;
  // Outside staff mode every address leads to the check-in.
  if (!staff && page !== "checkin") return go("checkin");
  document.body.classList.toggle("staff-mode", staff);
  const screens: Record<Page, Screen> = {
    checkin: patientScreen,
    enroll: enrollScreen(() => void enterStaff()),
    t2med: t2medScreen(leaveStaff),
    sync: syncScreen,
    clock: clockScreen,
    code: changeCodeScreen,
  };
  show(screens[page]);
  if (staff) {
    for (const [p, label, ic] of staffNav) {
      menu.append(h("a", { href: `#/${p}`, class: p === page ? "active" : "", "data-testid": `nav-${p}` }, icon(ic, 28), h("span", {}, label)));
    }
    menu.append(button("Fertig", leaveStaff, "btn-primary btn-done", "staff-done"));
  }
}

// The check-in, once the terminal is enrolled and set up against T2med.
function patientScreen(scope: Scope): Node {
  const holder = new Slot(h("div", {}), scope);
  void (async () => {
    const r = await scope.call(routes.certExists);
    if (r.ok && r.data.exists && r.data.t2medSetup) return void holder.show(checkinScreen);
    holder.show(() => h("section", { class: "screen" }, h("div", { class: "hero", "data-testid": "not-ready" },
      icon("gear", 120),
      h("h1", {}, "Dieses Terminal ist noch nicht eingerichtet."),
      h("p", { class: "lead" }, "Bitte wenden Sie sich an das Praxispersonal."))));
  })();
  return holder.el;
}

// Staff mode opens on the setup the terminal still lacks.
async function enterStaff(): Promise<void> {
  firstStart = false;
  staffScope?.end();
  const scope = new Scope();
  staffScope = scope;
  touched();
  const r = await scope.call(routes.certExists);
  go(r.ok && !r.data.exists ? "enroll" : r.ok && !r.data.t2medSetup ? "t2med" : "clock");
}

function leaveStaff(): void {
  staffScope?.end();
  staffScope = null;
  go("checkin");
}

let cancelIdle = (): void => {};
function touched(): void {
  if (!staffScope) return;
  cancelIdle();
  cancelIdle = staffScope.timeout(leaveStaff, kStaffIdleMs);
}

// First start: no staff code yet, so none of the setup is offered before one
// is set.
function showFirstStart(): void {
  firstStart = true;
  staffScope?.end();
  staffScope = null;
  show(firstCodeScreen(() => void enterStaff()));
}

function start(): void {
  firstStart = false;
  show((scope) => {
    const box = h("div", {}, spinner("Terminal wird geprüft …"));
    void (async () => {
      const r = await scope.call(routes.staffCodeSet);
      if (!r.ok) {
        box.replaceChildren(messageBox("error", errorLines(r)), button("Erneut versuchen", start));
        return;
      }
      if (!r.data.set) return showFirstStart();
      if (current() === "checkin") render();
      else go("checkin");
    })();
    return box;
  });
}

// A long press on the practice name asks for the staff code, in a dialog
// that belongs to the screen beneath it.
function installGesture(): void {
  let cancel = (): void => {};
  brand.addEventListener("pointerdown", () => {
    cancel();
    const beneath = shown.current;
    if (staffScope || firstStart || !beneath) return;
    cancel = beneath.timeout(() => openUnlockDialog(beneath, () => void enterStaff(), showFirstStart), kLongPressMs);
  });
  for (const ev of ["pointerup", "pointerleave", "pointercancel"]) brand.addEventListener(ev, () => cancel());
  brand.addEventListener("contextmenu", (e) => e.preventDefault());
}

function heartbeat(): void {
  void call(routes.heartbeat);
}

installKeyboard();
installGesture();
// The time clock screen lists taps itself.
installTapOverlay(() => staffScope !== null && current() === "clock");
for (const ev of ["pointerdown", "keydown", "input"]) document.addEventListener(ev, touched, true);
app.append(h("header", { class: "topbar" }, brand, menu), main);
window.addEventListener("hashchange", render);
heartbeat();
window.setInterval(heartbeat, kHeartbeatMs);
start();
