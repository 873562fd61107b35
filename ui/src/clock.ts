// Staff time clock: the taps the agent reports on /nfc/events.
import { text } from "./api";
import { h, clear, icon } from "./dom";
import { routes, type TapEvent } from "./routes";
import type { Scope } from "./screen";
import { screen, messageBox } from "./ui";
import { onTap, resultLabel, tapNote } from "./taps";

const kMaxRows = 20;
const kStatusEveryMs = 10000;

function time(iso: unknown): string {
  const s = text(iso);
  const d = new Date(s);
  return s && !Number.isNaN(d.getTime()) ? d.toLocaleTimeString("de-DE", { hour: "2-digit", minute: "2-digit", second: "2-digit" }) : "–";
}

export function clockScreen(scope: Scope): HTMLElement {
  const reader = h("div", { class: "status-area", "data-testid": "nfc-status" });
  const rows = h("ul", { class: "taps", "data-testid": "taps" });
  const latest = h("div", { class: "tap-latest" });
  let asking = false;

  async function status(): Promise<void> {
    // A slow answer is not overtaken by the next question.
    if (asking) return;
    asking = true;
    const r = await scope.call(routes.nfcStatus);
    asking = false;
    clear(reader);
    if (!r.ok) return void reader.append(messageBox("error", ["Die Zeiterfassung ist nicht verfügbar."]));
    const d = r.data;
    if (!d.enabled) reader.append(messageBox("info", ["Die Zeiterfassung per Karte ist ausgeschaltet."]));
    else if (d.readerPresent) reader.append(messageBox("ok", [`Kartenleser bereit: ${text(d.readerName)}`]));
    else reader.append(messageBox("warning", ["Kein Kartenleser gefunden.", text(d.lastError)].filter(Boolean)));
  }

  function add(e: TapEvent): void {
    const result = text(e.ergebnis);
    const label = resultLabel(result);
    const who = text(e.anzeigename);
    const row = h("li", { class: `tap tap-${result === "cloud_fehler" ? "error" : "ok"}`, "data-testid": "tap" },
      h("span", { class: "tap-time" }, time(e.zeit ?? e.empfangenAm)),
      h("span", { class: "tap-name" }, who || "–"),
      h("span", { class: "tap-result" }, label),
      h("span", { class: "tap-note" }, tapNote(e)));
    rows.prepend(row);
    while (rows.children.length > kMaxRows) rows.lastElementChild?.remove();
    clear(latest);
    latest.append(icon(result === "cloud_fehler" ? "alert" : "user", 64),
      h("div", {}, h("div", { class: "tap-big" }, who ? `${who}: ${label}` : label), text(e.hinweis) ? h("p", {}, text(e.hinweis)) : null));
  }

  scope.onEnd(onTap(add));
  void status();
  scope.interval(() => void status(), kStatusEveryMs);
  latest.append(h("p", { class: "lead" }, "Bitte halten Sie Ihre Mitarbeiterkarte an den Leser."));

  return screen("Zeiterfassung", reader, latest, h("h2", {}, "Letzte Buchungen"), rows);
}
