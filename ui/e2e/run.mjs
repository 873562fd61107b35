// Browser tests of the kiosk UI: Debian's Chromium, driven by playwright-core,
// against the real agent beside the demo stack's fake cloud and fake T2med
// server. Screenshots of every screen go to ORVO_E2E_OUT (default
// ../build/e2e). Exits non-zero on the first failed flow. The flows named
// "screen lifecycle" hold a reply until the user has moved on, or let a
// screen's timers run after it was left, and check that the screen that
// follows stays as it is.
//
//   ORVO_AGENT_BIN  the agent binary          (default ../build/asan/src/app/orvo-agent)
//   ORVO_DEMO_BIN   the demo stack program    (default ../build/asan/demo/orvo-demo-stack)
//   CHROMIUM        the browser               (default /usr/bin/chromium)

import { spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import assert from "node:assert/strict";
import { chromium } from "playwright-core";

const here = dirname(fileURLToPath(import.meta.url));
const repo = resolve(here, "../..");
const agentBin = process.env.ORVO_AGENT_BIN ?? join(repo, "build/asan/src/app/orvo-agent");
const demoBin = process.env.ORVO_DEMO_BIN ?? join(repo, "build/asan/demo/orvo-demo-stack");
const browserBin = process.env.CHROMIUM ?? "/usr/bin/chromium";
const outDir = process.env.ORVO_E2E_OUT ?? join(repo, "build/e2e");
const uiDir = join(here, "../dist");
const kWait = 30000;
const kStaffCode = "4711";
const kNewStaffCode = "90210815";
let wrongCodeAt = 0;

function freePort() {
  return new Promise((ok, fail) => {
    const s = createServer();
    s.once("error", fail);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => ok(port));
    });
  });
}

// Starts the demo stack and resolves with what it reports once ready.
function startDemo(port, stateDir) {
  const child = spawn(demoBin, [agentBin, stateDir], {
    env: { ...process.env, PORT: String(port), ORVO_UI_DIR: uiDir },
    stdio: ["pipe", "pipe", "pipe"],
  });
  let out = "";
  let err = "";
  const lines = [];
  const waiters = [];
  child.stderr.on("data", (d) => (err += d));
  const ready = new Promise((ok, fail) => {
    child.stdout.on("data", (d) => {
      out += d;
      for (const line of String(d).split("\n")) {
        lines.push(line);
        const m = line.match(/^Demo stack ready: (.*)$/);
        if (m) ok(JSON.parse(m[1]));
        for (const w of waiters.splice(0)) w();
      }
    });
    child.once("exit", (code) => fail(new Error(`demo stack ended (${code}):\n${out}\n${err}`)));
    setTimeout(() => fail(new Error(`demo stack not ready:\n${out}\n${err}`)), 120000).unref();
  });
  const waitLine = async (text) => {
    const deadline = Date.now() + kWait;
    while (!lines.some((l) => l.includes(text))) {
      if (Date.now() > deadline) throw new Error(`no "${text}" from the demo stack`);
      await new Promise((ok) => waiters.push(ok) && setTimeout(ok, 1000));
    }
    lines.splice(0, lines.findIndex((l) => l.includes(text)) + 1);
  };
  return { child, ready, waitLine, logs: () => out + err };
}

const steps = [];
async function step(name, fn) {
  process.stdout.write(`- ${name} … `);
  await fn();
  steps.push(name);
  process.stdout.write("ok\n");
}

async function shoot(page, name) {
  await page.screenshot({ path: join(outDir, `${name}-1280x800.png`) });
  // Nothing may run off the side at the kiosk's smaller resolution.
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
  assert.ok(overflow <= 0, `${name}: ${overflow}px wider than 1280`);
  await page.setViewportSize({ width: 1920, height: 1080 });
  await page.screenshot({ path: join(outDir, `${name}-1920x1080.png`) });
  await page.setViewportSize({ width: 1280, height: 800 });
}

// A user closes the on-screen keyboard before tapping what lies beneath it.
async function closeKeyboard(page) {
  const done = page.locator(".osk [data-key='Fertig']");
  if (await done.count()) await done.click();
  await page.locator(".osk").waitFor({ state: "detached" });
}

// Types a code on one of the staff code pads (test ids <prefix>-<digit>).
async function typeCode(page, prefix, digits) {
  await page.getByTestId(`${prefix}-clear`).click();
  for (const d of digits) await page.getByTestId(`${prefix}-${d}`).click();
}

