import { useCssVars } from '../theme/useCssVars';
import { levelColour, levelLabel, timeOfDay, type LogEntry } from './logLines';

// One console line: local time, level (four letters, in its colour) and message.
export function LogLine({ line }: { line: LogEntry }) {
  const level = useCssVars<HTMLSpanElement>({ '--lvl-color': levelColour(line.level) });
  return (
    <div className="log-line">
      <span className="log-ts">{timeOfDay(line.timestamp)}</span>
      <span ref={level} className="log-level">
        {levelLabel(line.level)}
      </span>
      <span className="log-msg">{line.message}</span>
    </div>
  );
}
