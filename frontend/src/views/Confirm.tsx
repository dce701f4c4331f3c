// The page's own confirmation: a modal alert dialog that names what an action will do before it
// takes audio off air or locks people out. The browser's modal <dialog> keeps the rest of the
// page inert and the keyboard inside; the focus starts on "Cancel" (the safe answer), Escape
// cancels, and the focus returns to the control that asked.

import { useEffect, useRef } from 'preact/hooks';
import { answerConfirm, useStore, useT } from '../store';

export function ConfirmHost() {
  const t = useT();
  const request = useStore((s) => s.confirm);
  const dialog = useRef<HTMLDialogElement>(null);
  const cancel = useRef<HTMLButtonElement>(null);

  useEffect(() => {
    const d = dialog.current;
    if (!d || !request) return;
    const asker = document.activeElement as HTMLElement | null;
    if (!d.open) d.showModal();
    cancel.current?.focus();
    return () => {
      if (d.open) d.close();
      asker?.focus();
    };
  }, [request]);

  if (!request) return null;
  return (
    <dialog
      ref={dialog}
      class="confirm"
      role="alertdialog"
      aria-modal="true"
      aria-labelledby="confirm-title"
      aria-describedby="confirm-body"
      data-testid="confirm"
      // Escape: the browser cancels the dialog; that is the user's "no".
      onCancel={(e) => {
        e.preventDefault();
        answerConfirm(false);
      }}
    >
      <h2 id="confirm-title">{request.title}</h2>
      <div id="confirm-body">
        {request.lines.map((line) => (
          <p>{line}</p>
        ))}
      </div>
      <div class="buttons">
        <button ref={cancel} type="button" onClick={() => answerConfirm(false)}>
          {t('common.cancel')}
        </button>
        <button type="button" class="danger" onClick={() => answerConfirm(true)}>
          {request.action}
        </button>
      </div>
    </dialog>
  );
}
