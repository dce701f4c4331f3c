// Every document the service sends or accepts, REST and live channel, in one place.
// The service writes object members in ascending key order; nothing here depends on member order.

// ---- stages and their parameters -----------------------------------------------------------

/** Stage names as the control messages use them ("agc"); documents name the AGC "agc_r128". */
export type StageName =
  | 'bandpass1'
  | 'hushwarden'
  | 'bandpass2'
  | 'agc'
  | 'expander'
  | 'desser'
  | 'comp'
  | 'softclip'
  | 'brickwall';

export type ParamKind = 'number' | 'slope' | 'choice' | 'flag';

export interface ParamSpec {
  key: string;
  kind: ParamKind;
  min: number;
  max: number;
  def: number;
  unit: string;
  step: number;
  /** Logarithmic slider (frequencies, times). */
  log?: boolean;
  /** The engine takes any value: min and max are the slider's span only, not a range. */
  free?: boolean;
}

export interface StageSpec {
  name: StageName;
  /** The member name in parameter documents and presets. */
  doc: string;
  params: ParamSpec[];
}

const p = (
  key: string,
  min: number,
  max: number,
  def: number,
  unit: string,
  step: number,
  extra: Partial<ParamSpec> = {},
): ParamSpec => ({ key, kind: 'number', min, max, def, unit, step, ...extra });

const bandpass = (hiDefault: number): ParamSpec[] => [
  p('freq_lo', 20, 20000, 100, 'Hz', 1, { log: true }),
  p('freq_hi', 20, 20000, hiDefault, 'Hz', 1, { log: true }),
  p('q', 0.2, 8, 0.707, '', 0.001),
  { key: 'slope', kind: 'slope', min: 12, max: 48, def: 12, unit: 'dB/oct', step: 12 },
];

/**
 * The processing stages in their default order, with every key, range, default and unit the
 * engine accepts. The AGC's target and maximum gain are unbounded in the engine; the sliders
 * offer a sensible span and the number field takes any value.
 */
export const STAGES: readonly StageSpec[] = [
  { name: 'bandpass1', doc: 'bandpass1', params: bandpass(8000) },
  {
    name: 'hushwarden',
    doc: 'hushwarden',
    params: [
      p('mix', 0, 1, 1, '', 0.01),
      p('atten_lim', 0, 100, 100, 'dB', 0.5),
      p('post_filter_beta', 0, 1, 0.02, '', 0.001),
    ],
  },
  { name: 'bandpass2', doc: 'bandpass2', params: bandpass(10000) },
  {
    name: 'agc',
    doc: 'agc_r128',
    params: [
      p('target_lufs', -40, -5, -23, 'LUFS', 0.5, { free: true }),
      p('max_gain_db', 0, 36, 12, 'dB', 0.5, { free: true }),
      p('max_atten_db', -36, 0, -12, 'dB', 0.5),
      p('tolerance_lu', 0, 6, 1, 'LU', 0.1),
      p('up_db_per_s', 0.05, 6, 0.3, 'dB/s', 0.05),
      p('down_db_per_s', 0.05, 12, 1, 'dB/s', 0.05),
      p('gate_lufs', -70, -20, -40, 'LUFS', 0.5),
    ],
  },
  {
    name: 'expander',
    doc: 'expander',
    params: [
      p('threshold_db', -80, 0, -45, 'dB', 0.5),
      p('ratio', 1, 20, 3, '1:n', 0.1),
      p('attack_ms', 0.1, 100, 1, 'ms', 0.1, { log: true }),
      p('release_ms', 5, 5000, 250, 'ms', 1, { log: true }),
      p('hold_ms', 0, 2000, 150, 'ms', 1),
      p('range_db', -60, 0, -15, 'dB', 0.5),
    ],
  },
  {
    name: 'desser',
    doc: 'desser',
    params: [
      p('freq', 1000, 16000, 6500, 'Hz', 10, { log: true }),
      p('freq_hi', 1000, 20000, 12000, 'Hz', 10, { log: true }),
      p('threshold_db', -60, 0, -22, 'dB', 0.5),
      p('ratio', 1, 20, 4, 'n:1', 0.1),
      p('attack_ms', 0.1, 100, 0.5, 'ms', 0.1, { log: true }),
      p('release_ms', 1, 1000, 50, 'ms', 1, { log: true }),
      p('range_db', -36, 0, -9, 'dB', 0.5),
      p('prog', 0, 1, 0, '', 0.01),
    ],
  },
  {
    name: 'comp',
    doc: 'comp',
    params: [
      p('threshold_db', -60, 0, -12, 'dB', 0.5),
      p('ratio', 1, 20, 2, 'n:1', 0.1),
      p('attack_ms', 0.1, 200, 30, 'ms', 0.1, { log: true }),
      p('release_ms', 5, 5000, 200, 'ms', 1, { log: true }),
      p('knee_db', 0, 24, 6, 'dB', 0.5),
      p('makeup_db', -12, 24, 0, 'dB', 0.5),
      p('sc_hp_hz', 0, 500, 0, 'Hz', 1),
      p('prog', 0, 1, 0, '', 0.01),
      { key: 'detector_mode', kind: 'choice', min: 0, max: 2, def: 0, unit: '', step: 1 },
    ],
  },
  {
    name: 'softclip',
    doc: 'softclip',
    params: [
      p('threshold_db', -24, 0, -2, 'dB', 0.1),
      p('ceiling_db', -12, 0, -0.5, 'dB', 0.1),
      p('knee', 0.1, 10, 1, '', 0.1),
    ],
  },
  {
    name: 'brickwall',
    doc: 'brickwall',
    params: [
      p('ceiling_db', -12, 0, -1, 'dB', 0.1),
      p('release_ms', 1, 1000, 80, 'ms', 1, { log: true }),
      p('attack_ms', 0.05, 50, 0.5, 'ms', 0.05, { log: true }),
      p('lookahead_ms', 0.1, 20, 1.5, 'ms', 0.1),
      { key: 'oversample', kind: 'flag', min: 0, max: 1, def: 1, unit: '', step: 1 },
    ],
  },
];

