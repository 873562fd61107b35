import { h, icon } from "./dom";

export function screen(title: string, ...body: (Node | string | null)[]): HTMLElement {
  return h("section", { class: "screen" }, h("h1", {}, title), ...body);
}

export function messageBox(kind: "error" | "ok" | "info" | "warning", lines: string[], testId = "message"): HTMLElement {
  return h(
    "div",
    { class: `msg msg-${kind}`, role: kind === "error" ? "alert" : "status", "data-testid": testId },
    icon(kind === "ok" ? "check" : kind === "info" ? "clock" : "alert", 28),
    h("div", {}, ...lines.map((l) => h("p", {}, l))),
  );
}

export function button(label: string, onClick: () => void, cls = "btn-primary", testId?: string): HTMLButtonElement {
  return h("button", { type: "button", class: `btn ${cls}`, onclick: onClick as EventListener, "data-testid": testId }, label);
}

export function field(label: string, input: HTMLInputElement, extra?: Node): HTMLElement {
  return h("label", { class: "field" }, h("span", { class: "field-label" }, label), h("div", { class: "field-row" }, input, extra));
}

export function input(name: string, value = "", opts: { numeric?: boolean; password?: boolean; max?: number } = {}): HTMLInputElement {
  const el = h("input", {
    name,
    type: opts.password ? "password" : "text",
    autocomplete: "off",
    spellcheck: "false",
    "data-testid": `input-${name}`,
  });
  el.value = value;
  if (opts.numeric) el.inputMode = "numeric";
  if (opts.max) el.maxLength = opts.max;
  return el;
}

export function spinner(label: string): HTMLElement {
  return h("div", { class: "progress", role: "status", "data-testid": "progress" }, h("div", { class: "spinner" }), h("p", {}, label));
}

// The on-screen digit pad of the code entries: 1-9, "Löschen", 0, "⌫".
// Its keys carry the test ids <prefix>-<digit>, <prefix>-clear, <prefix>-back.
export function keypad(press: (digit: string) => void, clearAll: () => void, back: () => void, prefix = "digit"): HTMLElement {
  const pad = h("div", { class: "keypad" });
  for (const d of ["1", "2", "3", "4", "5", "6", "7", "8", "9"]) pad.append(button(d, () => press(d), "key", `${prefix}-${d}`));
  pad.append(button("Löschen", clearAll, "key key-muted", `${prefix}-clear`));
  pad.append(button("0", () => press("0"), "key", `${prefix}-0`));
  pad.append(button("⌫", back, "key key-muted", `${prefix}-back`));
  return pad;
}
