// Pages of the maker's sites that the server page opens; failures of the opener are ignored.
import { segment } from '../paths';
import { openUrl } from '../shell';
import { companyUrl, siteUrl } from '../site';
import { serverSlug } from './heroRules';

export const updatesUrl = () => siteUrl('/updates');
export const serverUpdatesUrl = (id: string) => siteUrl(`/updates?server=${segment(id)}`);
export const communityUrl = (displayName: string) => siteUrl(`/servers/${segment(serverSlug(displayName))}`);
export const pellivarUrl = () => companyUrl('/pellivar/');

export function openQuietly(url: string | null | undefined): void {
  if (!url) return;
  openUrl(url).catch(() => {});
}
