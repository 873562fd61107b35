// Calls to the agent's local routes (routes.ts). Every answer is read as JSON
// when it is JSON; a network failure becomes status 0 so that screens show
// one message. Screens call through their Scope (screen.ts), which drops the
// replies that come after the screen was left.
import type { ErrorReply, ReplyOf, RequestOf, Route, StaffErrorReply, T2medErrorReply } from "./routes";

// What a failed reply may carry; every text in it is the agent's.
export type AgentError = ErrorReply & T2medErrorReply & StaffErrorReply;

export interface Failed {
  ok: false;
  status: number;
  data: AgentError;
}

export type ApiResult<Rep> = { ok: true; status: number; data: Rep } | Failed;

export type Json = Record<string, unknown>;

const kUnreachable = "Der Terminal-Agent ist nicht erreichbar.";

// Calls route; an abort of signal rejects with the AbortError of fetch.
export async function call<R extends Route<unknown, unknown>>(
  route: R,
  body?: RequestOf<R>,
  signal?: AbortSignal,
): Promise<ApiResult<ReplyOf<R>>> {
  const init: RequestInit = { method: route.method, cache: "no-store", headers: {}, signal };
  if (route.method === "POST") {
    init.body = JSON.stringify(body ?? {});
    init.headers = { "Content-Type": "application/json" };
  }
  let res: Response;
  let raw: string;
  try {
    res = await fetch(route.path, init);
    raw = await res.text();
  } catch (e) {
    if (signal?.aborted) throw e;
    return { ok: false, status: 0, data: { error: kUnreachable } };
  }
  let data: unknown = {};
  if (raw) {
    try {
      data = JSON.parse(raw);
    } catch {
      data = { error: raw };
    }
  }
  if (typeof data !== "object" || data === null) data = { value: data };
  return res.ok
    ? { ok: true, status: res.status, data: data as ReplyOf<R> }
    : { ok: false, status: res.status, data: data as AgentError };
}

export function text(v: unknown): string {
  if (v === null || v === undefined) return "";
  return typeof v === "string" ? v : String(v);
}

// The error texts of a failed reply, as the agent sent them.
export function errorLines(r: Failed): string[] {
  const lines: string[] = [];
  for (const v of [r.data.error, r.data.detail, r.data.message].map(text)) if (v && !lines.includes(v)) lines.push(v);
  if (lines.length === 0) lines.push(`Fehler ${r.status}`);
  return lines;
}
