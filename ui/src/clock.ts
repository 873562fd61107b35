// Staff time clock: the taps the agent reports on /nfc/events.
import { get, text, type Json } from "./api";
import { h, clear, icon } from "./dom";
import { screen, messageBox } from "./ui";
import { onTap, results, tapNote } from "./taps";

const kMaxRows = 20;

function time(iso: unknown): string {
  const s = text(iso);
  const d = new Date(s);
  return s && !Number.isNaN(d.getTime()) ? d.toLocaleTimeString("de-DE", { hour: "2-digit", minute: "2-digit", second: "2-digit" }) : "–";
}

export function clockScreen(): { el: HTMLElement; stop: () => void } {
  const reader = h("div", { class: "status-area", "data-testid": "nfc-status" });
  const rows = h("ul", { class: "taps", "data-testid": "taps" });
  const latest = h("div", { class: "tap-latest" });

  async function status(): Promise<void> {
    const r = await get("/nfc/status");
    clear(reader);
    if (!r.ok) return void reader.append(messageBox("error", ["Zeiterfassung nicht verfügbar."]));
    const d = r.data;
    if (!d.enabled) reader.append(messageBox("info", ["Die Zeiterfassung per Karte ist ausgeschaltet."]));
    else if (d.readerPresent) reader.append(messageBox("ok", [`Kartenleser bereit: ${text(d.readerName)}`]));
    else reader.append(messageBox("warning", ["Kein Kartenleser gefunden.", text(d.lastError)].filter(Boolean)));
  }

  function add(e: Json): void {
    const result = text(e.ergebnis);
    const label = results[result] ?? result;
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

  const unsubscribe = onTap(add);
  void status();
  const timer = window.setInterval(() => void status(), 10000);
  latest.append(h("p", { class: "lead" }, "Bitte halten Sie Ihre Mitarbeiterkarte an den Leser."));

  const el = screen("Zeiterfassung", reader, latest, h("h2", {}, "Letzte Buchungen"), rows);
  return { el, stop: () => { unsubscribe(); window.clearInterval(timer); } };
}
