// The frame: header with the connection state, language and manual; navigation; the view of
// the current route; notices.

import { useEffect, useState } from 'preact/hooks';
import { manualHref, manualLang } from '../i18n';
import { rest } from '../rest';
import { refreshMe, send, useStore, useT } from '../store';
import { About } from './About';
import { Audio } from './Audio';
import { Audit } from './Audit';
import { Clients } from './Clients';
import { ConfirmHost } from './Confirm';
import { Feedback } from './Feedback';
import { Instance } from './Instance';
import { LangSwitch } from './LangSwitch';
import { Login } from './Login';
import { Overview } from './Overview';
import { Password } from './Password';
import { Presets } from './Presets';
import { Update } from './Update';

const NAV = ['overview', 'instance', 'audio', 'presets', 'clients', 'audit', 'update', 'feedback', 'about', 'password'] as const;

function ConnectionState() {
  const t = useT();
  const conn = useStore((s) => s.conn);
  return (
    <span class={`conn ${conn}`} role="status" aria-live="polite" data-testid="conn">
      <span class="dot" aria-hidden="true" />
      {t(`conn.${conn}`)}
    </span>
  );
}

function Notices() {
  const notices = useStore((s) => s.notices);
  return (
    <div class="notices" aria-live="polite">
      {notices.map((n) => (
        <div class={`notice ${n.kind}`} role={n.kind === 'ok' ? 'status' : 'alert'}>
          {n.text}
        </div>
      ))}
    </div>
  );
}

function View() {
  const route = useStore((s) => s.route);
  const [view, arg, arg2] = route;
  useEffect(() => {
    if (view === 'instance') send({ type: 'hushwarden.chain.order.request' });
    window.scrollTo(0, 0);
  }, [view, arg]);
  switch (view) {
    case 'instance': {
      // Keyed by the instance: moving to another one mounts a fresh view, with no state of
      // the one before.
      const n = Number(arg ?? 1) || 1;
      return <Instance key={n} n={n} />;
    }
    case 'audio':
      return <Audio />;
    case 'presets': {
      const saveFor = arg === 'save' ? Number(arg2) || 1 : undefined;
      return <Presets key={saveFor ?? 0} saveFor={saveFor} />;
    }
    case 'clients':
      return <Clients />;
    case 'audit':
      return <Audit />;
    case 'update':
      return <Update />;
    case 'feedback':
      return <Feedback />;
    case 'about':
      return <About />;
    case 'password':
      return <Password />;
    default:
      return <Overview />;
  }
}

export function App() {
  const t = useT();
  const me = useStore((s) => s.me);
  const manual = useStore((s) => manualLang(s.lang, s.langChosen));
  const view = useStore((s) => s.route[0]);
  const [menuOpen, setMenuOpen] = useState(false);
  const [checked, setChecked] = useState(false);
  useEffect(() => {
    void refreshMe().then(() => setChecked(true));
  }, []);
  useEffect(() => setMenuOpen(false), [view]);
  if (!checked) return null;
  if (!me?.authed) return <Login />;
  return (
    <>
      {/* The page's routes live in the URL's fragment, so the link must not set it: it moves
          the focus to the main content of the view that is open and leaves the route alone. */}
      <a
        class="skip"
        href="#main"
        onClick={(e) => {
          e.preventDefault();
          const main = document.getElementById('main');
          main?.focus();
          main?.scrollIntoView({ block: 'start' });
        }}
      >
        {t('nav.skip')}
      </a>
      <header class="top">
        <a class="brand" href="#/overview">
          <img src="/hushwarden.svg" alt="" width="28" height="28" />
          <span>Hushwarden</span>
        </a>
        <ConnectionState />
        <span class="spacer" />
        <a class="manual" href={manualHref(manual)} hreflang={manual} target="_blank" rel="noopener">
          {t('nav.manual')}
        </a>
        <LangSwitch />
        {!me.local ? (
          <button class="link" onClick={() => void rest.logout().then(refreshMe)}>
            {t('login.logout')}
          </button>
        ) : null}
        <button class="menu-button" aria-expanded={menuOpen} aria-controls="nav" onClick={() => setMenuOpen(!menuOpen)}>
          {t('nav.menu')}
        </button>
      </header>
      <div class="layout">
        <nav id="nav" class={menuOpen ? 'open' : ''} aria-label={t('nav.menu')}>
          <ul>
            {NAV.map((v) => (
              <li>
                <a href={`#/${v === 'instance' ? 'instance/1' : v}`} aria-current={view === v ? 'page' : undefined}>
                  {t(`nav.${v}`)}
                </a>
              </li>
            ))}
          </ul>
        </nav>
        <main id="main" tabIndex={-1}>
          <View />
        </main>
      </div>
      <Notices />
      <ConfirmHost />
    </>
  );
}
