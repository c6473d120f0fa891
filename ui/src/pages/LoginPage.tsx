// The sign-in screen; not built yet.
export function LoginPage() {
  return null;
}
