// Set, change or remove the UI password that remote browsers need.

import { useState } from 'preact/hooks';
import { rest } from '../rest';
import { notify, refreshMe, serverT, useStore, useT } from '../store';

export function Password() {
  const t = useT();
  const me = useStore((s) => s.me);
  const [pw, setPw] = useState('');
  const [again, setAgain] = useState('');
  const [busy, setBusy] = useState(false);
  const submit = async (text: string) => {
    setBusy(true);
    const r = await rest.password(text);
    setBusy(false);
    if (r.status === 200 && r.body.ok) {
      notify(`${t(text ? 'password.saved' : 'password.cleared')} ${t('password.relogin')}`);
      setPw('');
      setAgain('');
      await refreshMe();
    } else notify(t('common.error', { e: serverT(r.body.error ?? r.status) }), 'error');
  };
  return (
    <>
      <h1>{t('password.title')}</h1>
      <section class="card">
        <p data-testid="password-state">{me?.loginRequired ? t('password.isSet') : t('password.notSet')}</p>
        <form
          class="form-grid"
          onSubmit={(e) => {
            e.preventDefault();
            if (pw !== again) notify(t('password.mismatch'), 'error');
            else if (pw) void submit(pw);
          }}
        >
          <label for="pw-new">{t('password.new')}</label>
          <input id="pw-new" type="password" autoComplete="new-password" value={pw} onInput={(e) => setPw((e.currentTarget as HTMLInputElement).value)} />
          <label for="pw-again">{t('password.repeat')}</label>
          <input id="pw-again" type="password" autoComplete="new-password" value={again} onInput={(e) => setAgain((e.currentTarget as HTMLInputElement).value)} />
          <span />
          <span class="buttons">
            <button type="submit" class="primary" disabled={busy || !pw}>
              {me?.loginRequired ? t('password.change') : t('password.set')}
            </button>
            {me?.loginRequired ? (
              <button type="button" class="danger" disabled={busy} onClick={() => submit('')}>
                {t('password.clear')}
              </button>
            ) : null}
          </span>
        </form>
      </section>
    </>
  );
}
