import type { SessionUser } from '../types';

// What the page shows; every command still checks sign-in and permissions itself.
export function isOwner(user: SessionUser | null | undefined): boolean {
  return !!user && (user.role === 'owner' || (user.rank ?? 0) >= 7);
}

export function isAdmin(user: SessionUser | null | undefined): boolean {
  return !!user && (user.role === 'owner' || user.role === 'admin' || (user.rank ?? 0) >= 5);
}
