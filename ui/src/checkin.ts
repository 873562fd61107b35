// Patient self-check-in: request the card, read it, enter the patient in
// the waiting room. What went wrong is said in the agent's own patient
// message; the screen adds a text of its own only when the agent sent none
// (it could not be reached, or refused the call before T2med was asked).
import { text, type Failed } from "./api";
import { h, icon } from "./dom";
import { routes } from "./routes";
import { Slot, type Scope } from "./screen";
import { button, messageBox, spinner } from "./ui";

const kNoAgentMessage = "Die Anmeldung am Terminal ist gerade nicht möglich. Bitte wenden Sie sich an das Praxispersonal.";
const kBackToStartMs = 15000;

export function checkinScreen(scope: Scope): HTMLElement {
  const root = h("section", { class: "screen checkin" });
  // One view at a time: a view's timer and its calls end with it.
  const view = new Slot(root, scope);

  function start(): void {
    view.show(() =>
      h("div", { class: "hero" },
        icon("card", 120),
        h("h1", {}, "Willkommen in unserer Praxis"),
        h("p", { class: "lead" }, "Melden Sie sich hier mit Ihrer Gesundheitskarte an."),
        button("Jetzt anmelden", run, "btn-primary btn-huge", "checkin-start")));
  }

  function failed(r: Failed): void {
    const level = r.data.level === "warning" ? "warning" : "error";
    const v = view.show(() =>
      h("div", { class: "hero" },
        messageBox(level, [text(r.data.userMessage) || kNoAgentMessage], "checkin-error"),
        button("Zurück zum Start", start, "btn-secondary btn-large", "checkin-restart")));
    v.timeout(start, kBackToStartMs);
  }

  function done(name: string): void {
    const v = view.show(() =>
      h("div", { class: "hero", "data-testid": "checkin-done" },
        icon("check", 120),
        h("h1", {}, `Vielen Dank, ${name}!`),
        h("p", { class: "lead" }, "Sie sind angemeldet. Bitte nehmen Sie im Wartezimmer Platz."),
        button("Fertig", start, "btn-primary btn-large", "checkin-finish")));
    v.timeout(start, kBackToStartMs);
  }

  // The three calls for one patient run in one view scope; a step after the
  // screen was left never runs.
  function run(): void {
    const s = view.show(() =>
      h("div", { class: "hero" },
        icon("card", 120),
        h("h1", { "data-testid": "card-prompt" }, "Bitte stecken Sie Ihre Gesundheitskarte in das Kartenterminal."),
        spinner("Warte auf die Karte …")));
    void (async () => {
      const req = await s.call(routes.requestCheckin, { note: "" });
      if (!req.ok) return failed(req);
      const handle = req.data.sitzungHandle;
      root.replaceChildren(h("div", { class: "hero" },
        spinner("Ihre Karte wird gelesen. Bitte lassen Sie die Karte stecken …"),
        h("p", { class: "lead" }, "Bitte entnehmen Sie Ihre Karte erst, wenn das Terminal sie ausgibt.")));
      const read = await s.call(routes.checkin, { sitzungHandle: handle });
      if (!read.ok) return failed(read);
      const name = `${text(read.data.firstName)} ${text(read.data.lastName)}`.trim();
      root.replaceChildren(h("div", { class: "hero" }, spinner(`Hallo ${name}, Sie werden angemeldet …`)));
      const entry = await s.call(routes.waitingRoomEntry, { sitzungHandle: handle, note: "", wartebereichId: "" });
      if (!entry.ok) return failed(entry);
      done(name);
    })();
  }

  start();
  return root;
}
