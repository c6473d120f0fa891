import { Download, Package } from 'lucide-react';

import { useCssVars } from '../theme/useCssVars';
import { SourceBadge, TypeBadge } from './badges';
import { isModrinth, MUTED, type ModItem } from './modList';
import { SmallToggle } from './SmallToggle';

export const OPTIONAL_LABEL = 'Optional: Resource Packs & Extras';

interface ModRowProps {
  mod: ModItem;
  isLast: boolean;
  showOptionalLabel: boolean;
  accent: string;
  downloading: boolean;
  toggling: boolean;
  onDownload: (mod: ModItem) => void;
  onToggle: (mod: ModItem, enabled: boolean) => void;
}

export function ModRow({ mod, isLast, showOptionalLabel, accent, downloading, toggling, onDownload, onToggle }: ModRowProps) {
  const icon = useCssVars<HTMLSpanElement>({ '--pkg-color': mod.enabled ? accent : MUTED });
  return (
    <>
      {showOptionalLabel && <div className="mods-section-label-optional">{OPTIONAL_LABEL}</div>}
      <div
        role="row"
        aria-label={mod.name}
        className={`mods-grid mods-row${isLast ? '' : ' kv-row-divider-soft'}${mod.enabled ? '' : ' mods-row-off'}`}
      >
        <div role="cell" className="mods-cell-name">
          <span ref={icon} className="mod-pkg-icon">
            <Package size={12} />
          </span>
          <span className="mods-name">{mod.name}</span>
          {mod.update_available && (
            <span className="upd-chip">
              <Download size={9} />
              UPDATE
            </span>
          )}
        </div>
        <div role="cell">
          <TypeBadge type={mod.type} />
        </div>
        <div role="cell">
          <SourceBadge source={mod.source} />
        </div>
        <div role="cell" className="mods-version" title={mod.version ?? undefined}>
          {mod.version ?? '-'}
        </div>
        <div role="cell" className="mods-cell-end">
          {isModrinth(mod) && (
            <button
              type="button"
              className="mods-download-btn"
              title="Download from Modrinth"
              aria-label="Download from Modrinth"
              disabled={downloading}
              onClick={(e) => {
                e.stopPropagation();
                onDownload(mod);
              }}
            >
              <Download size={13} className={downloading ? 'animate-spin' : undefined} />
            </button>
          )}
        </div>
        <div role="cell" className="mods-cell-end">
          {mod.mandatory ? (
            <span className="mods-req">REQ</span>
          ) : (
            <SmallToggle value={mod.enabled} disabled={toggling} onChange={(v) => onToggle(mod, v)} label={mod.name} />
          )}
        </div>
      </div>
    </>
  );
}
