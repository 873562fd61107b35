// Folder sync setup: the folders, the network share, the folder picker and
// the live state of the runtime, the billing files and the return records.
import { text, errorLines } from "./api";
import { h, clear } from "./dom";
import { routes, type SmbStatus, type SyncConfig, type SyncFolderKey } from "./routes";
import type { Scope } from "./screen";
import { screen, messageBox, button, field, input, spinner } from "./ui";

const kStatusEveryMs = 3000;

const folderKeys: [SyncFolderKey, string][] = [
  ["gdt_folder", "GDT-Ordner"],
  ["outbound_folder", "Outbound-Ordner"],
  ["outbound_processed_folder", "Outbound-Verarbeitet-Ordner"],
  ["watch_folder", "Upload-Ordner"],
  ["processed_folder", "Verarbeitet-Ordner"],
  ["abrechnung_folder", "Abrechnungs-Ordner"],
];

const reasons: Record<string, string> = {
  disabled: "Der Ordner-Sync ist ausgeschaltet.",
  no_certificate: "Das Terminal ist noch nicht angemeldet.",
  folders_unreachable: "Ordner nicht erreichbar:",
  stopped: "Der Ordner-Sync ist angehalten.",
};

function dl(pairs: [string, string][]): HTMLElement {
  const el = h("dl", { class: "facts" });
  for (const [k, v] of pairs) if (v) el.append(h("dt", {}, k), h("dd", {}, v));
  return el;
}

function when(v: unknown): string {
  const s = text(v);
  const d = new Date(s);
  return s && !Number.isNaN(d.getTime()) ? d.toLocaleString("de-DE") : s;
}

