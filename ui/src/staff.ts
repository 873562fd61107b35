// The staff code: the dialog that opens staff mode, the first-start screen
// that sets the first code and the screen that changes it. Codes are typed
// on the digit pad; the agent keeps only their hash and answers wrong codes
// with the seconds to wait before the next try.
import { errorLines, type ApiResult, type Failed } from "./api";
import { h, clear } from "./dom";
import { routes } from "./routes";
import type { Scope, Screen } from "./screen";
import { screen, messageBox, button, spinner, keypad } from "./ui";

const kMinDigits = 4;
const kMaxDigits = 12;
const kDialogIdleMs = 60000;

// A masked code typed on the pad.
function codeEntry(prefix: string, onChange: (code: string) => void): { el: HTMLElement; value: () => string; reset: () => void } {
  let code = "";
  const dots = h("div", { class: "code-dots", "data-testid": `${prefix}-dots`, "aria-live": "polite" });
  function render(): void {
    clear(dots);
    const slots = Math.max(kMinDigits, code.length);
    for (let i = 0; i < slots; i++) dots.append(h("span", { class: i < code.length ? "code-dot filled" : "code-dot" }));
    onChange(code);
  }
  const pad = keypad(
    (d) => { if (code.length < kMaxDigits) code += d; render(); },
    () => { code = ""; render(); },
    () => { code = code.slice(0, -1); render(); },
    prefix,
  );
  render();
  return { el: h("div", { class: "code-entry" }, dots, pad), value: () => code, reset: () => { code = ""; render(); } };
}

// Keeps a button off while the agent makes the next try wait, and says so.
// The count runs on the scope of what shows it and stops with it.
function waitOut(scope: Scope, r: Failed, note: HTMLElement, submit: HTMLButtonElement, ready: () => boolean): void {
  let left = Number(r.data.retryAfterSec);
  if (!Number.isFinite(left) || left <= 0) return;
  const tick = (): void => {
    if (left <= 0) {
      note.textContent = "";
      submit.disabled = !ready();
      return;
    }
    note.textContent = `Nächster Versuch in ${left} s`;
    submit.disabled = true;
    left -= 1;
    scope.timeout(tick, 1000);
  };
  tick();
}

interface Flow {
  title: string;
  lead: string;
  // One prompt per code typed; the last code must repeat the one before it.
  prompts: string[];
  submitLabel: string;
  testId: string;
  send: (scope: Scope, codes: string[]) => Promise<ApiResult<unknown>>;
  done: (status: HTMLElement) => void;
}

// Codes typed one after another, the last two the same, then sent.
function codeFlow(scope: Scope, f: Flow): HTMLElement {
  let step = 0;
  const codes: string[] = [];
  const steps = h("ol", { class: "steps" });
  const prompt = h("h2", { "data-testid": `${f.testId}-prompt` });
  const status = h("div", { class: "status-area" });
  const wait = h("p", { class: "muted", "data-testid": `${f.testId}-wait` });
  const last = (): boolean => step === f.prompts.length - 1;
  const submit = button("", () => void next(), "btn-primary btn-large", `${f.testId}-submit`);
  const entry = codeEntry(`${f.testId}-digit`, (code) => { submit.disabled = code.length < kMinDigits || wait.textContent !== ""; });

  function show(n: number): void {
    step = n;
    codes.length = n;
    clear(steps);
    f.prompts.forEach((_, i) => steps.append(h("li", { class: i === n ? "active" : i < n ? "done" : "" }, `${i + 1}. Schritt`)));
    prompt.textContent = f.prompts[n];
    submit.textContent = last() ? f.submitLabel : "Weiter";
    entry.reset();
  }

  async function next(): Promise<void> {
    clear(status);
    codes.push(entry.value());
    if (!last()) return show(step + 1);
    const n = codes.length;
    if (n >= 2 && codes[n - 1] !== codes[n - 2]) {
      show(n - 2);
      status.append(messageBox("error", ["Die beiden Eingaben stimmen nicht überein. Bitte geben Sie den neuen Code noch einmal ein."], `${f.testId}-error`));
      return;
    }
    status.append(spinner("Wird gespeichert …"));
    submit.disabled = true;
    const r = await f.send(scope, [...codes]);
    clear(status);
    show(0);
    if (r.ok) return f.done(status);
    status.append(messageBox("error", errorLines(r), `${f.testId}-error`));
    waitOut(scope, r, wait, submit, () => entry.value().length >= kMinDigits);
  }

  show(0);
  return screen(f.title,
    h("p", { class: "lead" }, f.lead),
    steps,
    h("div", { class: "enroll-body" },
      h("div", {}, prompt, entry.el),
      h("div", { class: "enroll-side" }, submit, wait, status)));
}

