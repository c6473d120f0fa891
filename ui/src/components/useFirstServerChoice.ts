import { useEffect } from 'react';

import type { ServerSummary } from '../types';

// A screen that acts on one server and opened before the server list arrived (a reload on its address)
// takes the list's first server once the list is there; a server already chosen is never replaced.
export function useFirstServerChoice(chosen: string, servers: ServerSummary[], choose: (id: string) => void) {
  const first = servers[0]?.id;
  useEffect(() => {
    if (!chosen && first) choose(first);
  }, [chosen, first, choose]);
}
