// Whether a setting outlives a restart of the service, shown next to its control: "kept" for
// what the service writes to its configuration file, "until restart" for what lives in the
// running engine only. The rule behind it is stated once, in the tag's title and the manual.

import { useT } from '../store';

export function Keep(props: { kept: boolean; note?: string }) {
  const t = useT();
  const text = props.kept ? t('truth.kept') : t('truth.untilRestart');
  const title = props.note ?? (props.kept ? t('truth.keptTitle') : t('truth.untilRestartTitle'));
  return (
    <span class={`keep ${props.kept ? 'kept' : 'transient'}`} title={title} data-keep={props.kept ? 'kept' : 'until-restart'}>
      {text}
      <span class="sr-only"> — {title}</span>
    </span>
  );
}
