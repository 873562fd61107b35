// On-screen keyboard for a kiosk without a physical one. It follows the
// focused input: fields with inputmode="numeric" get a digit pad, all others
// a German layout. Keys write into the field and fire "input" events.

import { h, clear } from "./dom";

let panel: HTMLElement | null = null;
let target: HTMLInputElement | null = null;
let shifted = false;

const textRows = [
  ["1", "2", "3", "4", "5", "6", "7", "8", "9", "0", "ß"],
  ["q", "w", "e", "r", "t", "z", "u", "i", "o", "p", "ü"],
  ["a", "s", "d", "f", "g", "h", "j", "k", "l", "ö", "ä"],
  ["y", "x", "c", "v", "b", "n", "m", ".", "-", "_", "@"],
  ["\\", "/", ":", "$", "!", "?", "#", "+", "&", "*", ","],
];

function insert(chars: string): void {
  if (!target) return;
  const max = target.maxLength > 0 ? target.maxLength : Infinity;
  const start = target.selectionStart ?? target.value.length;
  const end = target.selectionEnd ?? target.value.length;
  const next = target.value.slice(0, start) + chars + target.value.slice(end);
  if (next.length > max) return;
  target.value = next;
  const pos = start + chars.length;
  try {
    target.setSelectionRange(pos, pos);
  } catch {
    // number inputs have no selection
  }
  target.dispatchEvent(new Event("input", { bubbles: true }));
}

function backspace(): void {
  if (!target) return;
  const start = target.selectionStart ?? target.value.length;
  const end = target.selectionEnd ?? target.value.length;
  if (start === end && start === 0) return;
  const from = start === end ? start - 1 : start;
  target.value = target.value.slice(0, from) + target.value.slice(end);
  try {
    target.setSelectionRange(from, from);
  } catch {
    // ignore
  }
  target.dispatchEvent(new Event("input", { bubbles: true }));
}

function key(label: string, onPress: () => void, cls = ""): HTMLButtonElement {
  // pointerdown keeps the focus in the field
  const b = h("button", { type: "button", class: `key ${cls}`, "data-key": label }, label);
  b.addEventListener("mousedown", (e) => e.preventDefault());
  b.addEventListener("click", onPress);
  return b;
}

function render(): void {
  if (!panel || !target) return;
  clear(panel);
  const numeric = target.inputMode === "numeric";
  panel.className = numeric ? "osk osk-digits" : "osk";
  if (numeric) {
    const grid = h("div", { class: "osk-grid" });
    for (const d of ["1", "2", "3", "4", "5", "6", "7", "8", "9"]) grid.append(key(d, () => insert(d)));
    grid.append(key("Löschen", () => { if (target) { target.value = ""; target.dispatchEvent(new Event("input", { bubbles: true })); } }, "key-wide"));
    grid.append(key("0", () => insert("0")));
    grid.append(key("⌫", backspace, "key-wide"));
    grid.append(key("Fertig", hide, "key-primary key-done"));
    panel.append(grid);
  } else {
    for (const row of textRows) {
      const r = h("div", { class: "osk-row" });
      for (const c of row) {
        const ch = shifted ? c.toUpperCase() : c;
        r.append(key(ch, () => insert(ch)));
      }
      panel.append(r);
    }
    panel.append(
      h("div", { class: "osk-row" },
        key(shifted ? "⇧ ABC" : "⇧ abc", () => { shifted = !shifted; render(); }, "key-wide"),
        key("Leerzeichen", () => insert(" "), "key-space"),
        key("⌫", backspace, "key-wide"),
        key("Fertig", hide, "key-wide key-primary"),
      ),
    );
  }
}

export function hide(): void {
  target?.blur();
  target = null;
  panel?.remove();
  panel = null;
  document.body.classList.remove("osk-open");
}

function show(input: HTMLInputElement): void {
  target = input;
  if (!panel) {
    panel = h("div", { class: "osk", role: "group", "aria-label": "Bildschirmtastatur" });
    document.body.append(panel);
    document.body.classList.add("osk-open");
  }
  render();
  input.scrollIntoView({ block: "center" });
}

export function installKeyboard(): void {
  document.addEventListener("focusin", (e) => {
    const el = e.target;
    if (el instanceof HTMLInputElement && !el.readOnly && el.type !== "checkbox" && !el.dataset.nokeyboard) show(el);
  });
  document.addEventListener("pointerdown", (e) => {
    if (!panel) return;
    const el = e.target as Node;
    if (panel.contains(el) || el === target) return;
    if (el instanceof HTMLInputElement) return;
    hide();
  });
}
