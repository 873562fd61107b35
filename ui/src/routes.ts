// The agent's local routes that the kiosk UI calls, each with its method,
// path, request body and success reply. Screens name a route from here and
// never write a path themselves. Reply types list only what the UI reads;
// every text in them is the agent's and is shown as it comes.

export type Method = "GET" | "POST";

// Req is the request body (undefined: none); Rep the success reply.
export interface Route<Req, Rep> {
  readonly method: Method;
  readonly path: string;
  // Type carriers only, never set.
  readonly _req?: Req;
  readonly _rep?: Rep;
}

const get = <Rep>(path: string): Route<undefined, Rep> => ({ method: "GET", path });
const post = <Req, Rep>(path: string): Route<Req, Rep> => ({ method: "POST", path });

export type RequestOf<R> = R extends Route<infer Req, unknown> ? Req : never;
export type ReplyOf<R> = R extends Route<unknown, infer Rep> ? Rep : never;

// An error reply of a local route: "error" and, where useful, "detail".
export interface ErrorReply {
  error?: string;
  detail?: string;
  message?: string;
}

// A failed /t2med/ route: the failure text, the T2med
// status code when T2med gave one, and the patient-facing message.
export interface T2medErrorReply extends ErrorReply {
  source?: string;
  t2medCode?: number;
  userMessage?: string;
  level?: "error" | "warning";
  operation?: string;
}

// A wrong staff code: the seconds to wait before the next try.
export interface StaffErrorReply extends ErrorReply {
  retryAfterSec?: number;
}

export interface CertStatus {
  exists: boolean;
  t2medSetup: boolean;
}

// T2med's replies to the setup queries, passed through by the agent. A
// business failure can come inside a 200 reply (statusCode not 0).
export interface T2medBusiness {
  statusCode?: number | string;
  statusText?: string;
}
export interface T2medStructure extends T2medBusiness {
  arztrollen?: { arztrolleId: unknown; bezeichnung?: string }[];
  behandlungsorte?: { behandlungsortId: unknown; bezeichnung?: string }[];
}
export interface T2medTerminals extends T2medBusiness {
  terminals?: { terminalId: unknown; bezeichnung?: string }[];
}
export interface T2medWaitingRooms extends T2medBusiness {
  wartebereiche?: { wartebereichId: unknown; beschreibung?: string }[];
}

export interface T2medAuthRequest {
  host: string;
  port?: number;
  username: string;
  password: string;
  apiKey: string;
  stationName: string;
}

export interface T2medCompleteRequest {
  terminalId: unknown;
  slotNr: number;
  waitingRoomId: unknown;
  doctorRoleId?: unknown;
  treatmentLocationId?: unknown;
  doctorRoleName?: string;
  treatmentLocationName?: string;
  terminalName?: string;
  waitingRoomName?: string;
}

export interface Patient {
  firstName: string;
  lastName: string;
  birthDate: string;
  patientNumber: string;
}

export type SyncFolderKey =
  | "gdt_folder"
  | "watch_folder"
  | "processed_folder"
  | "outbound_folder"
  | "outbound_processed_folder"
  | "abrechnung_folder";

export interface SmbStatus {
  configured: boolean;
  unc: string | null;
  user: string | null;
}

export type SyncConfig = Partial<Record<SyncFolderKey, string>> & {
  enabled?: boolean;
  setup_completed?: boolean;
  smb?: SmbStatus;
};

export interface AbrechnungStatus {
  lastFile?: string;
  lastAt?: string;
  ok?: boolean;
  message?: string;
  zeilen?: number;
  entfernt?: number;
  pseudonymisiert?: number;
}

export interface SyncStatus {
  running: boolean;
  reason?: "disabled" | "no_certificate" | "folders_unreachable" | "stopped" | string;
  failed?: string[];
  abrechnung?: AbrechnungStatus;
  ruecksatz?: { offen?: number; letzterErfolg?: string | null; letzterFehler?: string | null };
}

export interface SmbReply {
  ok: boolean;
  unc: string;
  user: string;
  suggestions?: Partial<Record<SyncFolderKey, string>>;
  subfolders?: string[] | null;
}

export interface NfcStatus {
  enabled: boolean;
  readerPresent: boolean;
  readerName: string;
  lastError: string;
  lastTapAt?: string;
}

// One tap result on the event stream.
export interface TapEvent {
  ergebnis: string;
  anzeigename?: string;
  zeit?: string;
  tagesIstMinuten?: number;
  pausenAutoMinuten?: number;
  hinweis?: string;
  empfangenAm?: string;
}

export const routes = {
  // Enrollment.
  certExists: get<CertStatus>("/cert-exists"),
  registerCertificate: post<{ token: string }, { message?: string }>("/register-certificate"),
  // Kiosk heartbeat.
  heartbeat: post<undefined, Record<string, never>>("/kiosk/heartbeat"),
  // Staff code.
  staffCodeSet: get<{ set: boolean }>("/staff/code"),
  staffCodeSave: post<{ code?: string; newCode: string }, { ok: true }>("/staff/code"),
  staffCheck: post<{ code: string }, { ok: true }>("/staff/check"),
  // T2med station setup.
  t2medAuth: post<T2medAuthRequest, { message: string }>("/t2med/auth"),
  t2medStructure: get<T2medStructure>("/t2med/structure"),
  t2medTerminals: post<{ doctorRoleId: unknown; treatmentLocationId: unknown }, T2medTerminals>("/t2med/terminals"),
  t2medWaitingRooms: get<T2medWaitingRooms>("/t2med/waiting-room"),
  t2medComplete: post<T2medCompleteRequest, { message: string }>("/t2med/complete"),
  // Self-check-in.
  requestCheckin: post<{ note: string }, { sitzungHandle: string }>("/t2med/requestCheckin"),
  checkin: post<{ sitzungHandle: string }, Patient>("/t2med/checkin"),
  waitingRoomEntry: post<{ sitzungHandle: string; note: string; wartebereichId: string }, T2medBusiness>(
    "/t2med/waiting-room/entry",
  ),
  // Folder sync.
  syncConfig: get<SyncConfig>("/sync/config"),
  syncConfigSave: post<SyncConfig, { ok: true; config: SyncConfig }>("/sync/config"),
  syncStatus: get<SyncStatus>("/sync/status"),
  syncSmb: post<{ unc: string; user: string; password: string }, SmbReply>("/sync/smb"),
  syncPickFolder: post<{ initialPath: string }, { path: string | null; cancelled?: boolean }>("/sync/pick-folder"),
  // NFC time clock.
  nfcStatus: get<NfcStatus>("/nfc/status"),
} as const;

// The server-sent-event stream of tap results; not a JSON route.
export const nfcEventsPath = "/nfc/events";

// The first path segments that belong to the agent, for the dev server's
// proxy: those of the routes above, the health check and the cloud proxy.
export const agentPrefixes = [
  ...new Set([...Object.values(routes).map((r) => r.path), nfcEventsPath, "/health", "/proxy/"].map((p) => "/" + p.split("/")[1])),
];
