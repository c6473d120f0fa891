// The maker's addresses, settings of the build (QUILM_SITE_URL, QUILM_COMPANY_URL, QUILM_CONTACT_ADDRESS);
// the site and company default to the maker's host in the page's security policy.

declare const __QUILM_SITE_URL__: string;
declare const __QUILM_COMPANY_URL__: string;
declare const __QUILM_CONTACT_ADDRESS__: string;

export const SITE_URL = __QUILM_SITE_URL__.replace(/\/+$/, '');
export const SITE_HOST = new URL(SITE_URL).host;
export const COMPANY_URL = __QUILM_COMPANY_URL__.replace(/\/+$/, '');
export const CONTACT_ADDRESS = __QUILM_CONTACT_ADDRESS__;

// A page of the maker's site; `path` starts with "/" and is already encoded.
export function siteUrl(path: string): string {
  return SITE_URL + path;
}

export function companyUrl(path: string): string {
  return COMPANY_URL + path;
}
