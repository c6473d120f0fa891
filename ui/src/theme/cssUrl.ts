// A CSS url() with the address as a quoted, escaped string, for background images set through useCssVars.
// Nothing for an empty address, so the property is removed.
export function cssUrl(address: string | null | undefined): string | null {
  if (!address) return null;
  let quoted = '';
  for (const ch of address) {
    const code = ch.codePointAt(0)!;
    if (ch === '"' || ch === '\\') quoted += `\\${ch}`;
    else if (code < 0x20 || code === 0x7f) quoted += `\\${code.toString(16)} `;
    else quoted += ch;
  }
  return `url("${quoted}")`;
}
