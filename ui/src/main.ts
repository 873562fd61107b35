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
import { spinner, messageBox, button } from "./ui";

const kHeartbeatMs = 10000;

type Route = "checkin" | "enroll" | "t2med" | "sync" | "clock";
const routes: Route[] = ["checkin", "enroll", "t2med", "sync", "clock"];

const nav: [Route, string, string][] = [
  ["checkin", "Check-in", "card"],
  ["clock", "Zeiterfassung", "clock"],
  ["sync", "Ordner-Sync", "folder"],
  ["t2med", "T2med", "gear"],
  ["enroll", "Terminalschlüssel", "key"],
];

const app = document.getElementById("app")!;
const main = h("main", { class: "content" });
const menu = h("nav", { class: "menu" });
let stopCurrent: (() => void) | null = null;

function go(route: Route): void {
  if (location.hash !== `#/${route}`) location.hash = `#/${route}`;
  else render();
}

function current(): Route | null {
  const r = location.hash.replace(/^#\//, "") as Route;
  return routes.includes(r) ? r : null;
}

function render(): void {
  const route = current();
  if (!route) return void start();
  stopCurrent?.();
  stopCurrent = null;
  hideKeyboard();
  clear(main);
  clear(menu);
  for (const [r, label, ic] of nav) {
    menu.append(h("a", { href: `#/${r}`, class: r === route ? "active" : "", "data-testid": `nav-${r}` }, icon(ic, 28), h("span", {}, label)));
  }
  switch (route) {
    case "enroll":
      main.append(enrollScreen(() => void start()));
      break;
    case "t2med":
      main.append(t2medScreen(() => go("checkin")));
      break;
    case "checkin":
      main.append(checkinScreen());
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

// Where the terminal stands decides the first screen: not enrolled, not set
// up against T2med, or ready for patients.
async function start(): Promise<void> {
  clear(main);
  main.append(spinner("Terminal wird geprüft …"));
  const r = await get<{ exists: boolean; t2medSetup: boolean }>("/cert-exists");
  if (!r.ok) {
    clear(main);
    main.append(messageBox("error", ["Der Terminal-Agent ist nicht erreichbar."]), button("Erneut versuchen", () => void start()));
    return;
  }
  go(!r.data.exists ? "enroll" : !r.data.t2medSetup ? "t2med" : "checkin");
}

function heartbeat(): void {
  void post("/kiosk/heartbeat");
}

installKeyboard();
app.append(h("header", { class: "topbar" }, h("div", { class: "brand" }, "Orvo Terminal"), menu), main);
window.addEventListener("hashchange", render);
heartbeat();
window.setInterval(heartbeat, kHeartbeatMs);
if (current()) render();
else void start();
