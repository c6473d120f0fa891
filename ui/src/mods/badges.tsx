import { useCssVars } from '../theme/useCssVars';
import { capitalised, sourceColors, typeColor } from './modList';

export function TypeBadge({ type }: { type: string }) {
  const ref = useCssVars<HTMLSpanElement>({ '--type-color': typeColor(type) });
  return (
    <span ref={ref} className="mod-badge mod-type-badge">
      {capitalised(type)}
    </span>
  );
}

export function SourceBadge({ source }: { source: string }) {
  const colors = sourceColors(source);
  const ref = useCssVars<HTMLSpanElement>({ '--src-color': colors.text, '--src-bg': colors.background, '--src-border': colors.border });
  return (
    <span ref={ref} className="mod-badge mod-source-badge">
      {source.toUpperCase()}
    </span>
  );
}
