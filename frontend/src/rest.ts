// REST calls. Every reply is a JSON object (or, for the audit log, an array); a reply that is
// not JSON is turned into {ok:false,error:<status text>} so callers handle one shape.

import type {
  AuditRow,
  ClientsDoc,
  DevicesDoc,
  FeedbackRequest,
  ManifestReply,
  MeReply,
  ModelsDoc,
  OkReply,
  PresetExportDoc,
  StreamingDoc,
  UpdateCheckReply,
} from './protocol';

export interface Reply<T> {
  status: number;
  body: T;
}

async function call<T>(method: string, path: string, body?: unknown): Promise<Reply<T>> {
  const init: RequestInit = { method, credentials: 'same-origin', headers: {} };
  if (body !== undefined) {
    init.body = JSON.stringify(body);
    (init.headers as Record<string, string>)['Content-Type'] = 'application/json';
  }
  let res: Response;
  try {
    res = await fetch(path, init);
  } catch (e) {
    return { status: 0, body: { ok: false, error: String(e) } as T };
  }
  let parsed: unknown;
  try {
    parsed = await res.json();
  } catch {
    parsed = { ok: false, error: `${res.status} ${res.statusText}` };
  }
  if (res.status === 401) window.dispatchEvent(new CustomEvent('hushwarden:unauthorized'));
  return { status: res.status, body: parsed as T };
}

export const rest = {
  me: () => call<MeReply>('GET', '/api/me'),
  login: (password: string) => call<OkReply & { needsPassword?: boolean }>('POST', '/api/login', { password }),
  logout: () => call<OkReply>('POST', '/api/logout', {}),
  password: (password: string) =>
    call<OkReply & { loginRequired?: boolean }>('POST', '/api/password', { password }),

  devices: () => call<DevicesDoc & OkReply>('GET', '/api/devices'),
  models: () => call<ModelsDoc & OkReply>('GET', '/api/models'),
  setDevice: (instance: number, side: 'input' | 'output', name: string) =>
    call<OkReply>('POST', '/api/device', { instance, side, name }),
  setModel: (instance: number, name: string) => call<OkReply>('POST', '/api/model', { instance, name }),
  setInstances: (count: number) => call<OkReply & { count?: number }>('POST', '/api/instances', { count }),
  setBuffer: (frames: number) => call<OkReply & { frames?: number }>('POST', '/api/buffer', { frames }),
  setAsrc: (mode: string) => call<OkReply & { mode?: string }>('POST', '/api/asrc', { mode }),
  setApi: (api: string) => call<OkReply>('POST', '/api/audio/api', { api }),
  resetLoudness: (instance: number) => call<OkReply>('POST', '/api/loudness/reset', { instance }),
  streaming: () => call<StreamingDoc & OkReply>('GET', '/api/streaming'),
  setStreaming: (enabled: boolean) => call<StreamingDoc & OkReply>('POST', '/api/streaming', { enabled }),

  presetExport: () => call<PresetExportDoc>('GET', '/api/presets'),
  audit: (q: { kind?: string; user?: string; prefix?: string; limit: number }) => {
    const params = new URLSearchParams();
    for (const [k, v] of Object.entries(q)) if (v !== undefined && v !== '') params.set(k, String(v));
    return call<AuditRow[] | OkReply>('GET', `/api/param-audit?${params}`);
  },
  clients: () => call<ClientsDoc & OkReply>('GET', '/api/clients'),
  disconnect: (id: string) => call<OkReply>('POST', `/api/clients/${encodeURIComponent(id)}/disconnect`, {}),
  manifest: () => call<ManifestReply>('GET', '/api/manifest'),
  updateCheck: () => call<UpdateCheckReply & OkReply>('GET', '/api/update/check'),
  updateRun: (url: string, sha256: string) => call<OkReply>('POST', '/api/update/run', { url, sha256 }),
  feedback: (req: FeedbackRequest) => call<OkReply>('POST', '/api/feedback', req),
};
