// A server's declared mods as list_mods sends them, and what the mod manager derives from the list.

export interface ModItem {
  id: string;
  name: string;
  type: string;
  source: string;
  enabled: boolean;
  version: string | null;
  update_available: boolean;
  mandatory: boolean;
  category: string | null;
}

export const MUTED = 'rgb(var(--kv-muted))';
export const NO_ACCENT = '#7c3aed';
export const NO_DOWNLOADABLE_MODS = 'No downloadable mods (only Modrinth mods can be auto-installed)';

export const isModrinth = (mod: Pick<ModItem, 'source'>) => mod.source.toLowerCase() === 'modrinth';

export interface ModCounts {
  enabled: number;
  total: number;
  updates: number;
  modrinthReady: boolean;
}

export function modCounts(mods: ModItem[]): ModCounts {
  return {
    enabled: mods.filter((m) => m.enabled).length,
    total: mods.length,
    updates: mods.filter((m) => m.update_available).length,
    modrinthReady: mods.some((m) => m.enabled && isModrinth(m)),
  };
}

export const updatesText = (count: number) => `· ${count} update${count === 1 ? '' : 's'} available`;

export interface SectionLabels {
  // "Required" under the table header
  required: boolean;
  // per row: "Optional: Resource Packs & Extras" in front of it
  optionalBefore: boolean[];
}

export function sectionLabels(mods: ModItem[]): SectionLabels {
  return {
    required: mods.some((m) => m.mandatory) && mods.some((m) => !m.mandatory),
    optionalBefore: mods.map((m, i) => i > 0 && !m.mandatory && mods[i - 1].mandatory),
  };
}

const TYPE_COLORS: Record<string, string> = {
  framework: '#7c3aed',
  hybrid: '#06b6d4',
  plugin: '#3b82f6',
  mod: MUTED,
  core: '#f59e0b',
};

const SOURCE_COLORS: Record<string, string> = {
  modrinth: '#1bd96a',
  curseforge: '#f16436',
  steam: '#1b9aea',
  github: '#e2e8f0',
  nexusmods: '#d97706',
  forge: '#a78bfa',
  fabric: '#4ade80',
};

const lookup = (table: Record<string, string>, key: string) => (Object.hasOwn(table, key) ? table[key] : MUTED);

export const typeColor = (type: string) => lookup(TYPE_COLORS, type.toLowerCase());

// Text, background and border of a source badge; the fallback colour takes no alpha suffix, so its
// background and border come out as no colour at all.
export function sourceColors(source: string) {
  const color = lookup(SOURCE_COLORS, source.toLowerCase());
  return { text: color, background: `${color}18`, border: `${color}30` };
}

export const capitalised = (text: string) => text.charAt(0).toUpperCase() + text.slice(1);
