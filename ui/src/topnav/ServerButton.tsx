import { useNavigate } from 'react-router';

import { stateLabel } from '../components/serverStateWords';
import { serverPath } from '../paths';
import { useCssVars } from '../theme/useCssVars';
import type { ServerSummary } from '../types';
import { serverInitials } from './format';

interface ServerButtonProps {
  server: Pick<ServerSummary, 'id' | 'displayName' | 'accentColor' | 'state'>;
  active: boolean;
}

export function ServerButton({ server, active }: ServerButtonProps) {
  const navigate = useNavigate();
  const ref = useCssVars<HTMLButtonElement>({ '--card-accent': server.accentColor || null });
  return (
    <button
      ref={ref}
      type="button"
      className={`topnav-server-btn${active ? ' active' : ''}`}
      title={server.displayName}
      aria-label={server.displayName}
      onClick={() => navigate(serverPath(server.id))}
    >
      {serverInitials(server.displayName)}
      {server.state === 'online' && <span className="topnav-online-dot" title={stateLabel('online')} />}
      {server.state === 'crashed' && <span className="topnav-crashed-dot" title={stateLabel('crashed')} />}
    </button>
  );
}
