import { LANGS } from '../i18n';
import { setLang, useStore, useT } from '../store';

export function LangSwitch() {
  const t = useT();
  const lang = useStore((s) => s.lang);
  return (
    <select class="lang" aria-label={t('lang.label')} value={lang} onChange={(e) => setLang((e.currentTarget as HTMLSelectElement).value as never)}>
      {LANGS.map((l) => (
        <option value={l}>{l.toUpperCase()}</option>
      ))}
    </select>
  );
}
