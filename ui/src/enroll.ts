// "Terminalschlüssel": enrollment with the 20-digit setup token. The agent's
// answer, good or bad, is shown as the agent (or the cloud) wrote it.
import { errorLines, text } from "./api";
import { h, clear } from "./dom";
import { routes } from "./routes";
import type { Scope } from "./screen";
import { screen, messageBox, button, spinner, keypad } from "./ui";

const kTokenLength = 20;
const kDoneShownMs = 1200;

export function enrollScreen(onDone: () => void): (scope: Scope) => HTMLElement {
  return (scope) => {
    let token = "";
    const display = h("div", { class: "token", "data-testid": "token" });
    const status = h("div", { class: "status-area" });
    const submit = button("Terminal anmelden", () => void send(), "btn-primary btn-large", "enroll-submit");

    function render(): void {
      clear(display);
      for (let i = 0; i < kTokenLength; i++) {
        if (i > 0 && i % 4 === 0) display.append(h("span", { class: "token-gap" }));
        display.append(h("span", { class: i < token.length ? "token-digit filled" : "token-digit" }, token[i] ?? "·"));
      }
      submit.disabled = token.length !== kTokenLength;
    }

    function press(d: string): void {
      if (token.length < kTokenLength) token += d;
      render();
    }

    async function send(): Promise<void> {
      clear(status);
      status.append(spinner("Terminal wird angemeldet …"));
      submit.disabled = true;
      const r = await scope.call(routes.registerCertificate, { token });
      clear(status);
      if (r.ok) {
        status.append(messageBox("ok", [text(r.data.message) || "Das Terminal ist angemeldet."], "enroll-done"));
        token = "";
        render();
        scope.timeout(onDone, kDoneShownMs);
        return;
      }
      status.append(messageBox("error", errorLines(r), "enroll-error"));
      render();
    }

    const pad = keypad(press, () => { token = ""; render(); }, () => { token = token.slice(0, -1); render(); });

    render();
    return screen(
      "Terminalschlüssel",
      h("p", { class: "lead" }, "Bitte geben Sie den 20-stelligen Terminalschlüssel aus dem Praxis-Portal ein."),
      display,
      h("div", { class: "enroll-body" }, pad, h("div", { class: "enroll-side" }, submit, status)),
    );
  };
}