export const stageSpec = (name: string): StageSpec | undefined =>
  STAGES.find((s) => s.name === name || s.doc === name);

/** A stage object of a parameter document: "enabled" plus parameter keys. */
export type StageValues = { enabled: boolean; libdf_loaded?: boolean } & Record<
  string,
  number | boolean
>;

// ---- engine documents (live channel; some also REST) ----------------------------------------

export interface ParamsLane {
  device_in: string;
  device_out: string;
  running: boolean;
  error: string;
  in_channels: number;
  out_channels: number;
  model: string;
  model_loaded: string;
  bypassed: boolean;
  [stage: string]: unknown;
}

export interface ParamsDoc {
  type: 'hushwarden.params';
  model_dir: string;
  sample_rate: number;
  instances: number;
  max_instances: number;
  exclusive: boolean;
  api: string;
  libdf_built: boolean;
  lanes: ParamsLane[];
}

export interface DeviceInfo {
  id: number;
  name: string;
  input_channels: number;
  output_channels: number;
  is_default_input: boolean;
  is_default_output: boolean;
  current_sample_rate: number;
}

export interface DevicesLane {
  instance: number;
  input: string;
  output: string;
  running: boolean;
  error: string;
  stream_frames: number;
  xrun_underflows: number;
  xrun_overflows: number;
  resync_count: number;
  asrc_active: boolean;
  asrc_drift_ppm: number;
  asrc_fill_pct: number;
}

export interface DevicesDoc {
  type: 'hushwarden.devices.list';
  api: string;
  buffer_frames: number;
  asrc_mode: string;
  asrc_available: boolean;
  available_apis: string[];
  lanes: DevicesLane[];
  inputs: DeviceInfo[];
  outputs: DeviceInfo[];
}

export interface MeterLane {
  running: boolean;
  in_channels: number;
  out_channels: number;
  asrc_active: boolean;
  asrc_drift_ppm: number;
  asrc_fill_pct: number;
  in_peak_db: number;
  out_peak_db: number;
  in_momentary: number;
  in_integrated: number;
  out_momentary: number;
  out_integrated: number;
  df_active: boolean;
  df_snr_db: number;
  desser_gr_db: number;
  exp_gr_db: number;
  comp_gr_db: number;
  agc_trim_db: number;
  sc_peak_in_db: number;
  sc_peak_out_db: number;
  sc_reduction_db: number;
  bwl_gr_db: number;
  bwl_peak_tp_db: number;
  exp_sc_db: number;
  desser_sc_db: number;
  comp_sc_db: number;
  spec_in_db: number[];
  spec_out_db: number[];
  cb_mean_us?: number;
  cb_max_us?: number;
  cb_period_us?: number;
  dsp_load?: number;
  df_late_frames?: number;
}

export interface MetersTick {
  type: 'hushwarden.meters.tick';
  sample_rate: number;
  channels: number;
  format: string;
  exclusive: boolean;
  instances: number;
  lanes: MeterLane[];
}

export interface ChainOrderDoc {
  type: 'hushwarden.chain.order';
  default: string[];
  head: string[];
  tail: string[];
  instances: number;
  lanes: { instance: number; order: string[] }[];
}

