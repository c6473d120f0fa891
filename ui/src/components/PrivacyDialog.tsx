import { useEffect } from 'react';

import { CONTACT_ADDRESS, SITE_HOST, siteUrl } from '../site';
import { Dialog } from './Dialog';

export interface PrivacyDialogProps {
  open: boolean;
  onClose: () => void;
}

const SENT_TO_SITE = [
  'Your email and password when you sign in, and the 2FA code if your account uses one.',
  'Requests for news, the changelog, the server list and server status.',
  'Joining a server. This records you as a member of that server.',
  'A bug report, only when you send one: what you wrote, your account, the page, the app version and your operating system.',
];

const KEPT_HERE = [
  'Your user ID, rank, avatar address and server roles.',
  "The sign-in token, encrypted with a key held in your operating system's keyring.",
  'A hashed copy of your login for signing in offline, and the usernames of failed sign-ins to slow down password guessing.',
  'A log of the actions you take (up to 50,000 entries) and, for servers you run through QUILM, their console output (up to 10,000 lines per server).',
];

const HEADING = 'm-0 pt-2 text-[12.5px] font-semibold text-kv-text';

function Bullets({ items }: { items: string[] }) {
  return (
    <ul className="m-0 list-disc space-y-1 pl-5">
      {items.map((item) => (
        <li key={item}>{item}</li>
      ))}
    </ul>
  );
}

// What QUILM sends to the maker's site, keeps on this computer and sends to other services.
export function PrivacyDialog({ open, onClose }: PrivacyDialogProps) {
  useEffect(() => {
    if (!open) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape') return;
      e.preventDefault();
      onClose();
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, [open, onClose]);

  if (!open) return null;
  return (
    <Dialog title="Privacy" onClose={onClose} width={600}>
      <div className="space-y-3 text-[12.5px] leading-relaxed text-kv-text/80">
        <p>
          Orvantel, trading as Cindermoorex, is responsible for what QUILM sends to {SITE_HOST}. For questions, or to
          see, correct or erase your data, write to {CONTACT_ADDRESS}.
        </p>
        <h3 className={HEADING}>Sent to {SITE_HOST}</h3>
        <Bullets items={SENT_TO_SITE} />
        <h3 className={HEADING}>Kept on this computer</h3>
        <Bullets items={KEPT_HERE} />
        <p>
          These are stored in ~/.local/share/com.cindermoorex.quilm, and a crash writes a file to
          ~/.local/share/QUILM/crashes (both under $XDG_DATA_HOME instead when it is set). Crash files are sent
          nowhere. Deleting those two folders removes everything QUILM kept.
        </p>
        <h3 className={HEADING}>Sent to other services</h3>
        <p>
          At every start QUILM asks GitHub whether a new version exists. Updates are signed and verified before they
          install, and this update query cannot be switched off. To install game content QUILM downloads pack lists
          from GitHub and files from Modrinth and CurseForge, and it checks Steam and FiveM for server updates. These
          requests go straight from your computer to those services, which see your IP address and the time of the
          request and handle them under their own privacy policies.
        </p>
        <p className="text-kv-muted">Full policy: {siteUrl('/privacy')}</p>
      </div>
    </Dialog>
  );
}
