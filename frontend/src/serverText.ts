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
  'password must be at least 8 characters': 'server.passwordShort',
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
  instances: 'audit.kind.instances',
  buffer: 'audit.kind.buffer',
  asrc: 'audit.kind.asrc',
  api: 'audit.kind.api',
  device: 'audit.kind.device',
  model: 'audit.kind.model',
  bypass: 'audit.kind.bypass',
  chain: 'audit.kind.chain',
};

/** Every kind of audit row the service writes, for the kind filter. */
export const AUDIT_KINDS: readonly string[] = Object.keys(KINDS);

/** The kind of an audit row (the service's own word when it is a new one). */
export const auditKind = (lang: Lang, kind: string): string =>
  KINDS[kind] ? translate(lang, KINDS[kind]) : kind;

const REASONS: Record<string, TextKey> = {
  'preset applied': 'audit.reason.presetApplied',
  'preset saved': 'audit.reason.presetSaved',
  'preset replaced': 'audit.reason.presetReplaced',
  'preset deleted': 'audit.reason.presetDeleted',
  'presets imported': 'audit.reason.presetsImported',
  'streaming switched': 'audit.reason.streamingSwitched',
  'instance count changed': 'audit.reason.instances',
  'buffer size changed': 'audit.reason.buffer',
  'resampler mode changed': 'audit.reason.asrc',
  'host API changed': 'audit.reason.api',
  'device changed': 'audit.reason.device',
  'device reset by host API change': 'audit.reason.deviceReset',
  'model changed': 'audit.reason.model',
  'bypass switched': 'audit.reason.bypass',
  'chain order changed': 'audit.reason.chain',
};

/** The reason of an audit row. */
export function auditReason(lang: Lang, reason: string): string {
  if (REASONS[reason]) return translate(lang, REASONS[reason]);
  const login = 'failed UI login from ';
  if (reason.startsWith(login)) return translate(lang, 'audit.reason.failedLogin', { a: reason.slice(login.length) });
  return reason ? translate(lang, 'server.unknown', { e: reason }) : '';
}

/** Engine-wide configuration keys the audit rows name. */
const KEYS: Record<string, TextKey> = {
  'hushwarden.instances': 'audio.count',
  'hushwarden.bufferFrames': 'audio.buffer',
  'hushwarden.asrc': 'audio.asrc',
  'hushwarden.api': 'audio.api',
  'hushwarden.enabled': 'overview.streaming',
  presets: 'audit.key.presets',
  ui_password: 'audit.key.password',
};

/** The per-instance configuration keys ("hushwarden.2.deviceIn"). */
const INSTANCE_KEYS: Record<string, TextKey> = {
  deviceIn: 'audio.input',
  deviceOut: 'audio.output',
  model: 'audio.model',
  bypass: 'audit.kind.bypass',
  chainOrder: 'audit.kind.chain',
};

/** What an audit row changed, as a person names it ("Instance 2 · Output"). */
export function auditKey(lang: Lang, key: string): string {
  if (KEYS[key]) return translate(lang, KEYS[key]);
  const own = key.match(/^hushwarden\.(\d+)\.(\w+)$/);
  if (own && INSTANCE_KEYS[own[2]]) {
    return translate(lang, 'audit.key.of', { n: own[1], what: translate(lang, INSTANCE_KEYS[own[2]]) });
  }
  const instance = key.match(/^instance\.(\d+)$/);
  if (instance) return translate(lang, 'audit.key.instance', { n: instance[1] });
  return key;
}

/**
 * A value of an audit row as a person reads it: switches as on or off, an empty device or
 * model as the system default or none, stage names in the page's language, preset ids by their
 * label (`presetName`). The empty text stays empty.
 */
export function auditValue(lang: Lang, kind: string, value: string, presetName: (id: string) => string = (id) => id): string {
  switch (kind) {
    case 'bypass':
    case 'streaming':
      if (value === 'true') return translate(lang, 'common.on');
      if (value === 'false') return translate(lang, 'common.off');
      return value;
    case 'device':
      return value || translate(lang, 'audio.systemDefault');
    case 'model':
      return value || translate(lang, 'audio.noModel');
    case 'asrc':
      return value === 'auto' || value === 'on' || value === 'off' ? translate(lang, `audio.asrc.${value}`) : value;
    case 'chain':
      return value
        .split(',')
        .filter(Boolean)
        .map((s) => ((STAGE_NAMES as readonly string[]).includes(s) ? translate(lang, `stage.${s as (typeof STAGE_NAMES)[number]}`) : s))
        .join(' → ');
    case 'preset':
      return value ? presetName(value) : '';
    default:
      return value;
  }
}

const STAGE_NAMES = ['bandpass1', 'hushwarden', 'bandpass2', 'agc', 'expander', 'desser', 'comp', 'softclip', 'brickwall'] as const;

/** Who made an audit row's change; the service's "<anon>" named as such. */
export const auditUser = (lang: Lang, user: string): string => (user === '<anon>' ? translate(lang, 'audit.anon') : user);
