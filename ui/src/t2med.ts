// The four T2med setup steps: station login, doctor role and treatment
// location, card terminal and slot, default waiting room.
// Each step runs in its own scope: a reply that arrives after the user went
// to another step, or left the screen, is dropped.
import { text, errorLines, type Failed } from "./api";
import { h, clear } from "./dom";
import { routes, type T2medBusiness } from "./routes";
import type { Scope, Screen } from "./screen";
import { screen, messageBox, button, field, input, spinner } from "./ui";

interface Choice {
  id: unknown;
  name: string;
}

// The entries of one of T2med's lists as choices, named by nameKey (by the
// id when that is empty).
function list<E extends object>(arr: E[] | undefined, idKey: keyof E, nameKey: keyof E): Choice[] {
  if (!Array.isArray(arr)) return [];
  return arr
    .filter((e) => typeof e === "object" && e !== null)
    .map((e) => ({ id: e[idKey], name: text(e[nameKey]) || text(e[idKey]) }));
}

function failure(r: Failed): HTMLElement {
  const lines = errorLines(r);
  if (r.data.t2medCode !== undefined) lines.push(`T2med-Code ${text(r.data.t2medCode)}`);
  const level = r.data.level === "warning" ? "warning" : "error";
  return messageBox(level, lines, "t2med-error");
}

// A business reply can fail inside a 200 answer (statusCode not 0).
function businessFailure(reply: T2medBusiness): string | null {
  const code = reply.statusCode;
  if (code === undefined || code === 0 || code === "0") return null;
  return `T2med meldet Status ${text(code)}${reply.statusText ? ": " + text(reply.statusText) : ""}`;
}

function tiles(choices: Choice[], selected: unknown, onPick: (c: Choice) => void, testId: string): HTMLElement {
  const box = h("div", { class: "tiles", "data-testid": testId });
  if (choices.length === 0) box.append(h("p", { class: "muted" }, "Keine Einträge vorhanden."));
  for (const c of choices) {
    const b = button(c.name, () => onPick(c), c.id === selected ? "tile tile-selected" : "tile");
    b.setAttribute("aria-pressed", String(c.id === selected));
    box.append(b);
  }
  return box;
}

export function t2medScreen(onDone: () => void): Screen {
  return (scope) => wizard(scope, onDone);
}