const kCodeRule = `Der Personalcode besteht aus ${kMinDigits} bis ${kMaxDigits} Ziffern.`;

// First start: the terminal has no staff code yet.
export function firstCodeScreen(onDone: () => void): Screen {
  return (scope) => codeFlow(scope, {
    title: "Personalcode festlegen",
    lead: `Dieses Terminal hat noch keinen Personalcode. Er schützt die Einstellungen vor Patienten. ${kCodeRule}`,
    prompts: ["Neuen Personalcode eingeben", "Neuen Personalcode wiederholen"],
    submitLabel: "Festlegen",
    testId: "first-code",
    send: (s, [code]) => s.call(routes.staffCodeSave, { newCode: code }),
    done: onDone,
  });
}

// Staff mode: a new code, given the current one.
export function changeCodeScreen(scope: Scope): HTMLElement {
  return codeFlow(scope, {
    title: "Personalcode ändern",
    lead: `Zum Ändern wird der bisherige Personalcode benötigt. ${kCodeRule}`,
    prompts: ["Bisherigen Personalcode eingeben", "Neuen Personalcode eingeben", "Neuen Personalcode wiederholen"],
    submitLabel: "Ändern",
    testId: "change-code",
    send: (s, [current, code]) => s.call(routes.staffCodeSave, { code: current, newCode: code }),
    done: (status) => status.append(messageBox("ok", ["Der Personalcode wurde geändert."], "change-code-done")),
  });
}

// The dialog over the patient screen that asks for the staff code. It closes
// after a minute without a touch, and with the scope it was opened in (the
// screen beneath). onUnlocked runs after a good code, onNoCode when the
// terminal has none (it was reset meanwhile).
export function openUnlockDialog(parent: Scope, onUnlocked: () => void, onNoCode: () => void): void {
  const scope = parent.child();
  if (!scope.live) return;
  const status = h("div", { class: "status-area" });
  const wait = h("p", { class: "muted", "data-testid": "unlock-wait" });
  const submit = button("Anmelden", () => void check(), "btn-primary btn-large", "unlock-submit");
  const entry = codeEntry("unlock-digit", (code) => { submit.disabled = code.length < kMinDigits || wait.textContent !== ""; });
  let cancelIdle = (): void => {};
  const backdrop = h("div", { class: "modal-backdrop", "data-testid": "unlock-dialog" });
  scope.onEnd(() => backdrop.remove());

  function close(): void {
    scope.end();
  }
  function touched(): void {
    cancelIdle();
    cancelIdle = scope.timeout(close, kDialogIdleMs);
  }

  async function check(): Promise<void> {
    clear(status);
    submit.disabled = true;
    const r = await scope.call(routes.staffCheck, { code: entry.value() });
    entry.reset();
    if (r.ok) {
      close();
      return onUnlocked();
    }
    if (r.status === 409) {
      close();
      return onNoCode();
    }
    status.append(messageBox("error", errorLines(r), "unlock-error"));
    waitOut(scope, r, wait, submit, () => entry.value().length >= kMinDigits);
  }

  scope.listen(backdrop, "pointerdown", touched);
  backdrop.append(h("div", { class: "modal", role: "dialog", "aria-modal": "true", "aria-label": "Personalcode" },
    h("h2", {}, "Personalbereich"),
    h("p", { class: "lead" }, "Bitte geben Sie den Personalcode ein."),
    h("div", { class: "modal-body" }, entry.el,
      h("div", { class: "modal-side" }, submit, button("Abbrechen", close, "btn-secondary btn-large", "unlock-cancel"), wait, status))));
  document.body.append(backdrop);
  touched();
}
