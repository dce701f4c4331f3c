// Product, version, build target and machine serial from the manifest.

import { useStore, useT } from '../store';

export function About() {
  const t = useT();
  const m = useStore((s) => s.manifest);
  return (
    <>
      <h1>{t('about.title')}</h1>
      <section class="card about">
        <img src="/hushwarden.svg" alt="" width="64" height="64" />
        {m ? (
          <dl data-testid="manifest">
            <dt>{t('about.product')}</dt>
            <dd>{m.label}</dd>
            <dt>{t('about.version')}</dt>
            <dd>{m.version}</dd>
            <dt>{t('about.target')}</dt>
            <dd>{m.target}</dd>
            {m.serial ? (
              <>
                <dt>{t('about.serial')}</dt>
                <dd class="mono">{m.serial}</dd>
              </>
            ) : null}
          </dl>
        ) : (
          <p>{t('common.loading')}</p>
        )}
      </section>
      <section class="card makers">
        <img src="/vantorell.svg" alt="Vantorell" height="32" />
        <img src="/quillbrand.svg" alt="Quillbrand" height="32" />
        <p class="muted">{t('about.maker')}</p>
      </section>
    </>
  );
}
