// The service's own texts (fixed error replies, audit kinds and reasons) in the page's language.
// The service answers in English and keeps doing so; a person reads these texts only through
// this table. A text the table does not know (a device's or the system's own message) is shown
// marked as the service's words, never passed off as the page's.

import { type TextKey, translate, type Lang } from './i18n';

/** Fixed error texts of the REST replies and engine documents, by their exact text. */
const ERRORS: Record<string, TextKey> = {
  'POST required': 'server.refused',
  'POST only': 'server.refused',
  'GET only': 'server.refused',
  'method not allowed': 'server.refused',
  'WS upgrade required at /ws': 'server.live',
  'cross-origin WebSocket refused': 'server.live',
  'WebSocket handshake refused': 'server.live',
  'too many live-channel clients': 'server.tooManyClients',
  'invalid JSON body': 'server.badRequest',
  'bad request': 'server.badRequest',
  'enabled must be true or false': 'server.badRequest',
  'Content-Type must be application/json': 'server.badRequest',
  'internal error': 'server.internal',
  'not found': 'server.notFound',
  'message too large (8 MB max)': 'server.tooLarge',
  'request body too large, 1 MB at most': 'server.tooLarge',
  'could not create session': 'server.session',
  'admin role required': 'common.adminOnly',
  'there is no newer version to install': 'server.noNewer',
  'URL does not match manifest': 'server.manifestMismatch',
  'SHA-256 does not match manifest': 'server.manifestMismatch',
  'no update server configured': 'server.noUpdateServer',
  'manifest: empty fields': 'server.manifestBad',
  'manifest: missing version': 'server.manifestBad',
  'manifest: missing url': 'server.manifestBad',
  'manifest: missing sha256': 'server.manifestBad',
  'no download folder configured': 'server.noDownloadFolder',
  'message required': 'feedback.required',
  'feedback is not configured on this installation': 'feedback.notConfigured',
  'wrong password': 'login.wrong',
  'password required -- an empty string clears it': 'server.passwordRequired',
  'could not persist password': 'server.passwordNotSaved',
  'Set a password for LAN/WAN login': 'server.passwordNeeded',
  'too many failed logins -- try again later': 'server.tooManyLogins',
  'engine unavailable': 'overview.noEngine',
  'count must be 1..8': 'server.countRange',
  'frames must be a number': 'server.framesNumber',
  'frames must be 32..8192': 'server.framesRange',
  'mode must be auto|on|off': 'server.asrcMode',
  'missing api': 'server.missingApi',
  'instance out of range': 'server.instanceRange',
  'side must be input|output': 'server.side',
  'unknown model': 'server.unknownModel',
  "this machine's own connection is not disconnected": 'server.ownConnection',
  'no such client': 'server.noClient',
  'configuration database unavailable': 'server.noDatabase',
  'live channel not available': 'server.noLive',
  'device open failed': 'server.deviceOpen',
};

/** Error texts that carry a variable part after a fixed start. */
const ERROR_STARTS: { start: string; key: TextKey; nested?: boolean }[] = [
  { start: 'cannot confirm update against manifest: ', key: 'server.cannotConfirm', nested: true },
  { start: 'cannot create ', key: 'server.noDownloadFolder' },
  { start: 'download folder ', key: 'server.noDownloadFolder' },
];

/** One error text of the service, as this page says it. */
export function serverError(lang: Lang, text: string | number | undefined | null): string {
  if (typeof text === 'number') return translate(lang, 'server.status', { e: text });
  const raw = String(text ?? '');
  const key = ERRORS[raw];
  if (key) return translate(lang, key);
  if (/^\w+ must not contain \$\{ or line breaks$/.test(raw)) return translate(lang, 'server.invalidText');
  for (const s of ERROR_STARTS) {
    if (raw.startsWith(s.start)) {
      const rest = raw.slice(s.start.length);
      return translate(lang, s.key, { e: s.nested ? serverError(lang, rest) : rest });
    }
  }
  // An HTTP status without a reply body ("502 Bad Gateway"), or a message of a device or of
  // the system that no table can know.
  return translate(lang, 'server.unknown', { e: raw });
}

const KINDS: Record<string, TextKey> = {
  preset: 'audit.kind.preset',
  streaming: 'audit.kind.streaming',
  login: 'audit.kind.login',
};

/** The kind of an audit row (the service's own word when it is a new one). */
export const auditKind = (lang: Lang, kind: string): string =>
  KINDS[kind] ? translate(lang, KINDS[kind]) : kind;

/** The reason of an audit row. */
export function auditReason(lang: Lang, reason: string): string {
  if (reason === 'preset applied') return translate(lang, 'audit.reason.presetApplied');
  if (reason === 'streaming switched') return translate(lang, 'audit.reason.streamingSwitched');
  const login = 'failed UI login from ';
  if (reason.startsWith(login)) return translate(lang, 'audit.reason.failedLogin', { a: reason.slice(login.length) });
  return reason ? translate(lang, 'server.unknown', { e: reason }) : '';
}
