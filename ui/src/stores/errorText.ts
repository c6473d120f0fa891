// How a rejected command becomes display text.

// Plain conversion, as the stores keep it.
export function errorText(reason: unknown): string {
  return String(reason);
}

// The sign-in flow drops one leading "Error: ".
export function withoutErrorPrefix(text: string): string {
  return text.startsWith('Error: ') ? text.slice('Error: '.length) : text;
}
