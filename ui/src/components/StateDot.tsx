import type { ServerState } from '../types';
import { stateLabel } from './serverStateWords';

// The state dot; its title and accessible name are the state's word.
export function StateDot({ state, className }: { state: ServerState; className?: string }) {
  const word = stateLabel(state);
  return <span role="img" aria-label={word} title={word} className={`dot dot-${state}${className ? ` ${className}` : ''}`} />;
}
