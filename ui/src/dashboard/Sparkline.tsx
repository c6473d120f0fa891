import { useState, type MouseEvent } from 'react';

import { useCssVars } from '../theme/useCssVars';
import { gradientId, readoutIndex, sparklinePaths } from './sparkline';

interface HoverPoint {
  x: number;
  value: number;
}

function Readout({ point }: { point: HoverPoint }) {
  const ref = useCssVars<HTMLDivElement>({ '--tip-x': `${point.x}px` });
  return (
    <div ref={ref} className="dash-tooltip dash-tooltip-pos" role="tooltip">
      {point.value.toFixed(1)}
    </div>
  );
}

export function Sparkline({ data, color }: { data: number[]; color: string }) {
  const [hover, setHover] = useState<HoverPoint | null>(null);
  const paths = sparklinePaths(data);
  if (!paths) return null;
  const id = gradientId(color);

  const onMove = (e: MouseEvent<SVGSVGElement>) => {
    const box = e.currentTarget.getBoundingClientRect();
    const x = e.clientX - box.left;
    setHover({ x, value: data[readoutIndex(x, box.width, data.length)] });
  };

  return (
    <div className="dash-sparkline">
      <svg
        width="100%"
        height={28}
        viewBox={paths.viewBox}
        preserveAspectRatio="none"
        onMouseMove={onMove}
        onMouseLeave={() => setHover(null)}
      >
        <defs>
          <linearGradient id={id} x1="0" y1="0" x2="0" y2="1">
            <stop offset="0%" stopColor={color} stopOpacity={0.25} />
            <stop offset="100%" stopColor={color} stopOpacity={0} />
          </linearGradient>
        </defs>
        <path d={paths.area} fill={`url(#${id})`} stroke="none" vectorEffect="non-scaling-stroke" />
        <path d={paths.line} fill="none" stroke={color} strokeWidth={1.5} vectorEffect="non-scaling-stroke" />
      </svg>
      {hover && <Readout point={hover} />}
    </div>
  );
}
