// The sparkline's drawing: a line of quadratic segments over index 0 … p − 1, values mapped into
// 0.08 … 0.92 of the height (largest on top), and the area under it.

export interface SparklinePaths {
  line: string;
  area: string;
  viewBox: string;
}

// Nothing below two samples.
export function sparklinePaths(data: number[]): SparklinePaths | null {
  const p = data.length;
  if (p < 2) return null;
  const lo = Math.min(...data);
  const hi = Math.max(...data);
  const range = Math.max(hi - lo, 0.000001);
  const y = (z: number) => 0.08 + (1 - (z - lo) / range) * 0.84;
  const parts = [`M 0 ${y(data[0])}`];
  for (let i = 1; i < p; i++) parts.push(`Q ${i - 0.5} ${y(data[i - 1])} ${i} ${y(data[i])}`);
  const line = parts.join(' ');
  return { line, area: `${line} L ${p - 1} 1 L 0 1 Z`, viewBox: `0 0 ${p - 1} 1` };
}

// One id per colour, shared by every sparkline drawn in it.
export const gradientId = (color: string) => `spark-grad-${color.replace('#', '')}`;

// The sample nearest to a pointer at `offset` pixels into a box `width` pixels wide.
export function readoutIndex(offset: number, width: number, count: number): number {
  const ratio = offset / Math.max(1, width);
  return Math.min(count - 1, Math.max(0, Math.round(ratio * (count - 1))));
}