export interface DeviceResult {
  type: 'hushwarden.device.result';
  instance: number;
  side: string;
  name: string;
  ok: boolean;
  error?: string;
}

export interface ApiResult {
  type: 'hushwarden.api.result';
  api: string;
  ok: boolean;
}

export interface PresetListDoc {
  type: 'hushwarden.preset.list';
  factory: { id: string; label: string; description: string }[];
  user: string[];
  active: string[];
  /**
   * Per instance: whether its parameters still equal what applying its active preset gives,
   * compared by the service (false when no preset is active). Missing from older services.
   */
  unchanged?: boolean[];
}

export interface PresetImportResult {
  type: 'hushwarden.preset.import.result';
  added: number;
  replaced: number;
  skipped: number;
}

/** The reply to a save, to its sender only. */
export interface PresetSaveResult {
  type: 'hushwarden.preset.save.result';
  name: string;
  instance: number;
  ok: boolean;
  /** ok: whether a stored preset of that name was replaced. */
  replaced?: boolean;
  /** Not ok: "empty name", "factory preset name", "presets unavailable" or "not stored". */
  error?: string;
}

export interface ClientInfo {
  id: string;
  ip: string;
  local: boolean;
}

export interface ClientsDoc {
  type?: 'clients';
  count: number;
  clients: ClientInfo[];
}

export interface LayoutDoc {
  type: 'hushwarden.layout';
  json: string | null;
}

/** Everything that can arrive on the live channel. */
export type LiveMessage =
  | { type: 'session.welcome'; pluginId: string }
  | { type: 'pong'; ts: number }
  | (ClientsDoc & { type: 'clients' })
  | ParamsDoc
  | DevicesDoc
  | MetersTick
  | ChainOrderDoc
  | DeviceResult
  | ApiResult
  | PresetListDoc
  | PresetImportResult
  | PresetSaveResult
  | LayoutDoc
  | StreamingDoc;

/** Everything the page sends on the live channel. */
export type LiveCommand =
  | { type: 'ping' }
  | { type: 'hushwarden.params.snapshot.request' }
  | { type: 'hushwarden.devices.list.request' }
  | { type: 'hushwarden.chain.order.request' }
  | { type: 'hushwarden.preset.list.request' }
  | { type: 'hushwarden.layout.request' }
  | { type: 'hushwarden.layout.save'; json: string }
  | { type: 'hushwarden.params.set'; instance: number; kind: StageName; key: string; value: number }
  | { type: 'hushwarden.enabled.set'; instance: number; kind: StageName; on: boolean }
  | { type: 'hushwarden.bypass.set'; instance: number; bypassed: boolean }
  | { type: 'hushwarden.chain.order.set'; instance: number; order: string[] }
  | { type: 'hushwarden.preset.apply'; instance: number; id: string }
  | { type: 'hushwarden.preset.save'; instance: number; name: string }
  | { type: 'hushwarden.preset.delete'; name: string }
  | { type: 'hushwarden.preset.import'; data: unknown };

// ---- REST replies ---------------------------------------------------------------------------

export interface OkReply {
  ok: boolean;
  error?: string;
  /** false: a setting change is in force but the service could not write it to its file. */
  saved?: boolean;
}

export interface MeReply {
  loginRequired: boolean;
  defaultPassword: boolean;
  authed: boolean;
  local: boolean;
  needsPassword: boolean;
}

export interface ModelsDoc {
  type: 'hushwarden.models.list';
  model_dir: string;
  lanes: { instance: number; model: string }[];
  models: string[];
}

export interface StreamingDoc {
  type: 'hushwarden.streaming';
  enabled: boolean;
  instances: { instance: number; running: boolean; error: string }[];
}

export interface AuditRow {
  id: number;
  key: string;
  kind: string;
  newValue: string;
  oldValue: string;
  reason: string;
  tsUtc: string;
  username: string;
}

export interface ManifestReply {
  ok: boolean;
  /** Whether feedback can be sent from this installation (missing from older services). */
  feedbackReady?: boolean;
  label: string;
  product: string;
  version: string;
  target: string;
  serial?: string;
}

export interface UpdateCheckReply {
  available: boolean;
  current: string;
  latest: string;
  url: string;
  sha256: string;
  error: string;
}

export interface PresetExportDoc {
  type: 'vantorell-hushwarden-presets';
  version: number;
  app: string;
  presets: Record<string, Record<string, StageValues>>;
}

export interface FeedbackRequest {
  displayName: string;
  fromEmail: string;
  subject: string;
  htmlBody: string;
}