// Holds a finger on the practice name for the long press. The page's clock
// is a fake one, so the hold takes no real seconds.
async function longPressBrand(page) {
  const box = await page.getByTestId("brand").boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  await page.clock.runFor(3100);
  await page.mouse.up();
  await page.getByTestId("unlock-dialog").waitFor();
}

// Patient mode: the check-in alone, no setup entry anywhere.
async function expectPatientMode(page) {
  await page.getByTestId("checkin-start").waitFor();
  assert.equal(await page.locator("[data-testid^=nav-]").count(), 0, "patient mode shows a setup entry");
  assert.equal(await page.getByTestId("staff-done").count(), 0);
}

async function unlock(page, code) {
  await longPressBrand(page);
  await typeCode(page, "unlock-digit", code);
  await page.getByTestId("unlock-submit").click();
}

async function typeToken(page, digits) {
  await page.getByTestId("digit-clear").click();
  for (const d of digits) await page.getByTestId(`digit-${d}`).click();
}

// Holds the next request that matches pattern until the test answers it, so
// that its reply comes late: after the user has moved on. An answer to a
// request the page has given up meanwhile goes nowhere.
async function holdRequest(page, pattern) {
  let seen;
  const held = new Promise((ok) => (seen = ok));
  await page.route(pattern, (route) => seen(route), { times: 1 });
  return {
    held,
    answer: async (json) => {
      const route = await held;
      await route.fulfill({ status: 200, json }).catch(() => {});
    },
  };
}

// The paths of the requests the page makes from now on, until stop().
function watchRequests(page) {
  const paths = [];
  const onRequest = (r) => paths.push(new URL(r.url()).pathname);
  page.on("request", onRequest);
  return { paths, stop: () => page.off("request", onRequest) };
}

// Time for a reply that the page received to show its effect, if it had one.
const settle = (page) => page.waitForTimeout(500);

