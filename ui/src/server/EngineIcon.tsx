import { Boxes, Gamepad2, Globe, Hammer, Server, Swords, type LucideIcon } from 'lucide-react';

// First match on the engine name in lower case.
const ENGINE_ICONS: [string[], LucideIcon][] = [
  [['minecraft'], Boxes],
  [['fivem'], Gamepad2],
  [['source', 'gmod'], Hammer],
  [['rust'], Swords],
  [['valheim', 'vrising'], Swords],
  [['palworld', 'ark'], Gamepad2],
  [['web', 'browser'], Globe],
];

export function engineIcon(engine: string): LucideIcon {
  const name = engine.toLowerCase();
  return ENGINE_ICONS.find(([parts]) => parts.some((p) => name.includes(p)))?.[1] ?? Server;
}

export function EngineIcon({ engine, size = 14 }: { engine: string; size?: number }) {
  const Icon = engineIcon(engine);
  return <Icon size={size} aria-hidden />;
}
