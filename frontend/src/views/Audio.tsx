// Engine-wide audio settings and each instance's input, output and model. Every change here is
// written to the configuration file by the service and so survives a restart.

import { useEffect, useState } from 'preact/hooks';
import type { DeviceInfo, ModelsDoc, OkReply } from '../protocol';
import { rest, type Reply } from '../rest';
import { instanceBadge, notify, offeredDevices, send, serverT, useStore, useT } from '../store';
import { Keep } from './Keep';

const BUFFERS = [32, 64, 128, 256, 512, 1024, 2048, 4096, 8192];

function deviceLabel(d: DeviceInfo, side: 'input' | 'output', t: ReturnType<typeof useT>): string {
  const ch = side === 'input' ? d.input_channels : d.output_channels;
  return `${d.name} [${t('audio.deviceDetail', { ch, rate: Math.round(d.current_sample_rate / 1000) })}]`;
}

export function Audio() {
  const t = useT();
  const devices = useStore((s) => s.devices);
  const params = useStore((s) => s.params);
  const runs = useStore((s) => s.run);
  const [models, setModels] = useState<ModelsDoc | null>(null);
  const [busy, setBusy] = useState(false);

  const loadModels = async () => {
    const r = await rest.models();
    if (r.status === 200) setModels(r.body);
  };
  useEffect(() => {
    void loadModels();
  }, [params?.lanes.map((l) => l.model).join('|')]);

  const run = async (action: () => Promise<Reply<OkReply>>) => {
    setBusy(true);
    const r = await action();
    setBusy(false);
    // A change the service could not write to its configuration file is in force until the
    // next start only: said so, never "saved".
    if (r.status === 200 && r.body.ok !== false) {
      const saved = r.body.saved !== false;
      notify(t(saved ? 'audio.saved' : 'audio.notSaved'), saved ? 'ok' : 'warn');
    } else if (r.status === 403) notify(t('common.adminOnly'), 'error');
    else notify(t('common.error', { e: serverT(r.body.error ?? r.status) }), 'error');
    void loadModels();
  };
  const reload = () => {
    send({ type: 'hushwarden.devices.list.request' });
    send({ type: 'hushwarden.params.snapshot.request' });
    void loadModels();
  };

  if (!devices || !params) return <p>{t('common.loading')}</p>;
  const count = devices.lanes.length;
  const apis = devices.available_apis.includes(devices.api) ? devices.available_apis : [devices.api, ...devices.available_apis];
  return (
    <>
      <h1>{t('audio.title')}</h1>
      <p class="note" role="note">
        {t('audio.persistNote')} <Keep kept />
      </p>
      <section class="card form-grid" aria-busy={busy}>
        <label for="audio-api">{t('audio.api')}</label>
        <select id="audio-api" value={devices.api} disabled={busy} onChange={(e) => run(() => rest.setApi((e.currentTarget as HTMLSelectElement).value))}>
          {apis.map((a) => (
            <option value={a}>{a}</option>
          ))}
        </select>
        <label for="audio-buffer">{t('audio.buffer')}</label>
        <select
          id="audio-buffer"
          value={String(devices.buffer_frames)}
          disabled={busy}
          onChange={(e) => run(() => rest.setBuffer(Number((e.currentTarget as HTMLSelectElement).value)))}
        >
          {(BUFFERS.includes(devices.buffer_frames) ? BUFFERS : [...BUFFERS, devices.buffer_frames].sort((a, b) => a - b)).map((b) => (
            <option value={String(b)}>{b}</option>
          ))}
        </select>
        <label for="audio-asrc">{t('audio.asrc')}</label>
        <select id="audio-asrc" value={devices.asrc_mode} disabled={busy} onChange={(e) => run(() => rest.setAsrc((e.currentTarget as HTMLSelectElement).value))}>
          {(['auto', 'on', 'off'] as const).map((m) => (
            <option value={m}>{t(`audio.asrc.${m}`)}</option>
          ))}
        </select>
        <label for="audio-count">{t('audio.count')}</label>
        <select
          id="audio-count"
          value={String(count)}
          disabled={busy}
          onChange={(e) => run(() => rest.setInstances(Number((e.currentTarget as HTMLSelectElement).value)))}
        >
          {Array.from({ length: params.max_instances || 8 }, (_, k) => (
            <option value={String(k + 1)}>{k + 1}</option>
          ))}
        </select>
        <span />
        <button class="start" onClick={reload}>
          {t('audio.reload')}
        </button>
      </section>
      <div class="strips">
        {devices.lanes.map((lane) => {
          const n = lane.instance;
          const model = models?.lanes.find((l) => l.instance === n)?.model ?? params.lanes[n - 1]?.model ?? '';
          const modelNames = models?.models ?? [];
          const badge = instanceBadge(runs[n - 1] ?? null);
          const running = !!runs[n - 1]?.running;
          return (
            <section class="card form-grid" aria-labelledby={`audio-${n}`} data-testid={`audio-${n}`}>
              <h2 id={`audio-${n}`} class="span">
                {t('common.instance', { n })}{' '}
                <span class={`badge ${badge?.ok ? 'ok' : 'bad'}`} data-testid={`audio-state-${n}`}>
                  {badge?.text ?? ''}
                </span>
              </h2>
              {(['input', 'output'] as const).map((side) => {
                // The service's own ports are left out: reading an instance's own output, or
                // another's, loops audio back into the service.
                const list = offeredDevices(side === 'input' ? devices.inputs : devices.outputs);
                // The snapshot carries every device change (REST and live channel alike); the
                // devices list is only re-sent for some of them.
                const snap = params.lanes[n - 1];
                const current = (side === 'input' ? snap?.device_in : snap?.device_out) ?? (side === 'input' ? lane.input : lane.output);
                const listed = !current || list.some((d) => d.name === current);
                return (
                  <>
                    <label for={`dev-${side}-${n}`}>{t(side === 'input' ? 'audio.input' : 'audio.output')}</label>
                    <select
                      id={`dev-${side}-${n}`}
                      value={current}
                      disabled={busy}
                      onChange={(e) => run(() => rest.setDevice(n, side, (e.currentTarget as HTMLSelectElement).value))}
                    >
                      <option value="">{t('audio.systemDefault')}</option>
                      {!listed ? <option value={current}>{current}</option> : null}
                      {list.map((d) => (
                        <option value={d.name}>{deviceLabel(d, side, t)}</option>
                      ))}
                    </select>
                  </>
                );
              })}
              <label for={`model-${n}`}>{t('audio.model')}</label>
              <select
                id={`model-${n}`}
                value={model}
                disabled={busy}
                onChange={(e) => run(() => rest.setModel(n, (e.currentTarget as HTMLSelectElement).value))}
              >
                <option value="">{t('audio.noModel')}</option>
                {model && !modelNames.includes(model) ? <option value={model}>{model}</option> : null}
                {modelNames.map((m) => (
                  <option value={m}>{m}</option>
                ))}
              </select>
              {running ? (
                <p class="span muted small" data-testid={`audio-stats-${n}`}>
                  {lane.stream_frames ? `${t('words.frames', { n: lane.stream_frames })} · ` : ''}
                  {t('audio.xruns', { u: lane.xrun_underflows, o: lane.xrun_overflows })}
                  {lane.asrc_active
                    ? ` · ${t('audio.asrcActive', { d: lane.asrc_drift_ppm.toFixed(1), f: lane.asrc_fill_pct.toFixed(0) })}`
                    : ''}
                </p>
              ) : null}
            </section>
          );
        })}
      </div>
    </>
  );
}
