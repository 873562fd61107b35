// The NFC time clock's answers from /nfc/events: one stream for the whole
// kiosk, handed to every screen that listens, and the overlay that shows a
// tap for a few seconds over whatever is on screen.
import { text } from "./api";
import { h, icon } from "./dom";
import { nfcEventsPath, type TapEvent } from "./routes";

const kOverlayMs = 6000;

// The UI's German names of the results the cloud sends; another result is
// shown as it came.
const results: Record<string, string> = {
  kommen: "Kommen",
  gehen: "Gehen",
  zugewiesen: "Karte zugewiesen",
  ignoriert: "Ignoriert",
  cloud_fehler: "Fehler",
};

export function resultLabel(result: string): string {
  return results[result] ?? result;
}

export function minutes(v: unknown): string {
  const n = Number(v);
  if (v === undefined || !Number.isFinite(n)) return "";
  return `${Math.floor(n / 60)} h ${String(n % 60).padStart(2, "0")} min`;
}

// "heute 4 h 12 min · Schönen Feierabend!"
export function tapNote(e: TapEvent): string {
  return [minutes(e.tagesIstMinuten) && `heute ${minutes(e.tagesIstMinuten)}`, text(e.hinweis)].filter(Boolean).join(" · ");
}

type Listener = (e: TapEvent) => void;
const listeners = new Set<Listener>();
let source: EventSource | null = null;

// Calls listener with every tap from now on; returns the unsubscribe.
export function onTap(listener: Listener): () => void {
  if (!source) {
    source = new EventSource(nfcEventsPath);
    source.onmessage = (m) => {
      let e: unknown;
      try {
        e = JSON.parse(m.data);
      } catch {
        return; // a line that is not JSON is skipped
      }
      if (e && typeof e === "object") for (const l of [...listeners]) l(e as TapEvent);
    };
  }
  listeners.add(listener);
  return () => void listeners.delete(listener);
}

// Shows each tap over the screen unless quiet() says the screen shows taps
// itself. Touches pass through the overlay to the screen beneath.
export function installTapOverlay(quiet: () => boolean): void {
  let box: HTMLElement | null = null;
  let timer: number | undefined;
  onTap((e) => {
    if (quiet()) return;
    window.clearTimeout(timer);
    box?.remove();
    const result = text(e.ergebnis);
    const failed = result === "cloud_fehler";
    const who = text(e.anzeigename);
    const note = tapNote(e);
    box = h("div", { class: "tap-overlay", role: "status", "data-testid": "tap-overlay" },
      h("div", { class: `tap-card${failed ? " tap-card-error" : ""}` },
        icon(failed ? "alert" : "user", 96),
        who ? h("div", { class: "tap-card-name" }, who) : null,
        h("div", { class: "tap-card-result" }, resultLabel(result)),
        note ? h("p", {}, note) : null));
    document.body.append(box);
    timer = window.setTimeout(() => { box?.remove(); box = null; }, kOverlayMs);
  });
}
