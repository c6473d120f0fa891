// Mod items as list_mods sends them.
import type { ModItem } from '../mods/modList';

export function mod(id: string, overrides: Partial<ModItem> = {}): ModItem {
  return {
    id,
    name: id,
    type: 'mod',
    source: 'modrinth',
    enabled: true,
    version: '1.0.0',
    update_available: false,
    mandatory: false,
    category: null,
    ...overrides,
  };
}