export function syncScreen(scope: Scope): HTMLElement {
  const live = h("div", { class: "card", "data-testid": "sync-status" });
  const formBox = h("div", { class: "card" });
  const smbBox = h("div", { class: "card" });
  const inputs: Partial<Record<SyncFolderKey, HTMLInputElement>> = {};
  let asking = false;
  const enabled = h("input", { type: "checkbox", "data-testid": "sync-enabled" });
  const formStatus = h("div", { class: "status-area" });

  async function refresh(): Promise<void> {
    // A slow answer is not overtaken by the next question.
    if (asking) return;
    asking = true;
    const r = await scope.call(routes.syncStatus);
    asking = false;
    clear(live);
    live.append(h("h2", {}, "Status"));
    if (!r.ok) return void live.append(messageBox("error", errorLines(r)));
    const s = r.data;
    const reason = text(s.reason);
    const failedList = Array.isArray(s.failed) ? s.failed.map(text) : [];
    if (s.running) live.append(messageBox("ok", ["Der Ordner-Sync läuft."], "sync-running"));
    else live.append(messageBox("warning", [reasons[reason] ?? (reason || "Der Ordner-Sync läuft nicht."), ...failedList], "sync-running"));
    const a = s.abrechnung ?? {};
    live.append(h("h3", {}, "Abrechnung"));
    if (text(a.lastFile)) {
      live.append(dl([
        ["Datei", text(a.lastFile)],
        ["Zeitpunkt", when(a.lastAt)],
        ["Ergebnis", a.ok ? "in Ordnung" : "fehlgeschlagen"],
        ["Meldung", text(a.message)],
        ["Zeilen", a.zeilen ? text(a.zeilen) : ""],
        ["Entfernt", a.entfernt ? text(a.entfernt) : ""],
        ["Pseudonymisiert", a.pseudonymisiert ? text(a.pseudonymisiert) : ""],
      ]));
    } else live.append(h("p", { class: "muted" }, "Noch keine Abrechnungsdatei verarbeitet."));
    const rs = s.ruecksatz ?? {};
    live.append(h("h3", {}, "Rücksätze"), dl([
      ["Offen", text(rs.offen ?? 0)],
      ["Letzter Erfolg", when(rs.letzterErfolg) || "–"],
      ["Letzter Fehler", when(rs.letzterFehler) || "–"],
    ]));
  }

  async function pick(key: SyncFolderKey): Promise<void> {
    const target = inputs[key];
    if (!target) return;
    clear(formStatus);
    formStatus.append(spinner("Ordnerauswahl ist geöffnet …"));
    const r = await scope.call(routes.syncPickFolder, { initialPath: target.value });
    clear(formStatus);
    if (!r.ok) return void formStatus.append(messageBox("error", errorLines(r)));
    if (r.data.cancelled) return;
    if (typeof r.data.path === "string") target.value = r.data.path;
  }

  async function load(): Promise<void> {
    const r = await scope.call(routes.syncConfig);
    clear(formBox);
    formBox.append(h("h2", {}, "Ordner"));
    if (!r.ok) return void formBox.append(messageBox("error", errorLines(r)));
    enabled.checked = !!r.data.enabled;
    formBox.append(h("label", { class: "switch" }, enabled, h("span", {}, "Ordner-Sync eingeschaltet")));
    for (const [key, label] of folderKeys) {
      const el = input(key, text(r.data[key]));
      inputs[key] = el;
      formBox.append(field(label, el, button("Wählen …", () => void pick(key), "btn-secondary", `pick-${key}`)));
    }
    formBox.append(h("div", { class: "actions" }, button("Speichern", () => void save(), "btn-primary btn-large", "sync-save")), formStatus);
    drawSmb(r.data.smb);
  }

  async function save(): Promise<void> {
    const body: SyncConfig = { enabled: enabled.checked, setup_completed: true };
    for (const [key] of folderKeys) body[key] = inputs[key]?.value ?? "";
    clear(formStatus);
    formStatus.append(spinner("Wird gespeichert …"));
    const r = await scope.call(routes.syncConfigSave, body);
    clear(formStatus);
    if (!r.ok) return void formStatus.append(messageBox("error", errorLines(r), "sync-error"));
    formStatus.append(messageBox("ok", ["Gespeichert."], "sync-saved"));
    void refresh();
  }

  function drawSmb(smb: SmbStatus | undefined): void {
    clear(smbBox);
    const unc = input("unc", text(smb?.unc));
    const user = input("user", text(smb?.user));
    const password = input("smbPassword", "", { password: true });
    const out = h("div", { class: "status-area" });
    smbBox.append(
      h("h2", {}, "Netzwerkfreigabe"),
      smb?.configured ? messageBox("ok", [`Verbunden: ${text(smb.unc)} (${text(smb.user)})`]) : h("p", { class: "muted" }, "Keine Freigabe eingerichtet."),
      field("Freigabe (\\\\server\\freigabe)", unc),
      field("Benutzer", user),
      field("Passwort", password),
      h("div", { class: "actions" }, button("Verbinden", async () => {
        clear(out);
        out.append(spinner("Freigabe wird verbunden …"));
        const r = await scope.call(routes.syncSmb, { unc: unc.value, user: user.value, password: password.value });
        password.value = "";
        clear(out);
        if (!r.ok) return void out.append(messageBox("error", errorLines(r), "smb-error"));
        out.append(messageBox("ok", [`Verbunden: ${text(r.data.unc)}`]));
        const sugg = r.data.suggestions ?? {};
        const found = folderKeys.filter(([k]) => inputs[k] && text(sugg[k]));
        if (found.length) {
          out.append(h("p", {}, "Gefundene Ordner:"), dl(found.map(([k, label]) => [label, text(sugg[k])])),
            button("Vorschläge übernehmen", () => { for (const [k] of found) inputs[k]!.value = text(sugg[k]); }, "btn-secondary"));
        }
        void refresh();
      }, "btn-primary", "smb-connect")),
      out,
    );
  }

  void load();
  void refresh();
  scope.interval(() => void refresh(), kStatusEveryMs);
  return screen("Ordner-Sync", h("div", { class: "columns" }, h("div", {}, formBox, smbBox), live));
}
