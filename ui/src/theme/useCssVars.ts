import { useCallback, useLayoutEffect, useRef, useState } from 'react';

export type CssVarValue = string | number | null | undefined;
export type CssVars = Record<string, CssVarValue>;

// The text the values are compared by: every name:value pair, joined by ";".
export function cssVarsKey(values: CssVars): string {
  return Object.entries(values)
    .map(([name, value]) => `${name}:${value ?? ''}`)
    .join(';');
}

function isUnset(value: CssVarValue): value is null | undefined | '' {
  return value === null || value === undefined || value === '';
}

// Writes CSS custom properties onto one element's style object (the page's security policy forbids style
// attributes). Returns the ref to attach; the properties are rewritten only when the values change.
export function useCssVars<T extends HTMLElement = HTMLElement>(values: CssVars): (element: T | null) => void {
  const [element, setElement] = useState<T | null>(null);
  const key = cssVarsKey(values);
  const latest = useRef(values);
  const written = useRef<Set<string>>(new Set());
  latest.current = values;

  useLayoutEffect(() => {
    if (!element) return;
    const next = new Set<string>();
    for (const [name, value] of Object.entries(latest.current)) {
      if (isUnset(value)) {
        element.style.removeProperty(name);
      } else {
        element.style.setProperty(name, String(value));
        next.add(name);
      }
    }
    for (const name of written.current) if (!next.has(name)) element.style.removeProperty(name);
    written.current = next;
  }, [element, key]);

  return useCallback((el: T | null) => setElement(el), []);
}
