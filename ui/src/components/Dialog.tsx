import { X } from 'lucide-react';
import { useId, type ReactNode } from 'react';

import { useCssVars } from '../theme/useCssVars';

export interface DialogProps {
  title: ReactNode;
  onClose: () => void;
  children: ReactNode;
  actions?: ReactNode;
  // The panel's width in pixels; it never exceeds 92 % of the window.
  width?: number;
  // Disables the header's close button (while the dialog's work runs).
  closeDisabled?: boolean;
}

// The shared dialog frame: a backdrop whose click closes, a centred scrolling panel labelled by its
// heading, a "Close" button in the header and the actions at the bottom right.
export function Dialog({ title, onClose, children, actions, width, closeDisabled }: DialogProps) {
  const titleId = useId();
  const panelRef = useCssVars<HTMLDivElement>({ '--kv-dialog-width': width ? `${width}px` : null });
  return (
    <div
      className="kv-dialog-backdrop"
      data-testid="dialog-backdrop"
      onClick={(e) => {
        if (e.target === e.currentTarget) onClose();
      }}
    >
      <div ref={panelRef} className="kv-dialog" role="dialog" aria-modal="true" aria-labelledby={titleId}>
        <div className="kv-dialog-header">
          <h2 id={titleId} className="kv-dialog-title">
            {title}
          </h2>
          <button
            type="button"
            className="kv-winbtn"
            aria-label="Close"
            title="Close"
            disabled={closeDisabled}
            onClick={onClose}
          >
            <X size={16} />
          </button>
        </div>
        <div className="kv-dialog-body">{children}</div>
        {actions && <div className="kv-dialog-actions">{actions}</div>}
      </div>
    </div>
  );
}
