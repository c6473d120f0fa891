import { Sparkles, X } from 'lucide-react';
import { useEffect, useState } from 'react';

import { openUrl } from '../shell';
import { siteUrl } from '../site';
import { useAuthStore } from '../stores/authStore';
import { nudgeSnoozed, nudgeWanted, rememberNudgeDismissal } from './nudgeSnooze';

// The notice about the maker's subscription above the home page.
export function SubscriptionNudge() {
  const user = useAuthStore((s) => s.user);
  const userId = user?.id ?? null;
  const [snoozed, setSnoozed] = useState(() => nudgeSnoozed(Date.now()));

  useEffect(() => {
    setSnoozed(nudgeSnoozed(Date.now()));
  }, [userId]);

  if (snoozed || !nudgeWanted(user)) return null;
  return (
    <div role="status" aria-label="Cindermoorex subscription nudge" className="subscription-nudge">
      <Sparkles size={16} className="subscription-nudge-icon" aria-hidden />
      <p className="m-0 min-w-0 flex-1 text-[12.5px] text-kv-text/80">
        A Cindermoorex subscription includes tier perks on the community servers and in the apps.
      </p>
      <button
        type="button"
        className="kv-btn kv-btn-primary"
        onClick={() => {
          openUrl(siteUrl('/account/subscription')).catch(() => {});
        }}
      >
        View tiers
      </button>
      <button
        type="button"
        className="kv-winbtn"
        aria-label="Dismiss subscription nudge"
        title="Don't show again for 7 days"
        onClick={() => {
          rememberNudgeDismissal(Date.now());
          setSnoozed(true);
        }}
      >
        <X size={14} />
      </button>
    </div>
  );
}
