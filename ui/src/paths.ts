// Routes and site links built from ids and names: each segment is encoded, so "a/../b" stays one segment.
import { siteUrl } from './site';

export const segment = (value: string) => encodeURIComponent(value);

export const serverPath = (id: string) => `/servers/${segment(id)}`;
export const serverModsPath = (id: string) => `${serverPath(id)}/mods`;
export const serverConsolePath = (id: string) => `${serverPath(id)}/console`;
export const profileUrl = (username: string) => siteUrl(`/users/${segment(username)}`);

// The server id of a path under "/servers/", decoded; null elsewhere.
export function currentServerId(pathname: string): string | null {
  const prefix = '/servers/';
  if (!pathname.startsWith(prefix)) return null;
  const raw = pathname.slice(prefix.length).split('/', 1)[0];
  if (!raw) return null;
  try {
    return decodeURIComponent(raw);
  } catch {
    return raw;
  }
}
