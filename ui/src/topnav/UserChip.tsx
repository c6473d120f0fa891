import { Crown, Shield, Star } from 'lucide-react';
import { useState } from 'react';

import { profileUrl } from '../paths';
import { openUrl } from '../shell';
import { SITE_HOST } from '../site';
import { isAdmin, isOwner } from '../stores/roles';
import type { SessionUser } from '../types';

function Avatar({ user }: { user: SessionUser }) {
  const [failed, setFailed] = useState(false);
  const initial = user.username ? Array.from(user.username)[0].toUpperCase() : '?';
  return (
    <span className="kv-avatar topnav-avatar">
      {user.avatarUrl && !failed ? <img src={user.avatarUrl} alt="" onError={() => setFailed(true)} /> : initial}
    </span>
  );
}

// The signed-in user's chip; a click opens the user's profile on the maker's site.
export function UserChip({ user }: { user: SessionUser }) {
  const owner = isOwner(user);
  return (
    <button
      type="button"
      className="topnav-user-chip"
      title={`View profile on ${SITE_HOST}`}
      onClick={() => {
        if (user.username) openUrl(profileUrl(user.username)).catch(() => {});
      }}
    >
      <Avatar user={user} />
      <span className="topnav-username">{user.username || '-'}</span>
      {owner ? (
        <span className="topnav-role-owner" title="Owner">
          <Crown size={13} aria-label="Owner" />
        </span>
      ) : (
        isAdmin(user) && (
          <span className="topnav-role-admin" title="Admin">
            <Shield size={13} aria-label="Admin" />
          </span>
        )
      )}
      {user.vip && (
        <span className="topnav-vip" title="VIP">
          <Star size={12} fill="currentColor" aria-label="VIP" />
        </span>
      )}
      {user.donatorTier && !owner && <span className="tier-chip">{user.donatorTier.toUpperCase()}</span>}
      <span className="kv-active-dot" />
    </button>
  );
}
