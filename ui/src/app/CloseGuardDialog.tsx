import { TriangleAlert } from 'lucide-react';

interface CloseGuardDialogProps {
  names: string[];
  onCancel: () => void;
  onQuit: () => void;
}

// Asked when the window is told to close while servers run.
export function CloseGuardDialog({ names, onCancel, onQuit }: CloseGuardDialogProps) {
  return (
    <div className="kv-modal-scrim">
      <div className="kv-modal-box" role="alertdialog" aria-modal="true" aria-labelledby="close-guard-title">
        <div className="mb-3 flex items-center gap-2.5">
          <TriangleAlert size={18} className="close-guard-icon" aria-hidden />
          <h2 id="close-guard-title" className="m-0 text-[15px] font-semibold">
            Servers still running
          </h2>
        </div>
        <p className="m-0 mb-5 text-[13px] leading-relaxed text-kv-text/80">
          <strong>{names.join(', ')}</strong> will keep running as a background process. Quit anyway?
        </p>
        <div className="flex justify-end gap-2">
          <button type="button" className="kv-btn kv-btn-ghost" onClick={onCancel}>
            Cancel
          </button>
          <button type="button" className="kv-btn kv-btn-danger" onClick={onQuit}>
            Quit
          </button>
        </div>
      </div>
    </div>
  );
}
