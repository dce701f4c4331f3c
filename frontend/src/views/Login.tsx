// The page a browser on another machine meets: a login form, or the notice that a password must
// first be set on the machine itself.

import { useState } from 'preact/hooks';
import { rest } from '../rest';
import { refreshMe, serverT, useStore, useT } from '../store';
import { LangSwitch } from './LangSwitch';

export function Login() {
  const t = useT();
  const me = useStore((s) => s.me);
  const [pw, setPw] = useState('');
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const submit = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    const r = await rest.login(pw);
    setBusy(false);
    if (r.status === 200 && r.body.ok) {
      setPw('');
      await refreshMe();
    } else if (r.body.needsPassword) setError(t('login.needsPassword'));
    else setError(r.status === 401 ? t('login.wrong') : t('common.error', { e: serverT(r.body.error ?? r.status) }));
  };
  return (
    <main class="login" id="main">
      <div class="card">
        <div class="brand">
          <img src="/hushwarden.svg" alt="" width="40" height="40" />
          <span>Hushwarden</span>
          <LangSwitch />
        </div>
        <h1>{t('login.title')}</h1>
        {me?.needsPassword ? (
          <p class="note" role="alert" data-testid="needs-password">
            {t('login.needsPassword')}
          </p>
        ) : (
          <form onSubmit={submit} class="form-grid">
            <label for="login-pw">{t('login.password')}</label>
            <input id="login-pw" type="password" autoComplete="current-password" autoFocus value={pw} onInput={(e) => setPw((e.currentTarget as HTMLInputElement).value)} />
            {error ? (
              <p class="error span" role="alert">
                {error}
              </p>
            ) : null}
            <span />
            <button type="submit" class="primary" disabled={busy}>
              {t('login.submit')}
            </button>
          </form>
        )}
      </div>
    </main>
  );
}
