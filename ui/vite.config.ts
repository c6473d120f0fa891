import { readFileSync } from 'node:fs';

import tailwindcss from '@tailwindcss/vite';
import { defineConfig } from 'vitest/config';

// The maker's host: the first HTTPS host the page's security policy lets it connect to.
function policyHost(): string {
  const app = JSON.parse(readFileSync(new URL('../config/app.json', import.meta.url), 'utf8'));
  const sources: string = app?.app?.security?.csp?.['connect-src'] ?? '';
  const host = sources.split(/\s+/).find((s) => /^https:\/\/[^/]+/.test(s));
  if (!host) throw new Error('config/app.json: connect-src names no https:// host of the maker');
  return host;
}

function httpsAddress(name: string, value: string): string {
  if (!/^https:\/\/[^/]/.test(value) || !URL.canParse(value)) throw new Error(`${name} must be an https:// address: ${value}`);
  return value;
}

const site = httpsAddress('QUILM_SITE_URL', process.env.QUILM_SITE_URL || policyHost());
const company = httpsAddress('QUILM_COMPANY_URL', process.env.QUILM_COMPANY_URL || site);
const contact = process.env.QUILM_CONTACT_ADDRESS || `contact@${new URL(site).hostname}`;

export default defineConfig({
  plugins: [tailwindcss()],
  esbuild: { jsx: 'automatic' },
  define: {
    __QUILM_SITE_URL__: JSON.stringify(site),
    __QUILM_COMPANY_URL__: JSON.stringify(company),
    __QUILM_CONTACT_ADDRESS__: JSON.stringify(contact),
  },
  build: {
    // Every file stays a file of its own: the asset table embeds exactly what the build writes.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    target: 'es2022',
    rollupOptions: {
      // lucide-react marks its modules "use client", which means nothing in this bundle.
      onwarn(warning, warn) {
        if (warning.code === 'MODULE_LEVEL_DIRECTIVE' && warning.message.includes('"use client"')) return;
        warn(warning);
      },
    },
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.{ts,tsx}'],
    setupFiles: ['src/testing/setup.ts'],
    // A loaded machine (the suites share it with builds) can take seconds for a screen's first render.
    testTimeout: 20000,
  },
});
