// Factory and user presets: apply to an instance, save an instance as a preset, delete, export
// all user presets as a file and import such a file.

import { useState } from 'preact/hooks';
import { stageSpec } from '../protocol';
import { getState, isFactoryName, notify, presetDescription, presetLabel, send, useStore, useT } from '../store';

const isObject = (v: unknown): v is Record<string, unknown> => !!v && typeof v === 'object' && !Array.isArray(v);

/**
 * Whether a file's JSON can hold presets: an export file of this service, or an object with at
 * least one member that is a preset document (an object naming a stage of the chain). Any
 * other JSON file is not offered to the service.
 */
function holdsPresets(data: unknown): boolean {
  if (!isObject(data)) return false;
  if (data.type === 'vantorell-hushwarden-presets') return true;
  const container = isObject(data.presets) ? data.presets : data;
  return Object.values(container).some((v) => isObject(v) && Object.keys(v).some((k) => !!stageSpec(k)));
}

export function Presets(props: { saveFor?: number }) {
  const t = useT();
  const presets = useStore((s) => s.presets);
  const count = useStore((s) => s.params?.lanes.length ?? 1);
  const [target, setTarget] = useState(props.saveFor ?? 1);
  const [name, setName] = useState('');
  if (!presets) return <p>{t('common.loading')}</p>;

  const apply = (id: string) => {
    send({ type: 'hushwarden.preset.apply', id, instance: target });
    notify(t('presets.applied', { p: presetLabel(getState(), id), n: target }));
  };
  const save = (e: Event) => {
    e.preventDefault();
    const clean = name.trim();
    if (!clean) return;
    const s = getState();
    if (isFactoryName(s, clean)) {
      notify(t('presets.reservedName'), 'error');
      return;
    }
    // Saving over a stored preset replaces it for every instance that shows it: ask first.
    if (s.presets?.user.includes(clean)) {
      const elsewhere = s.presets.active.flatMap((a, k) => (a === clean && k + 1 !== target ? [k + 1] : []));
      const question = elsewhere.length
        ? t('truth.overwriteActive', { p: clean, n: elsewhere.join(', ') })
        : t('truth.overwriteConfirm', { p: clean });
      if (!window.confirm(question)) return;
    }
    // The service answers with the outcome, which the notice shows.
    send({ type: 'hushwarden.preset.save', name: clean, instance: target });
    setName('');
  };
  const remove = (p: string) => {
    if (window.confirm(t('presets.deleteConfirm', { p }))) send({ type: 'hushwarden.preset.delete', name: p });
  };
  const importFile = async (e: Event) => {
    const input = e.currentTarget as HTMLInputElement;
    const file = input.files?.[0];
    input.value = '';
    if (!file) return;
    try {
      const data: unknown = JSON.parse(await file.text());
      if (!holdsPresets(data)) throw new Error('no presets');
      send({ type: 'hushwarden.preset.import', data });
    } catch {
      notify(t('presets.importBad'), 'error');
    }
  };

  return (
    <>
      <h1>{t('presets.title')}</h1>
      <p class="note" role="note">
        {t('presets.keepNote')}
      </p>
      <section class="card form-grid">
        <label for="preset-target">{t('presets.applyTo')}</label>
        <select id="preset-target" value={String(target)} onChange={(e) => setTarget(Number((e.currentTarget as HTMLSelectElement).value))}>
          {Array.from({ length: count }, (_, k) => (
            <option value={String(k + 1)}>{t('common.instance', { n: k + 1 })}</option>
          ))}
        </select>
        <span class="span muted small">
          {t('presets.active')}:{' '}
          {presets.active.map((a, k) => `${k + 1}: ${a ? presetLabel(getState(), a) : '–'}`).join(' · ')}
        </span>
      </section>
      <section class="card">
        <h2>{t('presets.factory')}</h2>
        <ul class="preset-list">
          {presets.factory.map((f) => (
            <li data-testid={`preset-${f.id}`} class={presets.active[target - 1] === f.id ? 'active' : ''}>
              <div>
                <strong>{presetLabel(getState(), f.id)}</strong>
                <p class="muted small">{presetDescription(getState(), f.id)}</p>
              </div>
              <button onClick={() => apply(f.id)}>{t('common.apply')}</button>
            </li>
          ))}
        </ul>
      </section>
      <section class="card">
        <h2>{t('presets.user')}</h2>
        {presets.user.length === 0 ? <p class="muted">{t('presets.noUser')}</p> : null}
        <ul class="preset-list">
          {presets.user.map((u) => (
            <li data-testid={`user-preset-${u}`} class={presets.active[target - 1] === u ? 'active' : ''}>
              <strong>{u}</strong>
              <span class="buttons">
                <button onClick={() => apply(u)}>{t('common.apply')}</button>
                <button class="danger" onClick={() => remove(u)}>
                  {t('common.delete')}
                </button>
              </span>
            </li>
          ))}
        </ul>
        <form class="inline-form" onSubmit={save}>
          <label for="preset-name">{t('presets.saveAs', { n: target })}</label>
          <input id="preset-name" value={name} placeholder={t('presets.name')} onInput={(e) => setName((e.currentTarget as HTMLInputElement).value)} />
          <button type="submit" class="primary" disabled={!name.trim()}>
            {t('common.save')}
          </button>
        </form>
        <div class="buttons">
          <a class="button-link" href="/api/presets" download="hushwarden.json" data-testid="preset-export">
            {t('presets.export')}
          </a>
          <label class="button-link file">
            {t('presets.import')}
            <input type="file" accept="application/json,.json" onChange={importFile} data-testid="preset-import" />
          </label>
        </div>
      </section>
    </>
  );
}
