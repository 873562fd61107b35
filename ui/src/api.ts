// Calls to the agent's local routes. Every answer is read as JSON when it is
// JSON; a network failure becomes status 0 so that screens show one message.

export interface ApiResult<T = Record<string, unknown>> {
  ok: boolean;
  status: number;
  data: T & Record<string, unknown>;
}

export type Json = Record<string, unknown>;

async function call<T>(method: string, path: string, body?: unknown): Promise<ApiResult<T>> {
  try {
    const init: RequestInit = { method, cache: "no-store", headers: {} };
    if (body !== undefined) {
      init.body = JSON.stringify(body);
      init.headers = { "Content-Type": "application/json" };
    }
    const res = await fetch(path, init);
    const text = await res.text();
    let data: unknown = {};
    if (text) {
      try {
        data = JSON.parse(text);
      } catch {
        data = { error: text };
      }
    }
    if (typeof data !== "object" || data === null) data = { value: data };
    return { ok: res.ok, status: res.status, data: data as T & Json };
  } catch {
    return { ok: false, status: 0, data: { error: "Der Terminal-Agent ist nicht erreichbar." } as unknown as T & Json };
  }
}

export const get = <T = Json>(path: string) => call<T>("GET", path);
export const post = <T = Json>(path: string, body: unknown = {}) => call<T>("POST", path, body);

export function text(v: unknown): string {
  if (v === null || v === undefined) return "";
  return typeof v === "string" ? v : String(v);
}

// The error texts of a failed reply, as the agent sent them.
export function errorLines(r: ApiResult<unknown>): string[] {
  const d = r.data as Json;
  const lines: string[] = [];
  for (const key of ["error", "detail", "message"]) {
    const v = text(d[key]);
    if (v && !lines.includes(v)) lines.push(v);
  }
  if (lines.length === 0) lines.push(`Fehler ${r.status}`);
  return lines;
}
