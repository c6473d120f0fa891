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

// One mod the back end could not check or install, and why.
export interface ModFailure {
  id: string;
  error: string;
}

export interface UpdateCheck {
  updates: string[];
  failed: ModFailure[];
}

export interface InstalledMod {
  id: string;
  fileName: string;
  folder: string;
}

export interface InstallResult {
  installed: InstalledMod[];
  failed: ModFailure[];
}

const modsWord = (count: number) => `${count} mod${count === 1 ? '' : 's'}`;

// "Sodium (HTTP 500); Lithium (…)", by the names of the list.
function failureList(failed: ModFailure[], mods: ModItem[]): string {
  const name = (id: string) => mods.find((m) => m.id === id)?.name ?? id;
  return failed.map((f) => `${name(f.id)} (${f.error})`).join('; ');
}

export const checkFailureText = (failed: ModFailure[], mods: ModItem[]) =>
  `Could not check ${modsWord(failed.length)}: ${failureList(failed, mods)}`;

// Whether a check with no failures covered every enabled Modrinth mod (one without a version is not looked up).
export const checkedEveryMod = (check: UpdateCheck, mods: ModItem[]) =>
  check.failed.length === 0 && mods.every((m) => !(m.enabled && isModrinth(m)) || m.version !== null);

// What Install Mods did, and where the client mods went.
export function installSummary(result: InstallResult, mods: ModItem[]): string {
  let text = `Installed ${modsWord(result.installed.length)}`;
  if (result.failed.length > 0) text += `, ${result.failed.length} failed: ${failureList(result.failed, mods)}`;
  const clientFolders = [
    ...new Set(result.installed.filter((i) => !mods.find((m) => m.id === i.id)?.mandatory).map((i) => i.folder)),
  ].filter((f) => f !== '');
  text += '.';
  if (clientFolders.length > 0) text += ` Client mods went to ${clientFolders.join(', ')}.`;
  return text;
}

// The list as reloaded, keeping the update marks of the mods not brought up to date since the check.
export function keepMarks(reloaded: ModItem[], before: ModItem[], broughtUp: string[]): ModItem[] {
  return reloaded.map((m) => {
    const due = before.find((b) => b.id === m.id)?.update_available === true && !broughtUp.includes(m.id);
    return due === m.update_available ? m : { ...m, update_available: due };
  });
}