function wizard(scope: Scope, onDone: () => void): HTMLElement {
  const root = h("div", { class: "wizard" });
  const steps = ["Anmeldung", "Praxisstruktur", "Kartenterminal", "Wartezimmer"];
  let step = 1;
  let role: Choice | null = null;
  let location: Choice | null = null;
  let terminal: Choice | null = null;
  let slot = "1";
  let room: Choice | null = null;

  const header = h("ol", { class: "steps" });
  const body = h("div", { class: "wizard-body" });
  const status = h("div", { class: "status-area" });
  let stepScope = scope.child();

  function setStep(n: number): void {
    step = n;
    stepScope.end();
    stepScope = scope.child();
    const s = stepScope;
    clear(header);
    steps.forEach((label, i) =>
      header.append(h("li", { class: i + 1 === step ? "active" : i + 1 < step ? "done" : "" }, `${i + 1}. ${label}`)),
    );
    clear(status);
    clear(body);
    void [stepLogin, stepStructure, stepTerminal, stepRoom][n - 1](s);
  }

  function busy(label: string): void {
    clear(status);
    status.append(spinner(label));
  }

  function stepLogin(s: Scope): void {
    const host = input("host");
    const port = input("port", "16567", { numeric: true, max: 5 });
    const username = input("username");
    const password = input("password", "", { password: true });
    const apiKey = input("apiKey");
    const stationName = input("stationName", "Empfang");
    const form = h(
      "div",
      { class: "form-grid" },
      field("T2med-Server (Rechnername oder IP-Adresse)", host),
      field("Port", port),
      field("Benutzername", username),
      field("Passwort", password),
      field("API-Key", apiKey),
      field("Stationsname", stationName),
    );
    const next = button("Anmelden und weiter", async () => {
      busy("Anmeldung bei T2med …");
      next.disabled = true;
      const r = await s.call(routes.t2medAuth, {
        host: host.value.trim(),
        port: Number(port.value) || undefined,
        username: username.value.trim(),
        password: password.value,
        apiKey: apiKey.value.trim(),
        stationName: stationName.value.trim(),
      });
      password.value = "";
      next.disabled = false;
      clear(status);
      if (!r.ok) return void status.append(failure(r));
      setStep(2);
    }, "btn-primary btn-large", "t2med-auth");
    body.append(form, h("div", { class: "actions" }, next));
  }

  async function stepStructure(s: Scope): Promise<void> {
    busy("Praxisstruktur wird geladen …");
    const r = await s.call(routes.t2medStructure);
    clear(status);
    if (!r.ok) return void status.append(failure(r), button("Zurück zu Schritt 1", () => setStep(1), "btn-secondary"));
    const bad = businessFailure(r.data);
    if (bad) status.append(messageBox("error", [bad], "t2med-error"));
    const roles = list(r.data.arztrollen, "arztrolleId", "bezeichnung");
    const places = list(r.data.behandlungsorte, "behandlungsortId", "bezeichnung");
    const draw = () => {
      clear(body);
      body.append(
        h("h2", {}, "Arztrolle"),
        tiles(roles, role?.id, (c) => { role = c; draw(); }, "roles"),
        h("h2", {}, "Behandlungsort"),
        tiles(places, location?.id, (c) => { location = c; draw(); }, "locations"),
        h("div", { class: "actions" },
          button("Zurück", () => setStep(1), "btn-secondary"),
          Object.assign(button("Weiter", () => setStep(3), "btn-primary btn-large", "t2med-next"), { disabled: !role || !location })),
      );
    };
    draw();
  }

  async function stepTerminal(s: Scope): Promise<void> {
    busy("Kartenterminals werden geladen …");
    const r = await s.call(routes.t2medTerminals, { doctorRoleId: role?.id, treatmentLocationId: location?.id });
    clear(status);
    if (!r.ok) return void status.append(failure(r), button("Zurück zu Schritt 2", () => setStep(2), "btn-secondary"));
    const terminals = list(r.data.terminals, "terminalId", "bezeichnung");
    const slotInput = input("slotNr", slot, { numeric: true, max: 2 });
    s.listen(slotInput, "input", () => { slot = slotInput.value; });
    const draw = () => {
      clear(body);
      body.append(
        h("h2", {}, "Kartenterminal"),
        tiles(terminals, terminal?.id, (c) => { terminal = c; draw(); }, "terminals"),
        field("Steckplatz (Slot)", slotInput),
        h("div", { class: "actions" },
          button("Zurück", () => setStep(2), "btn-secondary"),
          Object.assign(button("Weiter", () => {
            if (!(Number(slot) > 0)) return void (clear(status), status.append(messageBox("error", ["Bitte einen Steckplatz ab 1 angeben."])));
            setStep(4);
          }, "btn-primary btn-large", "t2med-next"), { disabled: !terminal })),
      );
    };
    draw();
  }

  async function stepRoom(s: Scope): Promise<void> {
    busy("Wartezimmer werden geladen …");
    const r = await s.call(routes.t2medWaitingRooms);
    clear(status);
    if (!r.ok) return void status.append(failure(r), button("Zurück zu Schritt 3", () => setStep(3), "btn-secondary"));
    const rooms = list(r.data.wartebereiche, "wartebereichId", "beschreibung");
    const draw = () => {
      clear(body);
      const finish = button("Einrichtung abschließen", async () => {
        busy("Einrichtung wird gespeichert …");
        finish.disabled = true;
        const c = await s.call(routes.t2medComplete, {
          terminalId: terminal?.id,
          slotNr: Number(slot),
          waitingRoomId: room?.id,
          doctorRoleId: role?.id,
          treatmentLocationId: location?.id,
          doctorRoleName: role?.name,
          treatmentLocationName: location?.name,
          terminalName: terminal?.name,
          waitingRoomName: room?.name,
        });
        clear(status);
        finish.disabled = false;
        if (!c.ok) return void status.append(failure(c));
        clear(body);
        body.append(messageBox("ok", ["Die Einrichtung ist abgeschlossen."], "t2med-done"),
          h("div", { class: "actions" }, button("Zur Patientenanmeldung", onDone, "btn-primary btn-large", "t2med-finish")));
      }, "btn-primary btn-large", "t2med-complete");
      finish.disabled = !room;
      body.append(
        h("h2", {}, "Standard-Wartezimmer"),
        tiles(rooms, room?.id, (c) => { room = c; draw(); }, "rooms"),
        h("div", { class: "actions" }, button("Zurück", () => setStep(3), "btn-secondary"), finish),
      );
    };
    draw();
  }

  root.append(header, status, body);
  setStep(step);
  return screen("T2med einrichten", root);
}
