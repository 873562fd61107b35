// Patient self-check-in: request the card, read it, enter the patient in
// the waiting room. The messages a patient sees come from the agent.
import { post, text, type ApiResult, type Json } from "./api";
import { h, clear, icon } from "./dom";
import { button, messageBox, spinner } from "./ui";

const kFallbackMessage = "Die Anmeldung konnte nicht abgeschlossen werden. Bitte informieren Sie das Personal.";
const kBackToStartMs = 15000;

function patientMessage(r: ApiResult<unknown>): string {
  const d = r.data as Json;
  return text(d.userMessage) || kFallbackMessage;
}

export function checkinScreen(): HTMLElement {
  const root = h("section", { class: "screen checkin" });
  let backTimer: number | undefined;

  function show(...nodes: Node[]): void {
    window.clearTimeout(backTimer);
    clear(root);
    root.append(...nodes);
  }

  function later(): void {
    backTimer = window.setTimeout(start, kBackToStartMs);
  }

  function start(): void {
    show(
      h("div", { class: "hero" },
        icon("card", 120),
        h("h1", {}, "Willkommen in unserer Praxis"),
        h("p", { class: "lead" }, "Melden Sie sich hier mit Ihrer Gesundheitskarte an."),
        button("Jetzt anmelden", () => void run(), "btn-primary btn-huge", "checkin-start")),
    );
  }

  function failed(r: ApiResult<unknown>): void {
    const level = text((r.data as Json).level) === "warning" ? "warning" : "error";
    show(
      h("div", { class: "hero" },
        messageBox(level, [patientMessage(r)], "checkin-error"),
        button("Zurück zum Start", start, "btn-secondary btn-large", "checkin-restart")),
    );
    later();
  }

  async function run(): Promise<void> {
    show(h("div", { class: "hero" },
      icon("card", 120),
      h("h1", { "data-testid": "card-prompt" }, "Bitte stecken Sie Ihre Gesundheitskarte in das Kartenterminal."),
      spinner("Warte auf die Karte …")));
    const req = await post("/t2med/requestCheckin", { note: "" });
    if (!req.ok) return failed(req);
    const handle = text(req.data.sitzungHandle);

    show(h("div", { class: "hero" },
      spinner("Ihre Karte wird gelesen. Bitte lassen Sie die Karte stecken …"),
      h("p", { class: "lead" }, "Bitte entnehmen Sie Ihre Karte erst, wenn das Terminal sie ausgibt.")));
    const read = await post("/t2med/checkin", { sitzungHandle: handle });
    if (!read.ok) return failed(read);
    const p = read.data;
    const name = `${text(p.firstName)} ${text(p.lastName)}`.trim();

    show(h("div", { class: "hero" },
      spinner(`Hallo ${name}, Sie werden angemeldet …`)));
    const entry = await post("/t2med/waiting-room/entry", { sitzungHandle: handle, note: "", wartebereichId: "" });
    if (!entry.ok) return failed(entry);

    show(h("div", { class: "hero", "data-testid": "checkin-done" },
      icon("check", 120),
      h("h1", {}, `Vielen Dank, ${name}!`),
      h("p", { class: "lead" }, "Sie sind angemeldet. Bitte nehmen Sie im Wartezimmer Platz."),
      button("Fertig", start, "btn-primary btn-large", "checkin-finish")));
    later();
  }

  start();
  return root;
}

