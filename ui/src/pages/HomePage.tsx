// The server grid; not built yet.
export function HomePage() {
  return null;
}