async function main() {
  if (!existsSync(join(uiDir, "index.html"))) throw new Error(`${uiDir} holds no built UI; run make ui`);
  mkdirSync(outDir, { recursive: true });
  const stateDir = mkdtempSync(join(tmpdir(), "orvo-e2e-"));
  const port = await freePort();
  const demo = startDemo(port, stateDir);
  let browser;
  try {
    const info = await demo.ready;
    browser = await chromium.launch({ executablePath: browserBin, args: ["--no-sandbox", "--disable-gpu"] });
    const page = await browser.newPage({ viewport: { width: 1280, height: 800 }, locale: "de-DE" });
    page.setDefaultTimeout(kWait);
    // Timers of the page run on a clock the test can move forward: the staff
    // mode's idle time and the tap overlay take minutes and seconds.
    await page.clock.install();
    await page.goto(info.agent + "/");

    await step("first start: a staff code is set, typed twice, before any setup", async () => {
      await page.getByRole("heading", { name: "Personalcode festlegen" }).waitFor();
      assert.equal(await page.locator("[data-testid^=nav-]").count(), 0, "setup offered before a staff code");
      await shoot(page, "00a-personalcode-festlegen");
      await typeCode(page, "first-code-digit", "123");
      assert.equal(await page.getByTestId("first-code-submit").isDisabled(), true, "3 digits must not be taken");
      await typeCode(page, "first-code-digit", kStaffCode);
      await page.getByTestId("first-code-submit").click();
      await page.getByTestId("first-code-prompt").getByText("Neuen Personalcode wiederholen").waitFor();
      await typeCode(page, "first-code-digit", "24681357");
      await page.getByTestId("first-code-submit").click();
      await page.getByTestId("first-code-error").getByText("Die beiden Eingaben stimmen nicht überein", { exact: false }).waitFor();
      await shoot(page, "00b-personalcode-festlegen-fehler");
      await typeCode(page, "first-code-digit", kStaffCode);
      await page.getByTestId("first-code-submit").click();
      await typeCode(page, "first-code-digit", kStaffCode);
      await page.getByTestId("first-code-submit").click();
      // Staff mode opens on the setup the terminal lacks.
      await page.getByTestId("staff-done").waitFor();
      const r = await page.request.get(info.agent + "/staff/code");
      assert.deepEqual(await r.json(), { set: true });
      // Patients at a terminal not yet set up are sent to the staff.
      await page.getByTestId("staff-done").click();
      await page.getByTestId("not-ready").waitFor();
      assert.equal(await page.locator("[data-testid^=nav-]").count(), 0);
      await shoot(page, "00c-noch-nicht-eingerichtet");
      await unlock(page, kStaffCode);
      await page.getByTestId("staff-done").waitFor();
    });

    await step("screen lifecycle: an enrollment reply after the screen was left changes nothing", async () => {
      await page.getByRole("heading", { name: "Terminalschlüssel" }).waitFor();
      const late = await holdRequest(page, "**/register-certificate");
      await typeToken(page, "1234567890".repeat(2));
      await page.getByTestId("enroll-submit").click();
      await late.held;
      await page.getByTestId("nav-sync").click();
      await page.getByRole("heading", { name: "Ordner-Sync" }).waitFor();
      await late.answer({ message: "Terminal registered successfully" });
      await settle(page);
      await page.clock.runFor(2000);
      await settle(page);
      assert.equal(await page.getByText("Terminal registered successfully").count(), 0, "a late reply reached the screen");
      assert.equal(await page.getByRole("heading", { name: "Ordner-Sync" }).count(), 1, "a late reply moved the screen");
    });

    await step("screen lifecycle: enrollment's timer does not fire after the screen was left", async () => {
      await page.getByTestId("nav-enroll").click();
      await page.getByRole("heading", { name: "Terminalschlüssel" }).waitFor();
      // The agent is not asked: the terminal is enrolled for real in the next flow.
      await page.route("**/register-certificate", (route) => route.fulfill({ status: 200, json: { message: "Terminal registered successfully" } }), { times: 1 });
      // The page's clock stands still, so the screen's timer is surely pending.
      await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 100);
      try {
        await typeToken(page, "1234567890".repeat(2));
        await page.getByTestId("enroll-submit").click();
        await page.getByText("Terminal registered successfully").waitFor();
        await page.getByTestId("nav-sync").click();
        await page.getByRole("heading", { name: "Ordner-Sync" }).waitFor();
        await page.clock.runFor(5000);
        await settle(page);
        assert.equal(await page.getByRole("heading", { name: "Ordner-Sync" }).count(), 1, "the enrollment's timer moved the screen");
      } finally {
        await page.clock.resume();
      }
      await page.getByTestId("nav-enroll").click();
    });

    await step("enrollment: a refused Terminalschlüssel shows the cloud's error, a good one enrolls", async () => {
      await page.getByRole("heading", { name: "Terminalschlüssel" }).waitFor();
      await shoot(page, "01-terminalschluessel");
      await typeToken(page, "0".repeat(20));
      await page.getByTestId("enroll-submit").click();
      await page.getByTestId("enroll-error").getByText("Invalid setup token").waitFor();
      await shoot(page, "02-terminalschluessel-fehler");
      await typeToken(page, "1234567890".repeat(2).slice(0, 19));
      assert.equal(await page.getByTestId("enroll-submit").isDisabled(), true, "19 digits must not be sent");
      await page.getByTestId("digit-0").click();
      await page.getByTestId("enroll-submit").click();
      await page.getByText("Terminal registered successfully").waitFor();
      await page.getByRole("heading", { name: "T2med einrichten" }).waitFor();
    });

    await step("T2med: the four setup steps against the fake application server", async () => {
      await page.getByTestId("input-host").fill(info.apsHost);
      // The port through the on-screen digit pad.
      await page.getByTestId("input-port").click();
      await page.locator(".osk [data-key='Löschen']").click();
      for (const d of String(info.apsPort)) await page.locator(`.osk [data-key='${d}']`).click();
      assert.equal(await page.getByTestId("input-port").inputValue(), String(info.apsPort));
      await page.getByTestId("input-username").fill("empfang");
      await page.getByTestId("input-password").fill("geheim");
      await page.getByTestId("input-apiKey").fill("demo-key");
      await shoot(page, "03-t2med-anmeldung");
      await closeKeyboard(page);
      await page.getByTestId("t2med-auth").click();
      await page.getByRole("button", { name: "Dr. Schmidt" }).click();
      await page.getByRole("button", { name: "Praxis", exact: true }).click();
      await shoot(page, "04-t2med-praxisstruktur");
      await page.getByTestId("t2med-next").click();
      await page.getByRole("button", { name: "Empfang" }).click();
      await shoot(page, "05-t2med-kartenterminal");
      await page.getByTestId("t2med-next").click();
      await page.getByRole("button", { name: "Wartezimmer 1" }).click();
      await shoot(page, "06-t2med-wartezimmer");
      await page.getByTestId("t2med-complete").click();
      await page.getByTestId("t2med-done").waitFor();
      const r = await page.request.post(info.agent + "/t2med/setup-exists");
      assert.deepEqual(await r.json(), { result: { exists: true } });
    });

    await step("check-in: card, reading, waiting-room confirmation", async () => {
      await page.getByTestId("t2med-finish").click();
      await expectPatientMode(page);
      // An address of a setup screen leads back to the check-in.
      await page.goto(info.agent + "/#/sync");
      await expectPatientMode(page);
      assert.equal(await page.getByTestId("sync-save").count(), 0);
      await shoot(page, "07-checkin-start");
      await page.getByTestId("checkin-start").click();
      await page.getByTestId("checkin-done").getByText("Vielen Dank, Erika Mustermann!").waitFor();
      await shoot(page, "08-checkin-fertig");
    });

    await step("check-in: an unreadable card shows the agent's patient message", async () => {
      await page.getByTestId("checkin-finish").click();
      demo.child.stdin.write("karte-fehlt\n");
      await demo.waitLine("karte-fehlt: ok");
      await page.getByTestId("checkin-start").click();
      await page.getByTestId("checkin-error")
        .getByText("Die Gesundheitskarte konnte nicht gelesen werden. Bitte informieren Sie das Personal.")
        .waitFor();
      await shoot(page, "08b-checkin-karte-fehlt");
      demo.child.stdin.write("karte-ok\n");
      await demo.waitLine("karte-ok: ok");
      await page.getByTestId("checkin-restart").click();
      await page.getByTestId("checkin-start").waitFor();
    });

    await step("heartbeat: the open UI keeps the kiosk status fresh", async () => {
      const r = await page.request.get(info.agent + "/kiosk/status");
      const s = await r.json();
      assert.equal(typeof s.lastSeenSec, "number");
    });

    await step("patient mode: a card tap shows its answer over the check-in, then goes", async () => {
      if (!info.nfc) {
        process.stdout.write("(no virtual reader: tap not tried) ");
        return;
      }
      demo.child.stdin.write("tap\n");
      const overlay = page.getByTestId("tap-overlay");
      await overlay.getByText("Anna Beispiel").waitFor();
      await overlay.getByText("Kommen").waitFor();
      await page.getByTestId("checkin-start").waitFor();
      await shoot(page, "12-stempel-ueber-checkin");
      await demo.waitLine("tap: done");
      await page.clock.fastForward(7000);
      await overlay.waitFor({ state: "detached" });
    });

    await step("staff code: a wrong code stays in patient mode and makes the next try wait", async () => {
      await unlock(page, "00000");
      await page.getByTestId("unlock-error").getByText("Der Personalcode ist falsch.").waitFor();
      wrongCodeAt = Date.now();
      await page.getByTestId("unlock-wait").getByText("Nächster Versuch in", { exact: false }).waitFor();
      assert.equal(await page.getByTestId("unlock-submit").isDisabled(), true, "a try during the wait");
      await shoot(page, "13-personalcode-falsch");
      await page.getByTestId("unlock-cancel").click();
      await page.getByTestId("unlock-dialog").waitFor({ state: "detached" });
      await expectPatientMode(page);
    });

    await step("staff code: the right one opens staff mode; Fertig closes it", async () => {
      // The wrong code's wait (1 s) runs on the agent's own clock, not the page's.
      await new Promise((ok) => setTimeout(ok, Math.max(0, wrongCodeAt + 1100 - Date.now())));
      await longPressBrand(page);
      await shoot(page, "14-personalcode-eingabe");
      await typeCode(page, "unlock-digit", kStaffCode);
      await page.getByTestId("unlock-submit").click();
      await page.getByTestId("staff-done").waitFor();
      for (const r of ["clock", "sync", "t2med", "enroll", "code"]) await page.getByTestId(`nav-${r}`).waitFor();
      await page.getByTestId("staff-done").click();
      await expectPatientMode(page);
    });

    await step("screen lifecycle: a card request answered after staff mode opened reads no card", async () => {
      const late = await holdRequest(page, "**/t2med/requestCheckin");
      await page.getByTestId("checkin-start").click();
      await page.getByTestId("card-prompt").waitFor();
      await late.held;
      const seen = watchRequests(page);
      await unlock(page, kStaffCode);
      await page.getByTestId("staff-done").waitFor();
      await page.getByRole("heading", { name: "Zeiterfassung" }).waitFor();
      await late.answer({ sitzungHandle: "spaet-1" });
      await settle(page);
      seen.stop();
      assert.deepEqual(seen.paths.filter((p) => p.startsWith("/t2med/")), [], "the check-in went on after the screen was left");
      assert.equal(await page.getByRole("heading", { name: "Zeiterfassung" }).count(), 1);
      await page.getByTestId("staff-done").click();
      await expectPatientMode(page);
    });

    await step("staff mode: the time clock shows a card tap", async () => {
      await unlock(page, kStaffCode);
      await page.getByTestId("nav-clock").click();
      await page.getByRole("heading", { name: "Zeiterfassung" }).waitFor();
      if (!info.nfc) {
        process.stdout.write("(no virtual reader: tap not tried) ");
        await shoot(page, "09-zeiterfassung");
        return;
      }
      await page.getByTestId("nfc-status").getByText("Kartenleser bereit").waitFor();
      demo.child.stdin.write("tap\n");
      await page.getByTestId("tap").first().getByText("Anna Beispiel").waitFor();
      await page.getByTestId("tap").first().getByText("Gehen").waitFor();
      // The screen lists the tap itself; no overlay hides it.
      assert.equal(await page.getByTestId("tap-overlay").count(), 0);
      await shoot(page, "09-zeiterfassung");
      await demo.waitLine("tap: done");
    });

    await step("folder sync: a changed folder is saved and shown again", async () => {
      const gdt = join(stateDir, "praxis-gdt");
      const outbound = join(stateDir, "praxis-outbound");
      mkdirSync(gdt, { recursive: true });
      mkdirSync(outbound, { recursive: true });
      await page.getByTestId("nav-sync").click();
      await page.getByTestId("sync-running").waitFor();
      // The agent's own validation text reaches the screen unchanged.
      await page.getByTestId("input-outbound_folder").fill("");
      await closeKeyboard(page);
      await page.getByTestId("sync-save").click();
      await page.getByTestId("sync-error").getByText("Outbound-Ordner ist ein Pflichtfeld").waitFor();
      await page.getByTestId("input-gdt_folder").fill(gdt);
      await page.getByTestId("input-outbound_folder").fill(outbound);
      await closeKeyboard(page);
      await page.getByTestId("sync-save").click();
      await page.getByTestId("sync-saved").waitFor();
      await shoot(page, "10-ordner-sync");
      // A reload ends staff mode; the folder is there when staff come back.
      await page.reload();
      await expectPatientMode(page);
      await unlock(page, kStaffCode);
      await page.getByTestId("nav-sync").click();
      await page.getByTestId("input-gdt_folder").waitFor();
      await page.waitForFunction((v) => document.querySelector("[data-testid=input-gdt_folder]")?.value === v, gdt);
    });
    await step("screen lifecycle: the folder sync asks for its status no more once left", async () => {
      await page.getByTestId("nav-sync").click();
      await page.getByTestId("sync-running").waitFor();
      const seen = watchRequests(page);
      await page.clock.runFor(3500);
      await page.getByTestId("nav-code").click();
      await page.getByRole("heading", { name: "Personalcode ändern" }).waitFor();
      const before = seen.paths.filter((p) => p === "/sync/status").length;
      assert.ok(before >= 1, "the folder sync did not ask for its status while shown");
      await page.clock.runFor(30000);
      await settle(page);
      seen.stop();
      assert.equal(seen.paths.filter((p) => p === "/sync/status").length, before, "the folder sync's polling went on after the screen was left");
    });

    await step("screen lifecycle: the reply to a T2med step the user went back from is dropped", async () => {
      // T2med's answers come from the test here, so the real setup stays as it is.
      const fake = {
        "/t2med/auth": { message: "Auth successful" },
        "/t2med/structure": { statusCode: 0, arztrollen: [{ arztrolleId: 7, bezeichnung: "Dr. Probe" }], behandlungsorte: [{ behandlungsortId: 8, bezeichnung: "Probeort" }] },
        "/t2med/terminals": { statusCode: 0, terminals: [{ terminalId: 9, bezeichnung: "Probeterminal" }] },
        "/t2med/waiting-room": { statusCode: 0, wartebereiche: [{ wartebereichId: 10, beschreibung: "Probezimmer" }] },
      };
      const late = await holdRequest(page, "**/t2med/complete");
      const answer = (route) => route.fulfill({ status: 200, json: fake[new URL(route.request().url()).pathname] });
      await page.route(/\/t2med\/(auth|structure|terminals|waiting-room)$/, answer);
      try {
        await page.getByTestId("nav-t2med").click();
        await page.getByRole("heading", { name: "T2med einrichten" }).waitFor();
        for (const [name, value] of [["host", "probe"], ["username", "probe"], ["password", "probe"], ["apiKey", "probe"]])
          await page.getByTestId(`input-${name}`).fill(value);
        await closeKeyboard(page);
        await page.getByTestId("t2med-auth").click();
        await page.getByRole("button", { name: "Dr. Probe" }).click();
        await page.getByRole("button", { name: "Probeort" }).click();
        await page.getByTestId("t2med-next").click();
        await page.getByRole("button", { name: "Probeterminal" }).click();
        await page.getByTestId("t2med-next").click();
        await page.getByRole("button", { name: "Probezimmer" }).click();
        await page.getByTestId("t2med-complete").click();
        await late.held;
        // Back to step 3 while the completion is under way.
        await page.getByRole("button", { name: "Zurück", exact: true }).click();
        await page.getByRole("button", { name: "Probeterminal" }).waitFor();
        await late.answer({ message: "Setup completed" });
        await settle(page);
        assert.equal(await page.getByTestId("t2med-done").count(), 0, "a late reply finished a step the user had left");
        assert.equal(await page.getByRole("button", { name: "Probeterminal" }).count(), 1, "a late reply replaced step 3");
      } finally {
        await page.unroute(/\/t2med\/(auth|structure|terminals|waiting-room)$/, answer);
      }
      const setup = await page.request.post(info.agent + "/t2med/setup-exists");
      assert.deepEqual(await setup.json(), { result: { exists: true } });
    });
    await step("staff mode: the code changes only with the current one", async () => {
      await page.getByTestId("nav-code").click();
      await page.getByRole("heading", { name: "Personalcode ändern" }).waitFor();
      await shoot(page, "15-personalcode-aendern");
      for (const code of ["99999", kNewStaffCode, kNewStaffCode]) {
        await typeCode(page, "change-code-digit", code);
        await page.getByTestId("change-code-submit").click();
      }
      await page.getByTestId("change-code-error").getByText("Der Personalcode ist falsch.").waitFor();
      await page.waitForFunction(() => !document.querySelector("[data-testid=change-code-wait]")?.textContent, null, { polling: 200 });
      for (const code of [kStaffCode, kNewStaffCode, kNewStaffCode]) {
        await typeCode(page, "change-code-digit", code);
        await page.getByTestId("change-code-submit").click();
      }
      await page.getByTestId("change-code-done").waitFor();
      await shoot(page, "16-personalcode-geaendert");
      const check = await page.request.post(info.agent + "/staff/check", { data: { code: kNewStaffCode } });
      assert.equal(check.status(), 200);
    });

    await step("staff mode: three minutes without a touch return to patient mode", async () => {
      await page.getByTestId("nav-sync").click();
      await page.getByTestId("sync-running").waitFor();
      await page.clock.fastForward("02:00");
      assert.equal(await page.getByTestId("staff-done").count(), 1, "staff mode ended early");
      await page.getByRole("heading", { name: "Ordner-Sync" }).click();
      await page.clock.fastForward("02:00");
      assert.equal(await page.getByTestId("staff-done").count(), 1, "a touch did not keep staff mode");
      await page.clock.fastForward("01:01");
      await expectPatientMode(page);
    });

    await step("FHIR hand-over: the intake finds the patient and opens the web application", async () => {
      await page.goto(info.fhirIntake);
      await page.getByRole("heading", { name: "Patientenaufnahme (Demo)" }).waitFor();
      const url = new URL(page.url());
      assert.equal(url.pathname, "/web/aufnahme-neu/fhir-intake");
      assert.ok(url.searchParams.get("fhirSession"));
      assert.equal(url.searchParams.get("nachname"), "Mustermann");
      assert.equal(url.searchParams.get("vorname"), "Erika");
      await shoot(page, "11-fhir-uebergabe");
    });
    console.log(`${steps.length} flows passed; screenshots in ${outDir}`);
  } catch (e) {
    console.error(`\nFAILED: ${e.stack ?? e}\n--- demo stack output ---\n${demo.logs()}`);
    process.exitCode = 1;
  } finally {
    await browser?.close();
    demo.child.stdin.end("quit\n");
    await new Promise((ok) => {
      if (demo.child.exitCode !== null) return ok();
      demo.child.once("exit", ok);
      setTimeout(() => { demo.child.kill("SIGTERM"); ok(); }, 20000).unref();
    });
    rmSync(stateDir, { recursive: true, force: true });
  }
}

await main();
